// Export and import between installations, and the panel's "transfer" section.
#include "app/backup/transfer.h"

#include "app/backup/staging.h"
#include "app/backup/upload.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <set>

#include <fmt/format.h>

#include "app/app.h"
#include "app/datakey.h"
#include "app/duties.h"
#include "app/panel/content.h"
#include "app/panel/multipart.h"
#include "app/panel/serve.h"
#include "app/panel/web.h"
#include "base/files.h"
#include "base/random.h"
#include "base/utf8.h"
#include "store/store.h"
#include "vault/backup.h"
#include "vault/detail.h"
#include "vault/file.h"
#include "vault/key.h"

namespace orbalt::app {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// PBKDF2 rounds for an export under its own password. exportKey derives the key with this count
// and records the same count in the secret, so the two agree.
constexpr std::int64_t kExportIterations = 600000;
// Uploads may hold every recording of an installation.
constexpr std::uint64_t kTransferUploadCap = std::uint64_t{16} << 30;
// The limit given to readEntry for export.json: 1 << 20 = 1048576 bytes.
constexpr std::size_t kManifestMax = 1 << 20;
// How long an export waits for its download; after that the task started in Export drops the token
// and deletes the file.
constexpr auto kExportLife = 1h;

// One answer for a malformed token, a foreign extension and a missing file, shared by inspection
// and import.
constexpr std::string_view kNotFound = "файл не найден — выберите его снова";
constexpr std::string_view kGone = "файл уже скачан или устарел — выгрузите снова";

// The configuration's JSON form as an object of raw members.
base::Result<base::Map<base::json::Raw>> configObject(const store::Config& cfg) {
  // Encoding and decoding again leaves the value of each top-level member as raw JSON, so a
  // section can be copied by its key without knowing its type.
  base::Map<base::json::Raw> out;
  if (auto d = base::json::Decode(base::json::Encode(cfg), out); !d) return base::Fail(d.error());
  return out;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

// Whether the entry `name` lies at `path` or below it.
bool under(std::string_view name, std::string_view path) {
  // The character after the prefix must be a slash: "files/a.jpg" lies under "files",
  // "files2/a.jpg" does not, since its character at index 5 is '2'. The length is compared first,
  // which keeps that index in range.
  return name == path || (name.size() > path.size() && name.starts_with(path) && name[path.size()] == '/');
}

// Accepts the form newToken gives: 16 bytes as 32 lowercase hex digits. The token becomes part of
// a file name, so this check also keeps slashes and dots out of the path.
bool validToken(std::string_view t) {
  return t.size() == 32 && std::all_of(t.begin(), t.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The upload import-TOKEN plus `ext` in "tmp"; none unless the token and extension are
// well-formed and the file is there.
std::optional<fs::path> uploadedFile(const fs::path& dataDir, std::string_view token, std::string_view ext) {
  // Both strings come from the request and go into a path, so they are checked before the path is
  // built.
  if (!validToken(token) || (ext != ".orexp" && ext != ".orbk")) return std::nullopt;
  const fs::path p = dataDir / "tmp" / fmt::format("import-{}{}", token, ext);
  struct stat st{};
  // lstat does not follow a symbolic link, so a link is refused here just like a folder.
  if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return p;
}

// ---- Wire records.

struct partRow {
  std::string key;
  std::string title;
  std::string group;
  bool off = false;
  std::string hint;
  // Bytes on disk at the time of the request, from pathSize; stays 0 for a part that has
  // configuration members but no paths.
  std::int64_t size = 0;
  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("key", &partRow::key), base::json::Field("title", &partRow::title),
      base::json::Field("group", &partRow::group), base::json::Field("off", &partRow::off),
      base::json::Field("hint", &partRow::hint), base::json::Field("size", &partRow::size));
};

struct partsAnswer {
  base::List<partRow> parts;
  // True when backupKey yields a non-empty key, which is what an export with use_backup needs.
  bool backup_password = false;
  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("parts", &partsAnswer::parts),
      base::json::Field("backup_password", &partsAnswer::backup_password));
};

struct exportRequest {
  base::List<std::string> parts;
  std::string password;
  // When set, the key comes from the configuration and `password` is ignored, its length included.
  bool use_backup = false;
  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("parts", &exportRequest::parts), base::json::Field("password", &exportRequest::password),
      base::json::Field("use_backup", &exportRequest::use_backup));
};

struct exportAnswer {
  std::string token;
  // A suggested name for the browser; on disk the file is called export-TOKEN.orexp.
  std::string name;
  static constexpr auto kJsonFields =
      base::json::Fields(base::json::Field("token", &exportAnswer::token), base::json::Field("name", &exportAnswer::name));
};

// The client sends token and ext back with later requests, because uploadedFile needs both to
// rebuild the file's name.
struct transferUpload {
  std::string token;
  std::string ext;
  std::string name;
  static constexpr auto kJsonFields =
      base::json::Fields(base::json::Field("token", &transferUpload::token), base::json::Field("ext", &transferUpload::ext),
                         base::json::Field("name", &transferUpload::name));
};

// Read for both inspection and import; inspection leaves `parts` unused.
struct transferRequest {
  std::string token;
  std::string ext;
  std::string password;
  base::List<std::string> parts;
  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("token", &transferRequest::token), base::json::Field("ext", &transferRequest::ext),
      base::json::Field("password", &transferRequest::password),
      base::json::Field("parts", &transferRequest::parts));
};

