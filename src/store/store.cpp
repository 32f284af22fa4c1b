#include "store/store.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>

#include "base/files.h"
#include "base/json.h"
#include "base/utf8.h"
#include "store/crm.h"
#include "store/password.h"
#include "vault/file.h"

namespace orbalt::store {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kConfigFile = "config.json";

// Created by Open, in this order, after the data folder itself.
constexpr std::string_view kSubfolders[] = {"sounds",    "recordings", "cdr", "sms",
                                            "campaigns", "backups",    "tmp"};

// Shorter numbers first; equal lengths byte by byte, which for digits is numeric order.
bool NumberLess(const Extension& a, const Extension& b) {
  if (a.number.size() != b.number.size()) return a.number.size() < b.number.size();
  return a.number < b.number;
}

// Sets the writer id for the life of a change and clears it on every way out.
class WriterMark {
 public:
  explicit WriterMark(std::atomic<std::thread::id>& id) : id_(id) {
    id_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  ~WriterMark() { id_.store(std::thread::id{}, std::memory_order_relaxed); }
  WriterMark(const WriterMark&) = delete;
  WriterMark& operator=(const WriterMark&) = delete;

 private:
  std::atomic<std::thread::id>& id_;
};

}  // namespace

base::Result<Config> decodeConfig(std::string_view text) {
  Config c = Default();
  // List elements decode over the elements already in their place, and a map keeps the keys
  // the text leaves out, so a default list or map would leak into the stored one (an emptied
  // deadline table would come back full). They start empty and get their defaults back only
  // when the document does not hold them.
  c.extensions.SetNull();
  c.groups.SetNull();
  c.crm.messengers.SetNull();
  c.crm.due_hours.SetNull();
  if (auto r = base::json::Decode(text, c); !r) return base::Fail(r.error());
  const CRM defaults = DefaultCRM();
  if (c.crm.messengers.IsNull()) c.crm.messengers = defaults.messengers;
  if (c.crm.due_hours.IsNull()) c.crm.due_hours = defaults.due_hours;
  return c;
}

base::Result<Opened> Store::Open(const fs::path& dir) {
  if (auto r = base::MakeDirs(dir); !r) return base::Fail(r.error());
  for (std::string_view sub : kSubfolders) {
    if (auto r = base::MakeDirs(dir / sub); !r) return base::Fail(r.error());
  }

  std::shared_ptr<Store> s(new Store(dir));
  bool created = false;
  const fs::path path = dir / kConfigFile;
  auto data = vault::ReadFile(path);
  if (!data) {
    if (!data.error().Is(base::ErrNotExist)) return base::Fail(data.error());
    s->cfg_ = Default();
    if (auto r = s->saveLocked(); !r) return base::Fail(r.error());
    created = true;
  } else {
    auto c = decodeConfig(*data);
    if (!c) {
      return base::Fail(c.error().WithMessage("файл настроек повреждён (" + path.string() +
                                              "): " + c.error().Message()));
    }
    s->cfg_ = std::move(*c);
    if (s->cfg_.version < kConfigVersion) {
      migrate(s->cfg_);
      if (auto r = s->saveLocked(); !r) return base::Fail(r.error());
    }
  }
  // Attachments have their own folder; the CRM creates it again when it needs it.
  (void)base::MakeDirs(dir / "files");
  return Opened{std::move(s), created};
}

void Store::checkNotInChange(std::string_view op) const {
  if (writer_.load(std::memory_order_relaxed) != std::this_thread::get_id()) return;
  std::fprintf(stderr,
               "orbalt: %.*s хранилища настроек вызван из функции изменения Update того же "
               "хранилища; это взаимоблокировка\n",
               static_cast<int>(op.size()), op.data());
  std::abort();
}

Config Store::Get() const {
  checkNotInChange("Get");
  std::shared_lock lock(mu_);
  return cfg_;
}

base::Result<Config> Store::Update(const Change& change) {
  checkNotInChange("Update");
  std::unique_lock lock(mu_);
  Config next = cfg_;
  {
    WriterMark mark(writer_);
    if (auto r = change(next); !r) return base::Fail(r.error());
  }

  for (Extension& e : next.extensions) {
    if (!e.web.new_password.empty()) {
      if (e.web.new_password.size() < 4) {
        return base::Fail("номер " + e.number + ": пароль программы оператора короче 4 символов");
      }
      SaltedHash h = HashPassword(e.web.new_password);
      e.web.salt = std::move(h.salt);
      e.web.password_hash = std::move(h.hash);
      e.web.new_password.clear();
    }
    e.web.login = std::string(base::TrimSpace(e.web.login));
  }

  if (auto r = next.Validate(); !r) return base::Fail(r.error());
  std::stable_sort(next.extensions.begin(), next.extensions.end(), NumberLess);

  std::swap(cfg_, next);
  if (auto r = saveLocked(); !r) {
    std::swap(cfg_, next);
    return base::Fail(r.error());
  }
  generation_.fetch_add(1, std::memory_order_release);
  return cfg_;
}

base::Result<> Store::saveLocked() const {
  auto text = base::json::TryEncodeIndent(cfg_, "", "  ");
  if (!text) return base::Fail(text.error());
  return vault::WriteFileAtomic(dir_ / kConfigFile, *text);
}

}  // namespace orbalt::store
