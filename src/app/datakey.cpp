#include "app/datakey.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "base/utf8.h"
#include "store/config.h"
#include "store/contacts.h"
#include "store/store.h"
#include "store/tickets.h"
#include "vault/convert.h"
#include "vault/file.h"
#include "vault/key.h"
#include "vault/keyfile.h"

namespace orbalt::app {
namespace {

namespace fs = std::filesystem;

// Decodes a document as the start reads it, over nothing.
using DecodeFn = base::Result<> (*)(std::string_view text);

template <class T>
base::Result<> decodes(std::string_view text) {
  T value;
  return base::json::Decode(text, value);
}

base::Result<> decodesAsConfig(std::string_view text) {
  if (auto c = store::decodeConfig(text); !c) return base::Fail(c.error());
  return {};
}

// The rules a saved configuration keeps, on the configuration the store will hold once it opens
// this text: one of an older version is brought up first, as the store does.
base::Result<> configKeepsRules(std::string_view text) {
  auto c = store::decodeConfig(text);
  if (!c) return base::Fail(c.error());
  store::migrate(*c);
  return c->Validate();
}

// The documents of the data folder, each with the decoding that refuses the start when it fails
// and the rules it must keep besides; the bans are read as far as they go, and a start never
// stops on them.
struct document {
  const char* name;
  DecodeFn decode;
  DecodeFn rules = nullptr;
};
constexpr document kConfig = {"config.json", decodesAsConfig, configKeepsRules};
constexpr document kDocuments[] = {kConfig,
                                   {"contacts.json", decodes<base::List<store::Contact>>},
                                   {"orgs.json", decodes<base::List<store::Org>>},
                                   {"tickets.json", decodes<base::List<store::Ticket>>},
                                   {"bans.json", nullptr}};

bool regular(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::regular;
}

// The regular files directly in `dir` whose names end in `suffix`, in name order.
std::vector<fs::path> filesEndingIn(const fs::path& dir, std::string_view suffix) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.ends_with(suffix) && regular(it->path())) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool firstByteIs(const fs::path& p, char want) {
  base::Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  char c = 0;
  return fd.Valid() && ::read(fd.Get(), &c, 1) == 1 && c == want;
}

std::string firstFive(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size() && i < 5; ++i) out += (i > 0 ? ", " : "") + names[i];
  return out;
}

// A plain document that does not parse, does not decode as the start reads it, or breaks a
// rule it must keep, is refused before anything is sealed: sealed, it would be out of reach of
// the text editor that can mend it. Documents of white space alone are their readers' to judge,
// as are files that cannot be read (the encryption reports those).
base::Result<> plainDocumentReads(const fs::path& p, DecodeFn decode, DecodeFn rules) {
  if (!regular(p) || vault::IsEncrypted(p)) return {};
  const auto text = base::ReadWholeFile(p);
  if (!text || base::TrimSpace(*text).empty()) return {};
  constexpr std::string_view mend =
      "Это обычный текст, он не зашифрован: исправьте его в текстовом редакторе и запустите Orbalt снова";
  if (const auto fault = base::json::FindSyntaxFault(*text)) {
    return base::Fail(fmt::format("файл данных повреждён ({}, строка {}, столбец {}): {}. {}", p.string(), fault->line,
                                  fault->column, fault->reason, mend));
  }
  if (decode == nullptr) return {};
  if (auto r = decode(*text); !r) {
    return base::Fail(fmt::format("файл данных повреждён ({}): {}. {}", p.string(), r.error().Message(), mend));
  }
  if (rules == nullptr) return {};
  if (auto r = rules(*text); !r) {
    return base::Fail(fmt::format("настройки в файле {} не прошли проверку: {}. {}", p.string(),
                                  r.error().Message(), mend));
  }
  return {};
}