struct inspectAnswer {
  exportManifest manifest;
  base::List<std::string> present;
  // Entry sizes summed by part key. A part found through its settings alone has no member here.
  base::Map<std::int64_t> sizes;
  bool backup = false;
  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("manifest", &inspectAnswer::manifest), base::json::Field("present", &inspectAnswer::present),
      base::json::Field("sizes", &inspectAnswer::sizes), base::json::Field("backup", &inspectAnswer::backup));
};

}  // namespace

// ---- The parts.

const std::vector<exportPart>& exportParts() {
  // Each row gives key, title, group, configuration members, paths, the off flag and a hint. The
  // paths serve twice, as names inside the data folder and as entry names in the archive, so
  // changing one also changes what is recognised in files exported earlier. A part such as
  // "sounds" may have both members and paths. The table is built once and not changed afterwards,
  // so pointers to its rows stay valid and can be compared.
  static const std::vector<exportPart> parts = {
      {"network", "Сеть и защита", "settings", {"network", "security"}, {}, false,
       "порты, внешний IP, блокировки адресов"},
      {"extensions", "Внутренние номера", "settings", {"extensions", "ext_from", "ext_to"}, {}, false,
       "номера, пароли SIP, доступ в программу оператора"},
      {"modems", "Модемы и SIP-транки", "settings", {"modems", "modem_groups"}, {}, false, ""},
      {"routing", "Маршруты звонков", "settings",
       {"groups", "queues", "ivrs", "hours", "out_routes", "lists", "codes"}, {}, false,
       "группы, очереди, голосовые меню, часы работы, исходящие маршруты, списки, коды"},
      {"sounds", "Звуки", "settings", {"sounds"}, {"sounds"}, false, ""},
      {"templates", "Шаблоны SMS", "settings", {"templates"}, {}, false, ""},
      {"other", "Прочие настройки", "settings", {"recording", "backup", "alerts", "watch", "crm", "language"}, {},
       false, "запись, копии, контроль, CRM, язык"},
      {"admin", "Логин и пароль администратора", "settings", {"admin"}, {}, true,
       "при импорте заменит вход в панель"},
      {"contacts", "Клиенты и организации", "data", {}, {"contacts.json", "orgs.json"}, false, ""},
      {"tickets", "Заявки", "data", {}, {"tickets.json"}, false, ""},
      {"files", "Файлы клиентов и заявок", "data", {}, {"files"}, false, ""},
      {"cdr", "Журнал звонков", "data", {}, {"cdr"}, false, ""},
      {"recordings", "Записи разговоров", "data", {}, {"recordings"}, true, "может быть большим"},
      {"sms", "SMS и рассылки", "data", {}, {"sms", "campaigns"}, false, ""},
      {"chat", "Чат сотрудников", "data", {}, {"chats.json", "chat", "chatfiles"}, false, ""},
      {"notes", "Заметки сотрудников", "data", {}, {"notes"}, false, ""},
  };
  return parts;
}

// Returns null for an unknown key; Export and Import skip such keys instead of failing.
const exportPart* findExportPart(std::string_view key) {
  for (const auto& p : exportParts()) {
    if (p.key == key) return &p;
  }
  return nullptr;
}

