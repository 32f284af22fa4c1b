// Attachments: the owner folders under "files", their listing, uploads, downloads and
// deletions, and the routes below a record's "files" segment.
#include "app/crm/files.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "app/app.h"
#include "app/panel/content.h"
#include "app/crm/filename.h"
#include "app/panel/serve.h"
#include "app/panel/web.h"
#include "base/files.h"
#include "vault/file.h"

namespace orbalt::app {

namespace fs = std::filesystem;

namespace {

// Keeps each record's attachments in a folder named by its id, beside a metadata file that maps
// stored names to their uploaders. serveFiles picks listing, upload, download or deletion from the
// method and the path segments. An upload is received into a ".part" file, renamed when complete
// and then entered in the metadata, which listings and the uploader's right to delete rely on.
// filesMu_ serialises uploads, deletions and folder removal; listings and downloads do not take
// it.
constexpr std::int64_t kMaxFileBytes = kMaxFileMiB * 1024 * 1024;
// Past this many taken candidates the folder is not worth searching further.
constexpr int kMaxCandidates = 10000;

// "name (n).ext" for the n-th candidate of a stored name.
std::string candidate(std::string_view name, int n) {
  // The first candidate is the name itself. Later numbers go before the last dot: "a.tar.gz" with
  // n = 2 gives "a.tar (2).gz".
  if (n == 1) return std::string(name);
  const auto dot = name.rfind('.');
  const std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
  const std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
  return fmt::format("{} ({}){}", stem, n, ext);
}

}  // namespace

// With "a.pdf" and "a (2).pdf" present the result is "a (3).pdf". Nothing is reserved, so the
// caller must hold filesMu_ until the file exists. lstat makes even a dangling link count as
// taken.
base::Result<std::string> freeName(const fs::path& dir, std::string_view name) {
  base::Error last = base::SysError("файл " + std::string(name), EEXIST);
  for (int n = 1; n <= kMaxCandidates; ++n) {
    std::string c = candidate(name, n);
    struct stat st{};
    if (::lstat((dir / c).c_str(), &st) == 0) continue;
    if (errno == ENOENT) return c;
    // A candidate that cannot be examined is not treated as free; its error replaces the initial
    // EEXIST if the search finds nothing.
    last = base::SysError("файл " + c);
  }
  return base::Fail(last);
}

// Copies the body to `out` and closes it on every path. Returns the byte count, or an error for a
// failed copy, an empty body or one over the limit; removing the partial file is left to the
// caller.
base::Result<std::int64_t> receiveBody(http::Request& r, base::WriteCloser& out) {
  std::array<char, 64 * 1024> buf{};
  std::int64_t total = 0;
  base::Result<> copied;
  while (total <= kMaxFileBytes) {
    // One byte above the limit is allowed through, so a file of exactly the limit passes and a
    // longer one is noticed.
    auto n = r.Read(buf, kMaxFileBytes + 1);
    if (!n) {
      // A body the server refuses as too large counts as over the limit.
      if (n.error().Is(http::ErrTooLarge)) {
        // Leads to the same "too large" message as a body counted past the limit here.
        total = kMaxFileBytes + 1;
      } else {
        copied = base::Fail(n.error());
      }
      break;
    }
    if (*n == 0) break;
    if (auto w = out.Write(std::string_view(buf.data(), *n)); !w) {
      copied = base::Fail(w.error());
      break;
    }
    total += static_cast<std::int64_t>(*n);
  }
  // Closing can fail too, and the file then does not count as received; an earlier copy error
  // takes precedence.
  auto closed = out.Close();
  if (!copied) return base::Fail(copied.error());
  if (!closed) return base::Fail(closed.error());
  if (total > kMaxFileBytes) return base::Fail(fmt::format("файл больше {} МБ", kMaxFileMiB));
  if (total == 0) return base::Fail("файл пустой");
  return total;
}

fs::path App::filesDir(std::string_view id) const { return dir_ / "files" / std::string(id); }

// Contacts, organisations and tickets share one set of folders, so an id known to any of the three
// stores will do.
bool App::fileOwner(std::string_view id) const {
  return contacts_->Get(id) || contacts_->GetOrg(id) || tickets_->Get(id);
}

// A missing or undecodable file gives an empty map: files are still listed, but without uploaders.
base::Map<std::string> App::readMeta(std::string_view id) const {
  base::Map<std::string> meta;
  auto text = vault::ReadFile(filesDir(id) / kMetaName);
  if (!text || !base::json::Decode(*text, meta)) return {};
  return meta;
}

// Replaces the whole map, so reading, changing and writing must happen under one hold of filesMu_,
// or parallel uploads would lose entries. A failed write does not fail the caller's operation.
void App::writeMeta(std::string_view id, const base::Map<std::string>& meta) const {
  (void)vault::WriteFileAtomic(filesDir(id) / kMetaName, base::json::EncodeIndent(meta, "", " "));
}

// An invalid id or a folder that cannot be opened gives an empty list, not an error.
base::List<FileInfo> App::ContactFiles(std::string_view id) const {
  base::List<FileInfo> out = base::List<FileInfo>::Empty();
  if (!validID(id)) return out;
  const fs::path dir = filesDir(id);
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  const auto meta = readMeta(id);
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    // cleanFileName strips leading dots, so this hides no uploaded file.
    if (name.starts_with('.')) continue;
    struct stat st{};
    if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    FileInfo f;
    f.name = name;
    auto size = vault::Size(entry.path());
    f.size = size ? *size : static_cast<std::int64_t>(st.st_size);
    f.time = base::Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec).Local();
    if (auto by = meta.find(name); by != meta.end()) f.by = by->second;
    out.push_back(std::move(f));
  }
  // Newest first.
  std::ranges::sort(out, [](const FileInfo& a, const FileInfo& b) { return a.time.After(b.time); });
  return out;
}