// An encrypted configuration that does not open (damaged, or sealed with another key) can only
// come back from a copy: the refusal says where the copies are and how one is loaded.
base::Result<> sealedConfigOpens(const fs::path& dir) {
  const fs::path p = dir / "config.json";
  if (!regular(p) || !vault::IsEncrypted(p)) return {};
  if (auto text = vault::ReadFile(p); !text) {
    return base::Fail(text.error().WithMessage(fmt::format(
        "файл настроек {} не открывается: {}. Резервные копии (.orbk) лежат в папке {}, если в настройках копий не "
        "задана другая. Чтобы восстановить копию, перенесите её в другое место, переименуйте папку {}, запустите "
        "Orbalt заново и загрузите копию: Настройки → Копии → «Загрузить копию»",
        p.string(), text.error().Message(), (dir / "backups").string(), dir.string())));
  }
  return {};
}

}  // namespace

base::Result<> plainConfigReads(const fs::path& dir) {
  return plainDocumentReads(dir / kConfig.name, kConfig.decode, kConfig.rules);
}

base::Result<> OpenVault(const fs::path& dir) {
  if (!vault::HasKey(dir) && anyEncrypted(dir)) {
    return base::Fail("нет файла ключа key.dat, а данные зашифрованы: без него их не открыть");
  }
  auto key = vault::LoadOrCreate(dir);
  if (!key) return base::Fail(key.error());
  vault::SetActive(*key);
  return {};
}

bool anyEncrypted(const fs::path& dir) {
  for (const auto& doc : kDocuments) {
    if (vault::IsEncrypted(dir / doc.name)) return true;
  }
  const std::pair<const char*, const char*> patterns[] = {
      {"cdr", ".jsonl"}, {"sms", ".jsonl"}, {"logs", ".log"}, {"campaigns", ".json"}};
  for (const auto& [folder, suffix] : patterns) {
    for (const auto& p : filesEndingIn(dir / folder, suffix)) {
      if (vault::IsEncrypted(p) || firstByteIs(p, '~')) return true;
    }
  }
  return false;
}

bool restorable(std::string_view rel) {
  return std::any_of(std::begin(kBackupContent), std::end(kBackupContent), [&](const backupItem& item) {
    if (!item.folder) return rel == item.path;
    return rel.size() > item.path.size() + 1 && rel.starts_with(item.path) && rel[item.path.size()] == '/';
  });
}

// Every regular file under `root`, depth first in name order, until `fn` answers false;
// folders that cannot be read are passed over. False when `fn` stopped the walk.
bool walkFiles(const fs::path& root, const std::function<bool(const fs::path&)>& fn) {
  std::vector<fs::directory_entry> entries;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const auto& e : entries) {
    const auto type = e.symlink_status(ec).type();
    if (ec) continue;
    if (type == fs::file_type::directory) {
      if (!walkFiles(e.path(), fn)) return false;
    } else if (type == fs::file_type::regular && !fn(e.path())) {
      return false;
    }
  }
  return true;
}


void applyStagedRestore(const fs::path& dir, const LogFn& log) {
  const fs::path staging = dir / kStaging;
  std::error_code ec;
  if (!fs::exists(staging / ".ready", ec)) {
    // An interrupted staging: nothing of it is used.
    fs::remove_all(staging, ec);
    return;
  }
  int moved = 0;
  std::vector<std::string> failed;
  std::map<fs::path, fs::path> folders;  // each destination folder, with one file moved into it
  walkFiles(staging, [&](const fs::path& p) {
    const std::string rel = p.lexically_relative(staging).generic_string();
    // Anything else staged goes with the staging folder.
    if (p.filename() == ".ready" || !restorable(rel)) return true;
    const fs::path dest = dir / rel;
    (void)base::MakeDirs(dest.parent_path());
    if (::rename(p.c_str(), dest.c_str()) != 0) {
      failed.push_back(rel);
      return true;
    }
    ++moved;
    folders.emplace(dest.parent_path(), dest);
    return true;
  });
  // The moves are made durable before the staging, the only other copy, goes.
  for (const auto& [folder, file] : folders) base::SyncDir(file);
  if (failed.empty()) {
    fs::remove_all(staging, ec);
    log(fmt::format("♻ Восстановление из копии завершено: файлов {}", moved));
    return;
  }
  log(fmt::format("⚠ Восстановление: не удалось заменить файлов: {} ({}) — они остались в папке {}",
                  failed.size(), firstFive(failed), kStaging));
}

