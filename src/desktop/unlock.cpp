/*
 * Serves a one-page HTTP server on the loopback address and blocks the calling thread until a
 * password opens the folder's key or a stop arrives. ServeUnlock starts the server and waits on
 * the Unlocker's signal, while requests go through Handle, which checks the Host header before
 * choosing a route. An unlock attempt runs under one mutex, makes the opened key active, answers,
 * and then fires the signal that lets ServeUnlock close the server and return.
 */
#include "desktop/unlock.h"

#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/core.h>

#include "base/json.h"
#include "base/sync.h"
#include "base/utf8.h"
#include "http/server.h"
#include "vault/key.h"
#include "vault/keyfile.h"

namespace orbalt::desktop {

namespace {

constexpr std::uint64_t kMaxUnlockBody = 4096;
constexpr auto kWrongPasswordPause = std::chrono::seconds(1);
// Time for the last answer to reach the browser before the server closes.
constexpr auto kFarewell = std::chrono::milliseconds(300);

struct unlockRequest {
  std::string password;
  static constexpr auto kJsonFields = base::json::Fields(base::json::Field("password", &unlockRequest::password));
};

// The data folder tells another copy of the program which folder waits here for its password.
struct unlockPing {
  std::string app = "Orbalt";
  std::string data;
  bool locked = true;
  static constexpr auto kJsonFields =
      base::json::Fields(base::json::Field("app", &unlockPing::app), base::json::Field("data", &unlockPing::data),
                         base::json::Field("locked", &unlockPing::locked));
};

std::string errorJSON(std::string_view message) {
  base::Map<std::string> body;
  body.SetEmpty();
  body.emplace(std::string("error"), std::string(message));
  return base::json::Encode(body);
}

void answerJSON(http::Response& w, int status, std::string body) {
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  body.push_back('\n');
  (void)w.Send(status, body);
}

// Only this computer's own names for itself, with the port: a foreign name that a page makes
// resolve to the loopback address (DNS rebinding) never reaches the routes.
bool allowedHost(std::string_view host, int port) {
  // The port must be present and equal: with port 8080, "LOCALHOST:8080" passes, while "localhost"
  // and "localhost:8081" do not.
  const std::string h = base::ToLower(host);
  const std::string p = fmt::format(":{}", port);
  return h == "127.0.0.1" + p || h == "localhost" + p;
}

class Unlocker {
 public:
  Unlocker(std::filesystem::path dir, int port, UnlockOptions options)
      : dir_(std::move(dir)), port_(port), options_(std::move(options)) {}

  void Handle(http::Response& w, http::Request& r) {
    if (!allowedHost(r.Header("Host"), port_)) {
      w.Header().Set("Content-Type", "text/plain; charset=utf-8");
      w.Header().Set("X-Content-Type-Options", "nosniff");
      (void)w.Send(403, "forbidden\n");
      return;
    }
    if (r.Path() == "/api/ping") return answerJSON(w, 200, base::json::Encode(unlockPing{.data = dir_.string()}));
    if (r.Path() == "/api/unlock") return unlock(w, r);
    const auto* page = base::FindEmbedded(embedded(), "unlock.html");
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    // The panel later takes this same address, so a stored copy of this page must not be shown in
    // its place.
    w.Header().Set("Cache-Control", "no-store");
    (void)w.Send(200, page->bytes);
  }

  base::Signal& Done() { return done_; }

 private:
  void unlock(http::Response& w, http::Request& r) {
    // A form posted by another site carries no custom header.
    if (r.Method() != "POST" || r.Header("X-Orbalt") != "1") {
      return answerJSON(w, 400, errorJSON("bad request"));
    }
    unlockRequest req;
    if (auto body = r.ReadAll(kMaxUnlockBody); body) {
      // A body that can't be read or decoded counts as an empty password and still goes through
      // the lock and the pause like any other attempt.
      if (!base::json::DecodeFirst(*body, req)) req.password.clear();
    }
    // Tried without blocking first, only to learn whether another attempt is running, so that
    // `queued` is called before the wait.
    std::unique_lock lock(mu_, std::try_to_lock);
    if (!lock.owns_lock()) {
      if (options_.queued) options_.queued();
      lock.lock();
    }
    auto key = vault::Unlock(dir_, req.password);
    // The lock stays held through the pause and the answer. Of two wrong passwords sent together,
    // the second is checked only after the first one's second has passed, so its answer takes
    // about two.
    if (!key) {
      if (options_.pause) {
        options_.pause(kWrongPasswordPause);
      } else {
        std::this_thread::sleep_for(kWrongPasswordPause);
      }
      return answerJSON(w, 400, errorJSON(key.error().Message()));
    }
    // Must come before Fire: the caller of ServeUnlock expects the active key as soon as it
    // returns.
    vault::SetActive(*key);
    lock.unlock();
    answerJSON(w, 200, R"({"ok":true})");
    // Fired after the answer is sent, because it leads to the server being closed.
    done_.Fire();
  }

  const std::filesystem::path dir_;
  const int port_;
  const UnlockOptions options_;
  std::mutex mu_;  // one attempt at a time
  base::Signal done_;
};

}  // namespace

base::Result<> ServeUnlock(const std::filesystem::path& dir, int port, UnlockOptions options) {
  // Checked before the cast to 16 bits below, which would turn 65536 into 0.
  if (port <= 0 || port > 65535) return base::Fail(fmt::format("неверный порт: {}", port));
  // Copied out here because `options` is moved into the Unlocker below.
  auto ready = options.ready;
  const std::stop_token stop = options.stop;
  // Declared before the server, whose handler refers to it, so that it is destroyed after it.
  Unlocker unlocker(dir, port, std::move(options));
  http::Limits limits;
  limits.headerTimeout = std::chrono::seconds(10);
  auto server = http::Server::Start(
      "127.0.0.1", static_cast<std::uint16_t>(port),
      [&unlocker](http::Response& w, http::Request& r) { unlocker.Handle(w, r); }, limits);
  if (!server) return base::Fail(server.error());
  if (ready) ready();
  // There is no time limit: the wait ends with the signal, or fails on the stop.
  if (!unlocker.Done().Wait(base::Signal::TimePoint::max(), stop)) {
    (*server)->Close();
    return base::Fail(base::ErrClosed);
  }
  std::this_thread::sleep_for(kFarewell);
  (*server)->Close();
  return {};
}

}  // namespace orbalt::desktop