std::string newToken() { return base::RandomHex(16); }

base::Result<backupSecret> exportKey(const store::Config& cfg, std::string_view password, bool useBackupKey) {
  if (useBackupKey) return backupKey(cfg);
  // Counts characters, not bytes: eight Cyrillic letters pass as 8 though they take 16 bytes in
  // UTF-8.
  if (base::RuneCount(password) < 8) return base::Fail("пароль файла — не короче 8 символов");
  backupSecret s;
  // A fresh salt for each export, so the same password gives a different key each time.
  const auto salt = base::MustRandomBytes(vault::kBackupSaltSize);
  s.salt.assign(salt.begin(), salt.end());
  s.iterations = kExportIterations;
  s.key = vault::PBKDF2(password, s.salt, static_cast<int>(s.iterations), vault::kKeySize);
  return s;
}

// Reads the archive from start to end, collecting entry names, manifest and settings, then matches
// them against the table of parts. The reader is left at the end, so a caller must rewind it
// before reading entries again.
base::Result<archiveContents> importContents(zipReader& zip) {
  if (auto back = zip.Rewind(); !back) return base::Fail(back.error().Wrap("архив повреждён"));
  archiveContents out;
  std::set<std::string, std::less<>> names;
  for (;;) {
    auto e = zip.Next();
    if (!e) return base::Fail(e.error().Wrap("архив повреждён"));
    if (!*e) break;
    const std::string& name = (*e)->name;
    names.insert(name);
    // The top folder is recorded as well, since an archive may hold just the files below it:
    // "recordings/a/b.wav" also adds "recordings", the path the table looks for. A slash at the
    // very start is skipped, as it would add an empty name.
    if (const auto slash = name.find('/'); slash != std::string::npos && slash != 0) {
      names.insert(name.substr(0, slash));
    }
    if (name == "export.json") {
      // An unreadable manifest is not an error: it is decoded into a local value, and the result
      // keeps its default manifest unless decoding succeeds.
      auto text = readEntry(zip, kManifestMax);
      exportManifest m;
      if (text && base::json::Decode(*text, m)) out.manifest = std::move(m);
    } else if (name == "settings.json" || name == "config.json") {
      // Both names fill the same map, so if an archive holds both, the later one that decodes
      // replaces the earlier. Text that does not decode leaves the settings as they were.
      auto text = readEntry(zip, kConfigMax);
      base::Map<base::json::Raw> settings;
      if (text && base::json::Decode(*text, settings)) out.settings = std::move(settings);
    }
  }
  // One matching member or path is enough for a part to count as present, even if its others are
  // missing. The keys come out in table order.
  for (const auto& part : exportParts()) {
    const bool present =
        std::any_of(part.config.begin(), part.config.end(),
                    [&](std::string_view k) { return out.settings.find(k) != out.settings.end(); }) ||
        std::any_of(part.paths.begin(), part.paths.end(), [&](std::string_view p) { return names.contains(p); });
    if (present) out.present.emplace_back(part.key);
  }
  return out;
}

// ---- The App's side.

std::int64_t App::pathSize(std::string_view rel) const {
  std::int64_t total = 0;
  auto add = [&total](const fs::path& p) {
    // The vault's own size for the file is preferred; where it gives none, the size on disk
    // counts. A file whose size cannot be read adds nothing, and the walk goes on.
    if (auto n = vault::Size(p)) {
      total += *n;
      return true;
    }
    std::error_code ec;
    const auto n = fs::file_size(p, ec);
    if (!ec) total += static_cast<std::int64_t>(n);
    return true;
  };
  const fs::path path = dir_ / fs::path(rel);
  struct stat st{};
  // A missing path counts as 0. Because lstat does not follow links, a path that is itself a link
  // also counts as 0.
  if (::lstat(path.c_str(), &st) != 0) return 0;
  if (S_ISREG(st.st_mode)) add(path);
  if (S_ISDIR(st.st_mode)) walkFiles(path, add);
  return total;
}

