// The administrator's desk phone: the one engine of the desktop program, kept in step with the
// configuration (the own extension, switched off or not), its credentials and access re-check,
// the routing of the workplace's WebSocket, and the panel's section "desk".
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/app.h"
#include "app/panel/web.h"
#include "base/net.h"
#include "deskphone/engine.h"

namespace orbalt::app {

using namespace std::chrono_literals;

namespace {

constexpr auto kDeskSyncEvery = 15s;
constexpr std::string_view kDeskKeyPrefix = "admin:";

const store::Extension* findExt(const store::Config& cfg, std::string_view number) {
  for (const auto& e : cfg.extensions) {
    if (e.number == number) return &e;
  }
  return nullptr;
}

struct deskChoice {
  std::string ext;
  static constexpr auto kJsonFields = base::json::Fields(base::json::Field("ext", &deskChoice::ext));
};

struct deskSession {
  bool ok = false;
  std::string ext;
  static constexpr auto kJsonFields =
      base::json::Fields(base::json::Field("ok", &deskSession::ok), base::json::Field("ext", &deskSession::ext));
};

struct deskStatus {
  std::string ext;
  bool off = false;
  bool engine = false;
  bool local = false;
  std::optional<bool> running{};     // only with an engine
  std::optional<std::string> error{};
  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("ext", &deskStatus::ext), base::json::Field("off", &deskStatus::off),
      base::json::Field("engine", &deskStatus::engine), base::json::Field("local", &deskStatus::local),
      base::json::OmitEmpty("running", &deskStatus::running), base::json::OmitEmpty("error", &deskStatus::error));
};

}  // namespace

// Grants the desk phone the administrator's own extension, as long as the configuration wants
// the desk phone to run for it.
class deskSource : public deskphone::Source {
 public:
  explicit deskSource(App& app) : app_(app) {}

  int Check(const std::string& key) override { return key == app_.deskWanted(app_.store_->Get()) ? 200 : 403; }

  base::Result<deskphone::Creds> Creds(const std::string& key) override {
    const store::Config cfg = app_.store_->Get();
    if (key.empty() || key != app_.deskWanted(cfg)) return base::Fail("номер администратора не выбран");
    const store::Extension* e = findExt(cfg, cfg.admin.ext);
    if (e == nullptr) return base::Fail("номер администратора не выбран");
    base::Addr sip{INADDR_LOOPBACK, static_cast<std::uint16_t>(app_.pbx_->SIPPort())};
    return deskphone::Creds{e->number, e->password, e->name, sip, "127.0.0.1"};
  }

 private:
  App& app_;
};

void App::EnableDesk(platform::AudioFactory audio, std::function<void(const softphone::State&)> onIncoming) {
  const store::Config cfg = store_->Get();
  int low = static_cast<int>(cfg.network.rtp_max) + 410;
  low += low % 2;
  auto ports = rtp::NewPorts(low, static_cast<int>(cfg.network.rtp_max) + 500);
  deskphone::Options o;
  o.clock = &clock();
  o.agentClock = opts_.engine.clock;
  auto eng = deskphone::Engine::New(std::make_shared<deskSource>(*this), std::move(audio), std::move(ports), o);
  eng->OnIncoming = std::move(onIncoming);
  eng->OnConnect = [this](const std::string&) { setDeskOff(false); };
  eng->OnOff = [this] { setDeskOff(true); };
  {
    std::lock_guard g(desk_.mu);
    if (desk_.eng) return;  // once
    desk_.eng = eng;
  }
  tasks_.Go([this, eng](std::stop_token stop) {
    do {
      deskSync(store_->Get());
    } while (!quit_.Wait(clock().Now() + kDeskSyncEvery, stop) && !stop.stop_requested());
    eng->Stop();
  });
}

std::shared_ptr<deskphone::Engine> App::deskEngine() {
  std::lock_guard g(desk_.mu);
  return desk_.eng;
}

std::string App::deskWanted(const store::Config& cfg) {
  if (cfg.admin.ext.empty() || cfg.admin.desk_off || findExt(cfg, cfg.admin.ext) == nullptr) return {};
  return std::string(kDeskKeyPrefix) + cfg.admin.ext;
}

