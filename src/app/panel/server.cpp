// The panel's HTTP server and the access guard in front of every request.
#include <fmt/format.h>

#include "app/app.h"
#include "app/panel/static.h"
#include "app/panel/web.h"
#include "i18n/i18n.h"

namespace orbalt::app {

base::Result<std::string> App::Serve() {
  const store::Config cfg = store_->Get();
  const std::int64_t port = cfg.network.ui_port;
  if (port < 0 || port > 65535) return base::Fail(fmt::format("порт панели {} занят: неверный номер порта", port));
  auto srv = http::Server::Start("0.0.0.0", static_cast<std::uint16_t>(port), Handler(), opts_.limits);
  if (!srv) return base::Fail(srv.error().Wrap(fmt::format("порт панели {} занят", port)));
  const std::uint16_t bound = (*srv)->Port();
  // Programs on other computers find the exchange by a broadcast on the same port number.
  tasks_.Go([this, bound](std::stop_token) { discovery(bound); });
  {
    std::lock_guard g(srvMu_);
    srv_ = std::move(*srv);
  }
  openCommandSocket();
  return fmt::format("http://127.0.0.1:{}/", bound);
}

http::Handler App::Handler() {
  return [this](http::Response& w, http::Request& r) { serveHTTP(w, r); };
}

bool App::uiRemote() {
  // The generation is read before the configuration: a change saved in between only makes
  // the next request read it again.
  const std::uint64_t gen = store_->Generation();
  {
    std::lock_guard g(remoteMu_);
    if (remoteKnown_ && remoteGen_ == gen) return remote_;
  }
  const bool on = store_->Get().network.ui_remote;
  std::lock_guard g(remoteMu_);
  remote_ = on;
  remoteGen_ = gen;
  remoteKnown_ = true;
  return on;
}

void App::serveHTTP(http::Response& w, http::Request& r) {
  if (const auto v = ipg_->Check(remoteText(r)); !v.allowed) {
    plainError(w, 403, "Доступ с вашего адреса запрещён (" + v.reason + ")");
    return;
  }
  const std::string& path = r.Path();
  if (!operatorPath(path) && !isLocal(r) && !uiRemote()) {
    if (path == "/") {
      w.Header().Set("Location", "/op/");
      w.Header().Set("Content-Type", "text/html; charset=utf-8");
      (void)w.Send(302, "<a href=\"/op/\">Found</a>.\n\n");
      return;
    }
    plainError(w, 403, "Доступ к панели администратора Orbalt с других компьютеров выключен. Программа оператора: /op/");
    return;
  }
  w.Header().Set("X-Frame-Options", "SAMEORIGIN");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.Header().Set("Referrer-Policy", "no-referrer");
  if (path.starts_with("/api/")) {
    api(w, r);
  } else if (path == "/op/i18n.js") {
    w.Header().Set("Content-Type", "text/javascript; charset=utf-8");
    w.Header().Set("Cache-Control", "no-cache");
    (void)w.Send(200, i18n::Script(i18n::Lang()));
  } else {
    serveStatic(w, r, webFiles());
  }
}

}  // namespace orbalt::app