base::Result<exportTicket> App::Export(const std::vector<std::string>& requested, std::string_view password,
                                       bool useBackupKey) {
  std::vector<const exportPart*> parts;
  std::vector<std::string> keys;
  for (const auto& k : requested) {
    if (const exportPart* p = findExportPart(k)) {
      parts.push_back(p);
      keys.push_back(k);
    }
  }
  if (parts.empty()) return base::Fail("выберите, что выгрузить");
  // One copy of the configuration serves the key, the exported sections and the company name, so a
  // change made meanwhile cannot mix two states.
  const store::Config cfg = store_->Get();
  auto secret = exportKey(cfg, password, useBackupKey);
  if (!secret) return base::Fail(secret.error());

  // The chosen sections as they stand, members in key order.
  base::Map<base::json::Raw> settings;
  auto current = configObject(cfg);
  if (!current) return base::Fail(current.error());
  for (const exportPart* p : parts) {
    for (const auto k : p->config) {
      // A member absent from the encoded configuration is left out of the export; an import then
      // keeps the value the receiving side has.
      if (auto it = current->find(k); it != current->end()) settings.insert_or_assign(std::string(k), it->second);
    }
  }
  const base::Time created = now();
  exportManifest manifest{"Orbalt", Version, created, cfg.owner.company, {keys.begin(), keys.end()}};

  const fs::path tmpDir = dir_ / "tmp";
  if (auto made = base::MakeDirs(tmpDir); !made) return base::Fail(made.error());
  const std::string token = newToken();
  const fs::path target = tmpDir / fmt::format("export-{}.orexp", token);
  const LogFn log = [this](std::string_view text) { logLine(text); };
  // The container is written under a path that writeContainer chooses and gets its final name by
  // the rename below, so export-TOKEN.orexp appears only once it is complete.
  auto written = writeContainer(target, *secret, [&](base::Writer& sink) -> base::Result<> {
    auto zip = zipWriter::Open(sink);
    if (!zip) return base::Fail(zip.error());
    auto entry = [&](std::string_view name, std::string_view text) -> base::Result<> {
      if (auto begun = (*zip)->Begin(name, std::nullopt, zipWriter::Method::Deflate); !begun) return begun;
      if (auto put = (*zip)->Write(text); !put) return base::Fail(put.error());
      return {};
    };
    // A choice of data parts alone produces no settings.json at all.
    if (!settings.empty()) {
      if (auto put = entry("settings.json", base::json::EncodeIndent(settings, "", " ")); !put) return put;
    }
    for (const exportPart* p : parts) {
      for (const auto path : p->paths) {
        if (auto added = addTree(**zip, dir_, path, log); !added) return added;
      }
    }
    // The manifest goes in last; importContents reads all entries, so its place does not matter.
    // Close must follow it to finish the archive.
    if (auto put = entry("export.json", base::json::EncodeIndent(manifest, "", " ")); !put) return put;
    return (*zip)->Close();
  });
  if (!written) return base::Fail(written.error());
  if (::rename(written->c_str(), target.c_str()) != 0) {
    // The error is built before the cleanup, which could overwrite errno.
    auto err = base::SysError("rename " + written->string());
    std::error_code ec;
    fs::remove(*written, ec);
    return base::Fail(err);
  }

  {
    // The token is registered after the rename, so a token that can be looked up refers to a
    // finished file. The mutex is shared with downloadExport and the expiry task.
    std::lock_guard g(exportMu_);
    exportDownloads_.insert_or_assign(token, target);
  }
  // Forgotten after the hour; a file still there at quit goes with the next start's "tmp".
  tasks_.Go([this, token, target](std::stop_token stop) {
    // An interrupted sleep means the program is stopping, and the file is left where it is.
    if (!clock().SleepFor(kExportLife, stop)) return;
    {
      std::lock_guard g(exportMu_);
      exportDownloads_.erase(token);
    }
    std::error_code ec;
    // After a download the file is usually gone already; the error code absorbs that.
    fs::remove(target, ec);
  });
  return exportTicket{token, fmt::format("Orbalt-{}.orexp", backupStamp(created, false))};
}

