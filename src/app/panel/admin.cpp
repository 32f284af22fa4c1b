// The administrator's account: the first administrator, logging in, changing the login or the
// password, and the maker's server replacing both.
#include <fmt/format.h>

#include "app/app.h"
#include "app/panel/login.h"
#include "app/panel/web.h"
#include "base/utf8.h"
#include "store/password.h"

namespace orbalt::app {
namespace {

using namespace std::chrono_literals;

// The logout branch in api.cpp spells this name out itself, so a change here must be made there
// too.
constexpr const char* kCookie = "orbalt_session";
// The browser keeps the cookie this long after the login, however active the session.
constexpr auto kCookieLife = std::chrono::hours(24 * 30);

// apiSetup trims login, company and phone, but takes the password as typed: blanks around it
// belong to it.
struct setupBody {
  std::string login, password, company, phone;
  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("login", &setupBody::login), base::json::Field("password", &setupBody::password),
      base::json::Field("company", &setupBody::company), base::json::Field("phone", &setupBody::phone));
};

// The JSON key "new" lands in next, since new is a C++ keyword. An empty next or a blank login
// means that part stays as it is.
struct passwordBody {
  std::string old, next, login;
  static constexpr auto kJsonFields =
      base::json::Fields(base::json::Field("old", &passwordBody::old), base::json::Field("new", &passwordBody::next),
                         base::json::Field("login", &passwordBody::login));
};

}  // namespace

// Expects a login already trimmed, so a space found here is an inner one. The length is counted in
// characters, not bytes: a Cyrillic login of three letters takes six bytes and still counts as
// three.
base::Result<> checkLogin(std::string_view login) {
  if (login.empty()) return base::Fail("укажите логин администратора");
  const std::size_t n = base::RuneCount(login);
  if (n < 3 || n > 32 || login.find_first_of(" \t\"'<>\\") != std::string_view::npos) {
    return base::Fail("логин: от 3 до 32 символов, без пробелов и кавычек");
  }
  return {};
}

// Only the digits of the phone count, however it is punctuated: "(12) 3-456" has six and passes,
// "(12) 3-45" has five and is refused. The company comes trimmed, so " Р " counts as one
// character.
base::Result<> checkOwner(std::string_view company, std::string_view phone) {
  if (base::RuneCount(company) < 2) return base::Fail("укажите название компании");
  int digits = 0;
  for (const char c : phone) digits += c >= '0' && c <= '9' ? 1 : 0;
  if (digits < 6) return base::Fail("укажите телефон компании");
  return {};
}

bool App::sessionOK(const http::Request& r) {
  const auto t = r.Cookie(kCookie);
  return t && sessions_.Check(*t);
}

// Adds a header, so callers run it before writing the answer's body. HttpOnly hides the token from
// page scripts, and SameSite=Strict keeps the browser from sending it with requests that other
// sites start.
void App::startSession(http::Response& w) {
  const std::string t = sessions_.Start();
  w.Header().Add("Set-Cookie", fmt::format("{}={}; Path=/; Expires={}; HttpOnly; SameSite=Strict", kCookie, t,
                                           (now() + kCookieLife).RFC1123()));
}

void App::apiSetup(http::Response& w, http::Request& r) {
  if (r.Method() != "POST") return fail(w, 405, "POST");
  // This path is open before login, so sitting at this computer stands in for the password that
  // does not exist yet.
  if (!isLocal(r)) return fail(w, 403, "первый пароль можно задать только на этом компьютере");
  if (r.Header("X-Orbalt") != "1") return fail(w, 403, "запрос отклонён");
  setupBody b;
  if (auto read = readJSON(r, b); !read) return fail(w, 400, read.error().Message());
  const std::string login(base::TrimSpace(b.login));
  const std::string company(base::TrimSpace(b.company));
  const std::string phone(base::TrimSpace(b.phone));
  if (auto ok = checkOwner(company, phone); !ok) return fail(w, 400, ok.error().Message());
  if (auto ok = checkLogin(login); !ok) return fail(w, 400, ok.error().Message());
  if (b.password.size() < 8) return fail(w, 400, "пароль администратора должен быть не короче 8 символов");
  // The digest is slow on purpose: made before the store's lock is taken.
  const store::SaltedHash hashed = store::HashPassword(b.password);
  // The test for an existing administrator belongs inside the update: of two setups at once, the
  // second finds the hash the first one stored and is refused.
  auto saved = store_->Update([&](store::Config& c) -> base::Result<> {
    if (!c.admin.password_hash.empty()) return base::Fail("администратор уже задан");
    c.admin.login = login;
    c.admin.salt = hashed.salt;
    c.admin.password_hash = hashed.hash;
    c.owner.company = company;
    c.owner.phone = phone;
    return {};
  });
  if (!saved) return fail(w, 400, saved.error().Message());
  startSession(w);
  Logf("Создан администратор «{}», компания «{}»", login, company);
  // Runs as a task so the answer does not wait for it. The password moves into the closure because
  // b is gone once this handler returns.
  tasks_.Go([this, password = std::move(b.password)](std::stop_token) { adminBackupPassword(password); });
  writeOK(w);
}