base::Result<BackgroundPass> encryptData(const fs::path& dir, const LogFn& log) {
  if (!vault::Enabled()) return [](const LogFn&, std::stop_token) {};
  applyStagedRestore(dir, log);
  const auto start = fs::file_time_type::clock::now();

  // Every document is read through before the first is sealed: a refused start changes nothing.
  // Campaigns the manager cannot decode are passed over, so only their syntax stops the start.
  std::vector<fs::path> documents;
  for (const auto& doc : kDocuments) {
    documents.push_back(dir / doc.name);
    if (auto r = plainDocumentReads(documents.back(), doc.decode, doc.rules); !r)
      return base::Fail(r.error());
  }
  for (auto& p : filesEndingIn(dir / "campaigns", ".json")) {
    if (auto r = plainDocumentReads(p, nullptr, nullptr); !r) return base::Fail(r.error());
    documents.push_back(std::move(p));
  }
  if (auto r = sealedConfigOpens(dir); !r) return base::Fail(r.error());

  int converted = 0;
  auto count = [&](const fs::path& p, const base::Result<bool>& r) {
    if (!r) {
      // The file stays as it was and is tried again at the next start.
      log(fmt::format("⚠ шифрование {}: {}", p.string(), r.error().Message()));
    } else if (*r) {
      ++converted;
    }
  };
  for (const auto& p : documents) {
    if (regular(p)) count(p, vault::EncryptFile(p));
  }
  const std::pair<const char*, const char*> lines[] = {
      {"cdr", ".jsonl"}, {"sms", ".jsonl"}, {"logs", ".log"}, {"logs", ".log.1"}};
  for (const auto& [folder, suffix] : lines) {
    for (const auto& p : filesEndingIn(dir / folder, suffix)) count(p, vault::EncryptLines(p));
  }

  std::error_code ec;
  for (fs::directory_iterator it(dir / "tmp", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
  if (converted > 0) log(fmt::format("🔒 Зашифровано файлов с данными: {}", converted));

  return BackgroundPass([dir, start](const LogFn& log, std::stop_token stop) {
    int encrypted = 0, repaired = 0;
    std::vector<std::string> failed;
    auto one = [&](const fs::path& p) {
      if (stop.stop_requested()) return false;
      if (!vault::IsEncrypted(p)) {
        const auto r = vault::EncryptFile(p);
        if (!r) failed.push_back(p.filename().string());
        else if (*r) ++encrypted;
        return true;
      }
      // Files written since the start (this run's, or one still being written) are left alone.
      std::error_code ec;
      const auto modified = fs::last_write_time(p, ec);
      if (!ec && modified < start) {
        if (const auto r = vault::RepairFile(p); r && *r) ++repaired;
      }
      return true;
    };
    const bool done = walkFiles(dir / "files", [&](const fs::path& p) {
      const std::string name = p.filename().string();
      return name.ends_with(".part") || name.ends_with(".tmp") || one(p);
    });
    if (done) {
      walkFiles(dir / "recordings", [&](const fs::path& p) {
        return !base::ToLower(p.filename().string()).ends_with(".wav") || one(p);
      });
    }
    if (encrypted > 0) log(fmt::format("🔒 Зашифровано записей разговоров и файлов клиентов: {}", encrypted));
    if (repaired > 0) log(fmt::format("🔧 Восстановлено записей, прерванных сбоем: {}", repaired));
    if (!failed.empty()) {
      log(fmt::format("⚠ Не удалось зашифровать файлов: {} ({}) — будут зашифрованы при следующем запуске",
                      failed.size(), firstFive(failed)));
    }
  });
}

}  // namespace orbalt::app