void App::deskSync(const store::Config& cfg) {
  auto eng = deskEngine();
  if (!eng || deskWanted(cfg) == eng->Key()) return;
  {
    // A task that still waits reads the configuration once it runs, so it does this sync's work
    // too: syncs that come while a start takes long never pile up tasks behind it.
    std::lock_guard g(desk_.mu);
    if (desk_.waiting) return;
    desk_.waiting = true;
  }
  const bool started = tasks_.Go([this, eng](std::stop_token) {
    if (opts_.deskSyncTask) opts_.deskSyncTask();
    std::lock_guard run(desk_.run);
    {
      std::lock_guard g(desk_.mu);
      desk_.waiting = false;
    }
    const std::string want = deskWanted(store_->Get());
    if (want.empty()) {
      eng->Stop();
      return;
    }
    if (eng->Key() == want) return;
    auto started = eng->Start(want);
    if (!started && started.error().Is(base::ErrClosed)) return;  // the application is closing
    const std::string text = started ? std::string() : started.error().Message();
    std::string before;
    {
      std::lock_guard g(desk_.mu);
      before = std::exchange(desk_.err, text);
    }
    if (!started) {
      // A failure that repeats at every sync is told once.
      if (text != before) Logf("⚠ Рабочее место администратора: {}", text);
      return;
    }
    Logf("🎧 Рабочее место администратора: номер {} принимает звонки на этом компьютере",
         want.substr(kDeskKeyPrefix.size()));
  });
  if (!started) {
    std::lock_guard g(desk_.mu);
    desk_.waiting = false;
  }
}

void App::setDeskOff(bool off) {
  if (store_->Get().admin.desk_off == off) return;
  auto changed = applyConfig([off](store::Config& c) -> base::Result<> {
    c.admin.desk_off = off;
    return {};
  });
  if (!changed) Logf("⚠ Рабочее место администратора: {}", changed.error().Message());
}

std::shared_ptr<deskphone::Engine> App::deskLocal(const http::Request& r, std::string_view ext) {
  if (!isLocal(r) || !opIsAdmin(r)) return nullptr;
  auto eng = deskEngine();
  if (!eng || eng->Ext() != ext) return nullptr;
  return eng;
}

void App::apiDesk(http::Response& w, http::Request& r, const std::vector<std::string>& seg) {
  if (seg.size() > 1 && seg[1] == "session") {
    // The workplace page's operator session: the administrator's own extension, usable only
    // beside a live panel session. It changes state, so POST alone.
    if (r.Method() != "POST") return failMethod(w);
    const store::Config cfg = store_->Get();
    if (cfg.admin.ext.empty() || findExt(cfg, cfg.admin.ext) == nullptr) {
      return fail(w, 400, "выберите свой внутренний номер: Настройки → Администратор");
    }
    startOpSession(w, cfg.admin.ext, true);
    return writeJSON(w, deskSession{.ok = true, .ext = cfg.admin.ext});
  }
  if (r.Method() == "PUT" || r.Method() == "POST") {
    deskChoice b;
    if (auto d = readJSON(r, b); !d) return fail(w, 400, d.error().Message());
    auto cfg = applyConfig([&b](store::Config& c) -> base::Result<> {
      if (!b.ext.empty() && findExt(c, b.ext) == nullptr) {
        return base::Fail(fmt::format("внутренний номер {} не найден", b.ext));
      }
      c.admin.ext = b.ext;
      c.admin.desk_off = false;
      return {};
    });
    if (!cfg) return fail(w, 400, cfg.error().Message());
    if (b.ext.empty()) {
      Logf("Рабочее место администратора выключено");
    } else {
      Logf("Свой номер администратора: {}", b.ext);
    }
    deskSync(*cfg);
  }
  const store::Config cfg = store_->Get();
  deskStatus s{.ext = cfg.admin.ext, .off = cfg.admin.desk_off, .local = isLocal(r)};
  if (auto eng = deskEngine()) {
    s.engine = true;
    s.running = eng->Running();
    std::lock_guard g(desk_.mu);
    s.error = desk_.err;
  }
  writeJSON(w, s);
}

}  // namespace orbalt::app
