// The panel's pages: the files of web/ compiled into the program, answered at "/".
#pragma once

#include <span>

#include "base/embed.h"
#include "http/request.h"

namespace orbalt::app {

// The files below web/ (web/op/ included), sorted by path.
std::span<const base::EmbeddedFile> webFiles();

// Answers a GET or HEAD for one of `files`: a folder by its index.html, a folder named without
// its "/" by a redirect, with the file's type and validator, never cached without asking again.
// Another method gets the API's 405; a path that names no file, or that tries to climb out or
// hides a backslash or NUL, a plain 404.
void serveStatic(http::Response& w, const http::Request& r, std::span<const base::EmbeddedFile> files);

}  // namespace orbalt::app
