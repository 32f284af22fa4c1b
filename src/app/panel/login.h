// The answer to a refused password, the same for the panel's login and the operator
// workplace's: the guard counts it, the audit log keeps it, and the answer waits.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "http/request.h"

namespace orbalt::app {

class App;

// What a login form sends.
struct loginBody {
  std::string login, password;
  static constexpr auto kJsonFields =
      base::json::Fields(base::json::Field("login", &loginBody::login), base::json::Field("password", &loginBody::password));
};

// The login's body, once the request passed the rules of a request that changes state: POST
// (else 405 "POST"), the header "X-Orbalt: 1" (else 403 "запрос отклонён") and a body that
// decodes (else 400). Nothing, with the answer written, when it did not.
std::optional<loginBody> readLogin(http::Response& w, http::Request& r);

// The texts of one login form.
struct loginTexts {
  std::string_view place;    // the guard's reason: "<place>, логин «...»"
  std::string_view what;     // the audit line: "<what> (логин «...») с <address>"
  std::string_view blocked;  // the refusal once the address is banned: "<blocked> (<reason>)"
};

// Reports the failure of `login` (cut to 30 characters) from the request's address to the IP
// guard and the audit log, waits 700 ms on the application's clock, then answers 401
// "неверный логин или пароль", or 403 with `blocked` when the guard now refuses the address.
void refuseLogin(App& app, http::Response& w, const http::Request& r, std::string_view login, const loginTexts& t);

}  // namespace orbalt::app