// Works in a fixed order: open and list the archive, choose the parts, merge and check the
// settings, make the safety copy, fill the staging folder, mark it ready, schedule the restart.
// Failures before the safety copy leave staging untouched; later ones remove the folder.
base::Result<> App::Import(const fs::path& path, std::string_view password, const std::vector<std::string>& requested) {
  auto opened = openBackup(path, password);
  if (!opened) return base::Fail(opened.error());
  zipReader& zip = (*opened)->zip();
  auto contents = importContents(zip);
  if (!contents) return base::Fail(contents.error());

  std::vector<const exportPart*> parts;
  for (const auto& k : requested) {
    const exportPart* p = findExportPart(k);
    // Keys that are unknown or not found in this file are skipped silently; the import fails only
    // if nothing remains.
    if (p == nullptr || std::find(contents->present.begin(), contents->present.end(), k) == contents->present.end()) {
      continue;
    }
    // A key sent twice is taken once.
    if (std::find(parts.begin(), parts.end(), p) == parts.end()) parts.push_back(p);
  }
  if (parts.empty()) return base::Fail("выберите, что загрузить");

  // The merged configuration, checked before anything is made or staged: the store reads a
  // staged configuration at the next start without checking it, and no later change could be
  // saved over one that breaks a rule.
  std::optional<store::Config> merged;
  const bool hasSettings = std::any_of(parts.begin(), parts.end(), [](const exportPart* p) { return !p->config.empty(); });
  if (hasSettings) {
    // The merge starts from the current configuration, so sections not chosen keep their values.
    // If "routing" is chosen and the file holds just "queues", then "queues" is replaced and
    // "groups" stays.
    auto object = configObject(store_->Get());
    if (!object) return base::Fail(object.error());
    for (const exportPart* p : parts) {
      for (const auto k : p->config) {
        if (auto it = contents->settings.find(k); it != contents->settings.end()) {
          object->insert_or_assign(std::string(k), it->second);
        }
      }
    }
    auto cfg = store::decodeConfig(base::json::Encode(*object));
    if (!cfg) return base::Fail(cfg.error().Wrap("настройки в файле повреждены"));
    // Validation runs on a copy, so what gets staged is the configuration as decoded, whatever
    // Validate does to its object.
    store::Config checked = *cfg;
    if (auto valid = checked.Validate(); !valid) return base::Fail(valid.error().Wrap("настройки в файле не прошли проверку"));
    merged = std::move(*cfg);
  }

  // The safety copy of what is here now; from emptying the staging folder to its marker, no
  // restore or other import mixes in.
  const fs::path dir = dir_ / kStaging;
  // The returned lock lives in `staging` until this method returns, which covers the marker and
  // also the cleanup after a failure.
  auto staging = beginStaging(
      *this, stagingMu_, dir, "before-import-" + backupStamp(now(), true),
      "⚠ Перед импортом копия текущих данных не сделана: не задан пароль резервных копий",
      "не удалось сохранить текущие данные перед загрузкой");
  if (!staging) return base::Fail(staging.error());
  // From here on each failure has to leave through this helper, or a half-filled staging folder
  // would stay behind.
  auto fail = [&dir](base::Error err) -> base::Result<> {
    return base::Fail(dropStaging(dir, std::move(err)));
  };
  // Without a settings part no config.json is staged.
  if (merged) {
    auto text = base::json::TryEncodeIndent(*merged, "", "  ");
    if (!text) return fail(text.error().Wrap("настройки в файле повреждены"));
    if (auto put = vault::WriteFileAtomic(dir / "config.json", *text); !put) return fail(put.error());
  }
  // importContents has read the archive to its end, so it must be rewound before the entries are
  // staged.
  if (auto back = zip.Rewind(); !back) return fail(back.error().Wrap("архив повреждён"));
  auto staged = stageEntries(zip, dir, [&parts](std::string_view name) {
    // Entry names come from the file, so slashes are turned into backslashes to test both styles
    // at once: "/x" and "\x" are both refused as absolute, "C:x" for its drive letter. Two dots in
    // a row are refused anywhere, even in "a..b". Folder entries are skipped too.
    std::string windows(name);
    std::replace(windows.begin(), windows.end(), '/', '\\');
    if (name.find("..") != std::string_view::npos || name.ends_with('/') || windows.starts_with('\\') ||
        (windows.size() > 1 && windows[1] == ':') || !restorable(name)) {
      return false;
    }
    // Only entries below a chosen part's paths are staged. settings.json, config.json and
    // export.json match none of them, so the archive cannot overwrite the merged configuration
    // written above.
    return std::any_of(parts.begin(), parts.end(), [name](const exportPart* p) {
      return std::any_of(p->paths.begin(), p->paths.end(), [name](std::string_view path) { return under(name, path); });
    });
  });
  if (!staged) return fail(staged.error());
  // The marker is written last, when configuration and files are all in place; written earlier, it
  // would call an incomplete folder ready.
  if (auto marked = vault::WriteFileAtomicPlain(dir / ".ready", "import"); !marked) return fail(marked.error());

  std::vector<std::string> titles;
  for (const exportPart* p : parts) titles.emplace_back(p->title);
  Logf("⇪ Импорт подготовлен ({}; файлов {}), перезапуск", joined(titles), *staged);
  audit(adminActor(), "загрузил настройки и данные: {}", joined(titles));
  // The answer reaches the browser first.
  tasks_.Go([this](std::stop_token stop) {
    // If the sleep is interrupted, a stop is already under way and no second one is requested.
    if (clock().SleepFor(500ms, stop)) Shutdown(true);
  });
  return {};
}