void App::apiLogin(http::Response& w, http::Request& r) {
  auto read = readLogin(w, r);
  // Nothing to add on failure: readLogin was given w and has already answered.
  if (!read) return;
  loginBody& b = *read;
  const store::Config cfg = store_->Get();
  const std::string ip = remoteText(r);
  if (cfg.CheckAdmin(b.login, b.password)) {
    ipg_->Succeeded(ip);
    startSession(w);
    auditAs("администратор", fmt::format("вход в панель с {}", ip));
    // The store holds only a hash, so a login is a moment when the plain password is at hand. It
    // is passed on only while no backup key exists.
    if (!cfg.backup_key) {
      tasks_.Go([this, password = std::move(b.password)](std::stop_token) { adminBackupPassword(password); });
    }
    return writeOK(w);
  }
  // The first text names the place in a ban's reason, the second opens the audit entry, and the
  // third is what a banned address reads.
  refuseLogin(*this, w, r, b.login,
              {"панель", "неверный пароль панели", "Слишком много неверных паролей — вход с вашего адреса заблокирован"});
}

void App::apiPassword(http::Response& w, http::Request& r) {
  passwordBody b;
  if (auto read = readJSON(r, b); !read) return fail(w, 400, read.error().Message());
  const std::string login(base::TrimSpace(b.login));
  if (b.next.empty() && login.empty()) return fail(w, 400, "укажите новый логин или пароль");
  if (!b.next.empty() && b.next.size() < 8) return fail(w, 400, "новый пароль короче 8 символов");
  if (!login.empty()) {
    if (auto ok = checkLogin(login); !ok) return fail(w, 400, ok.error().Message());
  }
  // Left unset when only the login changes, which tells the steps below to keep the password.
  std::optional<store::SaltedHash> hashed;
  if (!b.next.empty()) hashed = store::HashPassword(b.next);
  auto saved = store_->Update([&](store::Config& c) -> base::Result<> {
    // Asked for a login-only change too, and checked against the configuration being changed
    // rather than an earlier copy.
    if (!c.CheckPassword(b.old)) return base::Fail("текущий пароль неверный");
    if (hashed) {
      c.admin.salt = hashed->salt;
      c.admin.password_hash = hashed->hash;
    }
    if (!login.empty()) c.admin.login = login;
    return {};
  });
  if (!saved) return fail(w, 400, saved.error().Message());
  if (hashed) {
    // A session opened with the old password, perhaps by someone who learnt it, ends with it;
    // the browser that changed it stays in.
    sessions_.EndOthers(r.Cookie(kCookie).value_or(""));
    // A backup key that did not come from the administrator's password is left alone.
    if (!saved->backup_key || saved->backup_key->from_admin) adminBackupPassword(b.next);
  }
  writeOK(w);
}

// The server sends a finished hash, never the password itself, so nothing can be passed to
// adminBackupPassword here.
base::Result<> App::serverCommand(const Command& c) {
  if (c.type != "set_web_login") {
    Logf("Команда сервера неизвестного типа «{}» пропущена", c.type);
    return base::Fail("неверная команда");
  }
  const std::string user(base::TrimSpace(c.user));
  if (user.empty() || user.size() > 64 || !c.hash.starts_with("pbkdf2-sha256$")) return base::Fail("неверная команда");
  auto saved = store_->Update([&](store::Config& cfg) -> base::Result<> {
    // Starting from a fresh Admin drops the old salt, which belonged to the hash being replaced.
    cfg.admin = store::Admin{};
    cfg.admin.login = user;
    cfg.admin.password_hash = c.hash;
    return {};
  });
  if (!saved) return base::Fail(saved.error());
  sessions_.EndOthers("");
  Logf("🔑 Логин и пароль администратора изменены сервером Calmora (логин {})", user);
  return {};
}

}  // namespace orbalt::app
