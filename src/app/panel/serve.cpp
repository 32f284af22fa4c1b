/*
 * Stored files go out as HTTP answers that are planned first and streamed afterwards. The file
 * routes meet in serveStored, which opens the file, rebuilds a WAV header where asked, and hands
 * the result to serveContent. There the request's conditions and ranges become a plan of status,
 * header fields and body pieces, and the pieces are written in order. Callers set their own header
 * fields beforehand, because the plan takes the content type from the response and the head is
 * fixed before the body starts.
 */
#include "app/panel/serve.h"

#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "app/app.h"
#include "app/panel/content.h"
#include "app/panel/web.h"
#include "base/files.h"
#include "base/random.h"
#include "base/utf8.h"

namespace orbalt::app {

namespace {
constexpr std::int64_t kSlice = 64 * 1024;
}  // namespace

std::optional<base::Time> modifiedAt(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return base::Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

void serveContent(http::Response& w, const http::Request& r, vault::File& content,
                  std::optional<base::Time> modified) {
  const contentAsk ask{r.Head() ? std::string_view("HEAD") : std::string_view(r.Method()),
                       [&r](std::string_view name) { return r.Header(name); }};
  const std::string type(w.Header().Get("Content-Type"));
  const contentPlan plan = planContent(ask, content.Size(), modified, type, base::RandomHex(15));
  // Deletions come before the new values, so a field named in both lists ends up with the plan's
  // value.
  for (const auto& name : plan.drop) w.Header().Del(name);
  for (const auto& [name, value] : plan.fields) w.Header().Set(name, value);
  if (plan.length == 0) {
    (void)w.Send(plan.status, {});
    return;
  }
  if (!w.Begin(plan.status, plan.length)) return;
  if (r.Head()) {
    // Nothing goes out, but the answer counts as whole, so the connection stays open; the
    // file is not read for it.
    static const std::string kNothing(kSlice, '\0');
    // A length of 200044 takes three slices of 65536 zero bytes and a last one of 3436.
    for (std::uint64_t left = plan.length; left > 0;) {
      const auto n = std::min<std::uint64_t>(left, kNothing.size());
      if (!w.Write(std::string_view(kNothing.data(), n))) return;
      left -= n;
    }
    return;
  }
  std::string buf;
  for (const auto& piece : plan.body) {
    // A piece of zero length carries its own text instead of a stretch of the file.
    if (piece.length == 0) {
      if (!w.Write(piece.text)) return;
      continue;
    }
    buf.resize(static_cast<std::size_t>(std::min(piece.length, kSlice)));
    for (std::int64_t at = piece.offset, left = piece.length; left > 0;) {
      const auto want = static_cast<std::size_t>(std::min(left, kSlice));
      const auto got = content.ReadAt(std::span(reinterpret_cast<std::uint8_t*>(buf.data()), want), at);
      // A file that reads short (damaged since it was opened) ends the answer early: the
      // connection closes and the client sees a cut body rather than a wrong one.
      if (got.n > 0 && !w.Write(std::string_view(buf.data(), got.n))) return;
      // Past this check got.n equals want, which is above zero, so left shrinks on each pass and
      // the loop ends.
      if (got.n < want) return;
      at += static_cast<std::int64_t>(got.n);
      left -= static_cast<std::int64_t>(got.n);
    }
  }
}

namespace {

void serveStored(http::Response& w, const http::Request& r, const std::filesystem::path& path, bool wav) {
  auto opened = vault::Open(path);
  if (!opened) {
    if (opened.error().Is(base::ErrNotExist)) return fail(w, 404, "файл не найден");
    return fail(w, 500, opened.error().Message());
  }
  std::unique_ptr<vault::File> file = std::move(*opened);
  const auto mod = modifiedAt(path);
  // The file is wrapped before serveContent asks for its size, so lengths and ranges count from
  // the rebuilt header.
  if (wav) file = fixWAV(std::move(file));
  serveContent(w, r, *file, mod);
  (void)file->Close();
}

}  // namespace

void serveFile(http::Response& w, const http::Request& r, const std::filesystem::path& path) {
  serveStored(w, r, path, base::ToLower(path.filename().string()).ends_with(".wav"));
}

void servePlain(http::Response& w, const http::Request& r, const std::filesystem::path& path) {
  serveStored(w, r, path, false);
}

void App::apiRecording(http::Response& w, http::Request& r) {
  const std::string f = r.Query("f");
  // Two dots anywhere in the name are refused, so "a..b.wav" gets 400 as well.
  if (f.empty() || f.find("..") != std::string::npos) return fail(w, 400, "неверный файл");
  auto path = base::SafeJoin(dir_ / "recordings", f);
  if (!path) return fail(w, 400, "неверный файл");
  struct stat st{};
  // A missing recording is answered before the audio fields below are set, so they do not reach
  // that 404.
  if (::stat(path->c_str(), &st) != 0) return fail(w, 404, "запись не найдена");
  w.Header().Set("Content-Type", "audio/wav");
  if (r.Query("download") == "1") {
    w.Header().Set("Content-Disposition", contentDisposition("attachment", path->filename().string()));
  }
  serveFile(w, r, *path);
}

}  // namespace orbalt::app
