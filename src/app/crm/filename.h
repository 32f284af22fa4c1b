// Names and types of attached files: what an uploaded name may be stored as, which owner ids may
// name a folder, and how a stored file is labelled for a browser. Shared by the attachments of
// contacts, organisations and tickets and by the chat's files.
#pragma once

#include <string>
#include <string_view>

namespace orbalt::app {

// An owner id fit to name a folder: 1 to 40 ASCII letters, digits, "-" and "_".
bool validID(std::string_view id);

// The name under which an uploaded file may be stored: the last element of the path (a drive
// dropped), the characters Windows forbids and control characters as "_", no dots or spaces at
// either end, "файл" for nothing; over 120 characters its first 110 and its extension, and at
// most 200 bytes, so that " (n)" and ".part" still fit Linux's 255. Cleaning a clean name
// changes nothing.
std::string cleanFileName(std::string_view name);

// Whether a stored name may be downloaded or deleted: non-empty and clean. Names stored before
// the byte limit held (cut at 120 characters only) stay acceptable.
bool acceptableFileName(std::string_view name);

// Whether a browser may show content of this media type inline: images but SVG, PDF, audio,
// video and plain text. Anything else could run scripts in the panel's origin.
bool safeInline(std::string_view type);

// The media type of a file name by its extension (from its last dot, any case): a built-in
// table of common types, then "/etc/mime.types" when present; empty when neither knows it.
std::string mediaTypeOf(std::string_view name);

}  // namespace orbalt::app