// ---- The panel's section.

void App::apiTransfer(http::Response& w, http::Request& r, const std::vector<std::string>& seg) {
  const std::string& method = r.Method();
  // The bare section answers with the list of parts; their sizes are measured anew on each request
  // by walking the folders.
  if (seg.size() == 1) {
    if (method != "GET") return failMethod(w);
    const store::Config cfg = store_->Get();
    partsAnswer a;
    a.parts = base::List<partRow>::Empty();
    for (const auto& p : exportParts()) {
      partRow row{std::string(p.key), std::string(p.title), std::string(p.group), p.off, std::string(p.hint), 0};
      for (const auto path : p.paths) row.size += pathSize(path);
      a.parts.push_back(std::move(row));
    }
    auto secret = backupKey(cfg);
    // A failed lookup and an empty key both read as no backup password.
    a.backup_password = secret && !secret->key.empty();
    return writeJSON(w, a);
  }
  const std::string& action = seg[1];
  // Handled ahead of the POST check below, because downloads come as GET or HEAD.
  if (action == "download" && seg.size() == 3) return downloadExport(w, r, seg[2]);
  if (seg.size() != 2 || (action != "export" && action != "upload" && action != "inspect" && action != "import")) {
    return fail(w, 404, "нет такого действия");
  }
  if (method != "POST") return failMethod(w);
  if (action == "upload") return uploadTransfer(w, r);
  if (action == "inspect") return inspectTransfer(w, r);
  if (action == "export") {
    exportRequest b;
    if (auto read = readJSON(r, b); !read) return fail(w, 400, read.error().Message());
    auto made = Export({b.parts.begin(), b.parts.end()}, b.password, b.use_backup);
    if (!made) return fail(w, 400, made.error().Message());
    audit(adminActor(), "выгрузил настройки и данные: {}", joined({b.parts.begin(), b.parts.end()}));
    return writeJSON(w, exportAnswer{made->token, made->name});
  }
  // The one action left at this point is the import.
  transferRequest b;
  if (auto read = readJSON(r, b); !read) return fail(w, 400, read.error().Message());
  const auto path = uploadedFile(dir_, b.token, b.ext);
  if (!path) return fail(w, 400, kNotFound);
  if (auto done = Import(*path, b.password, {b.parts.begin(), b.parts.end()}); !done) {
    return fail(w, 400, done.error().Message());
  }
  // Kept after a failure, so that the administrator can try again.
  std::error_code ec;
  // What was chosen is already copied into staging, so the upload is no longer needed.
  fs::remove(*path, ec);
  writeOK(w);
}

void App::inspectTransfer(http::Response& w, http::Request& r) {
  transferRequest b;
  if (auto read = readJSON(r, b); !read) return fail(w, 400, read.error().Message());
  const auto path = uploadedFile(dir_, b.token, b.ext);
  if (!path) return fail(w, 400, kNotFound);
  auto opened = openBackup(*path, b.password);
  if (!opened) return fail(w, 400, opened.error().Message());
  zipReader& zip = (*opened)->zip();
  auto contents = importContents(zip);
  if (!contents) return fail(w, 400, contents.error().Message());
  inspectAnswer a;
  a.manifest = std::move(contents->manifest);
  // Sorted by key for the answer, where importContents gives table order.
  std::vector<std::string> present = contents->present;
  std::sort(present.begin(), present.end());
  a.present = base::List<std::string>(present.begin(), present.end());
  a.sizes = base::Map<std::int64_t>::Empty();
  // The sizes need a second pass, since listing the contents used up the first.
  if (auto back = zip.Rewind(); !back) return fail(w, 400, back.error().Wrap("архив повреждён").Message());
  for (;;) {
    auto e = zip.Next();
    if (!e) return fail(w, 400, e.error().Wrap("архив повреждён").Message());
    if (!*e) break;
    for (const auto& part : exportParts()) {
      for (const auto p : part.paths) {
        if (under((*e)->name, p)) a.sizes[std::string(part.key)] += (*e)->size;
      }
    }
  }
  a.backup = b.ext == ".orbk";
  writeJSON(w, a);
}

