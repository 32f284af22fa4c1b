#include "app/panel/login.h"

#include <fmt/format.h>

#include "app/app.h"
#include "app/panel/web.h"

namespace orbalt::app {
namespace {

// A wrong password is answered only after this pause.
constexpr std::chrono::milliseconds kLoginPause{700};

}  // namespace

std::optional<loginBody> readLogin(http::Response& w, http::Request& r) {
  if (r.Method() != "POST") {
    fail(w, 405, "POST");
    return std::nullopt;
  }
  if (r.Header("X-Orbalt") != "1") {
    fail(w, 403, "запрос отклонён");
    return std::nullopt;
  }
  loginBody b;
  if (auto read = readJSON(r, b); !read) {
    fail(w, 400, read.error().Message());
    return std::nullopt;
  }
  return b;
}

void refuseLogin(App& app, http::Response& w, const http::Request& r, std::string_view login, const loginTexts& t) {
  const std::string ip = remoteText(r);
  const std::string shown = shortLogin(login);
  app.ipg()->Failed(ip, fmt::format("{}, логин «{}»", t.place, shown));
  app.auditAs("—", fmt::format("{} (логин «{}») с {}", t.what, shown, ip));
  // In the request's own task and holding nothing: other requests go on meanwhile.
  app.clock().SleepFor(kLoginPause, r.Stop());
  if (const auto v = app.ipg()->Check(ip); !v.allowed) {
    return fail(w, 403, fmt::format("{} ({})", t.blocked, v.reason));
  }
  fail(w, 401, "неверный логин или пароль");
}

}  // namespace orbalt::app