base::Result<FileInfo> App::saveContactFile(std::string_view id, std::string_view name, http::Request& body,
                                            std::string_view by) {
  if (!validID(id) || !fileOwner(id)) return base::Fail("клиент, организация или заявка не найдены");
  const std::string clean = cleanFileName(name);
  const fs::path dir = filesDir(id);

  // Held until return, body included: rename silently replaces an existing file, so the chosen
  // name must stay free until then. Uploads therefore run one at a time.
  std::lock_guard lock(filesMu_);
  if (auto r = base::MakeDirs(dir); !r) return base::Fail(r.error());
  auto free = freeName(dir, clean);
  if (!free) return base::Fail(free.error());
  const fs::path path = dir / *free;
  // In the same folder as the target, so the rename never crosses file systems.
  const fs::path part = dir / (*free + ".part");

  auto out = vault::Create(part);
  if (!out) return base::Fail(out.error());
  auto copied = receiveBody(body, **out);
  if (!copied) {
    std::error_code ec;
    fs::remove(part, ec);
    return base::Fail(copied.error());
  }
  std::error_code ec;
  fs::rename(part, path, ec);
  if (ec) return base::Fail(base::SysError("rename " + part.string(), ec.value()));
  base::SyncDir(path);

  auto meta = readMeta(id);
  // Keyed by the name actually stored, such as "a (2).pdf", because listings and deletions look it
  // up that way.
  meta[*free] = std::string(by);
  writeMeta(id, meta);
  return FileInfo{*free, *copied, now(), std::string(by)};
}

// A name must equal its own cleaned form: "x/a.pdf" cleans to "a.pdf", differs and is refused, so
// the path stays inside the owner's folder.
base::Result<fs::path> App::contactFilePath(std::string_view id, std::string_view name) const {
  if (!validID(id) || !acceptableFileName(name)) return base::Fail("неверное имя файла");
  fs::path path = filesDir(id) / std::string(name);
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return base::Fail("файл не найден");
  return path;
}

base::Result<> App::deleteContactFile(std::string_view id, std::string_view name) {
  auto path = contactFilePath(id, name);
  if (!path) return base::Fail(path.error());
  std::lock_guard lock(filesMu_);
  if (::unlink(path->c_str()) != 0) {
    // Another request removed it meanwhile.
    if (errno == ENOENT) return base::Fail("файл не найден");
    return base::Fail(base::SysError("remove " + path->string()));
  }
  // Comes after the unlink, so a failed deletion keeps the uploader's entry.
  auto meta = readMeta(id);
  meta.erase(std::string(name));
  writeMeta(id, meta);
  return {};
}

// An invalid id counts as done, and so does a folder that does not exist, since remove_all reports
// no error for it.
base::Result<> App::removeOwnerFolder(std::string_view id) {
  if (!validID(id)) return {};
  std::lock_guard lock(filesMu_);
  std::error_code ec;
  fs::remove_all(filesDir(id), ec);
  if (ec) return base::Fail(base::SysError("remove " + filesDir(id).string(), ec.value()));
  return {};
}

void App::serveFiles(http::Response& w, http::Request& r, std::string_view id, const std::vector<std::string>& seg,
                     std::string_view by, bool canUpload, bool canDeleteAny) {
  const std::string& method = r.Method();
  if (seg.empty() && method == "GET") return writeJSON(w, ContactFiles(id));
  if (seg.empty() && method == "POST") {
    if (!canUpload) return fail(w, 403, "нет прав прикреплять файлы");
    auto saved = saveContactFile(id, r.Query("name"), r, by);
    if (!saved) return fail(w, 400, saved.error().Message());
    return writeJSON(w, *saved);
  }
  if (seg.size() == 1 && method == "GET") {
    auto path = contactFilePath(id, seg[0]);
    if (!path) return fail(w, 404, path.error().Message());
    std::string type = mediaTypeOf(seg[0]);
    if (type.empty()) type = "application/octet-stream";
    // Types unknown to mediaTypeOf have become "application/octet-stream" by now, which safeInline
    // rejects, so they are sent as attachments.
    const bool inlined = r.Query("download") != "1" && safeInline(type);
    w.Header().Set("Content-Type", type);
    // The percent-encoded UTF-8 form carries names outside ASCII, such as Cyrillic ones.
    w.Header().Set("Content-Disposition",
                   std::string(inlined ? "inline" : "attachment") + "; filename*=UTF-8''" + urlPathEscape(seg[0]));
    // Has the browser open the file in an origin of its own with scripts disabled, even when shown
    // inline.
    w.Header().Set("Content-Security-Policy", "sandbox");
    return serveFile(w, r, *path);
  }
  if (seg.size() == 1 && method == "DELETE") {
    // Without the general right only the recorded uploader may delete; a file with no entry is
    // refused.
    if (!canDeleteAny) {
      const auto meta = readMeta(id);
      const auto it = meta.find(seg[0]);
      if (it == meta.end() || it->second != by) return fail(w, 403, "нет прав удалять файлы");
    }
    if (auto d = deleteContactFile(id, seg[0]); !d) return fail(w, 400, d.error().Message());
    return writeOK(w);
  }
  fail(w, 404, "нет такого действия");
}

}  // namespace orbalt::app