void App::downloadExport(http::Response& w, http::Request& r, const std::string& token) {
  // A HEAD asks about the file without spending its one download.
  if (r.Method() != "GET" && !r.Head()) return failMethod(w);
  std::optional<fs::path> path;
  {
    // Lookup and removal happen under one lock, so of two simultaneous GETs for a token just one
    // gets the file. The path is copied before the entry is erased.
    std::lock_guard g(exportMu_);
    if (auto it = exportDownloads_.find(token); it != exportDownloads_.end()) {
      path = it->second;
      if (!r.Head()) exportDownloads_.erase(it);
    }
  }
  if (!path) return fail(w, 404, kGone);
  // The name comes from the query and ends up in a response header, so one with separators,
  // quotes, control characters, broken UTF-8 or another extension is replaced by a fixed name.
  std::string name = r.Query("name");
  const bool control = std::any_of(name.begin(), name.end(), [](char c) {
    // Without the cast, the bytes of Cyrillic letters would be negative where char is signed, and
    // would count as control characters.
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
  if (!name.ends_with(".orexp") || name.find_first_of("/\\\"") != std::string::npos || control ||
      !base::ValidUTF8(name)) {
    name = "Orbalt.orexp";
  }
  w.Header().Set("Content-Type", "application/octet-stream");
  w.Header().Set("Content-Disposition", contentDisposition("attachment", name));
  servePlain(w, r, *path);
  if (r.Head()) return;
  std::error_code ec;
  // The token was spent above, so the file goes even if the transfer broke off; another attempt
  // needs a new export.
  fs::remove(*path, ec);
}

void App::uploadTransfer(http::Response& w, http::Request& r) {
  const fs::path tmpDir = dir_ / "tmp";
  // The upload goes to disk as it arrives, under a name of its own until it is known.
  auto got = receiveUpload(w, r, tmpDir / "upload", kTransferUploadCap, 500);
  if (!got) return;
  fs::path tmp = got->tmp;
  // Captures `tmp` by reference: once it is set to the renamed file below, the same helper removes
  // that one.
  auto drop = [&tmp] {
    std::error_code ec;
    fs::remove(tmp, ec);
  };
  const std::string& sent = got->name;
  const std::size_t base = sent.find_last_of("/\\");
  // Some browsers send a whole path, so the part after the last separator of either kind is taken:
  // "C:\docs\Copy.ORBK" gives "Copy.ORBK" and then the extension ".orbk". A name without a dot
  // gives an empty extension and is refused.
  const std::string_view baseName = std::string_view(sent).substr(base == std::string::npos ? 0 : base + 1);
  const std::size_t dot = baseName.rfind('.');
  const std::string ext = dot == std::string_view::npos ? "" : base::ToLower(baseName.substr(dot));
  if (ext != ".orexp" && ext != ".orbk") {
    drop();
    return fail(w, 400, "нужен файл экспорта Orbalt (.orexp) или резервная копия (.orbk)");
  }
  const std::string token = newToken();
  const fs::path target = tmpDir / fmt::format("import-{}{}", token, ext);
  // Source and target are both in "tmp", so the rename moves the upload without copying its data.
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    drop();
    return fail(w, 500, base::SysError("rename " + tmp.string()).Message());
  }
  tmp = target;
  auto file = vault::Open(target);
  // Tests just whether the file is a backup container; the password comes into play later, at
  // inspection or import.
  const bool container = file && vault::IsBackup(**file);
  // Closed before a possible drop, so the file is not removed while still open here.
  if (file) (void)(*file)->Close();
  if (!container) {
    drop();
    return fail(w, 400, "файл не похож на экспорт или копию Orbalt");
  }
  writeJSON(w, transferUpload{token, ext, sent});
}

}  // namespace orbalt::app
