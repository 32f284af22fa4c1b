#include "app/app.h"

#include "app/datakey.h"

#include "base/files.h"
#include "i18n/i18n.h"
#include "vault/key.h"
#include "vault/keyfile.h"

namespace orbalt::app {

App::App(std::filesystem::path dir, std::string version, bool serviceMode, Options opts)
    : Version(std::move(version)),
      dir_(std::move(dir)),
      serviceMode_(serviceMode),
      started_(opts.now ? opts.now() : base::Time::Now()),
      now_(opts.now ? opts.now : std::function<base::Time()>(&base::Time::Now)),
      opts_(std::move(opts)),
      quit_(opts_.clock != nullptr ? *opts_.clock : base::SystemClock()),
      sessions_(opts_.clock != nullptr ? *opts_.clock : base::SystemClock()),
      chatTimer_(opts_.clock != nullptr ? *opts_.clock : base::SystemClock()),
      alerts_(alertEnv()),
      uploads_(now_) {}

App::~App() { Close(); }

namespace {

// The guard asks for its settings on every request: the section is copied again only when the
// configuration has changed, and the guard keeps its parsed lists while it gets the same copy.
ipguard::Guard::Settings securitySettings(std::shared_ptr<store::Store> s) {
  struct Cache {
    std::mutex mu;
    std::uint64_t generation = 0;
    std::shared_ptr<const store::Security> security;
  };
  auto cache = std::make_shared<Cache>();
  return [s = std::move(s), cache] {
    std::lock_guard g(cache->mu);
    // The generation first: a change saved between the two reads is caught by the next call.
    const std::uint64_t gen = s->Generation();
    if (!cache->security || cache->generation != gen) {
      cache->security = std::make_shared<const store::Security>(s->Get().security);
      cache->generation = gen;
    }
    return cache->security;
  };
}

}  // namespace

base::Result<std::shared_ptr<App>> newApp(const std::filesystem::path& dir, std::string version,
                                          bool serviceMode, Options opts) {
  // 1. The object, its quit signal, its start time and the alert book.
  std::shared_ptr<App> a(new App(dir, std::move(version), serviceMode, std::move(opts)));
  if (!a->opts_.backup) a->opts_.backup = [raw = a.get()] { return raw->Backup(); };
  if (!a->opts_.backupDoneToday) {
    a->opts_.backupDoneToday = [raw = a.get()](const store::Config& c) { return raw->backupDoneToday(c); };
  }

  // 2. The logs folder; without it the logs go to memory and the hub only.
  (void)base::MakeDirs(a->logPath(""));

  // 3. A staged restore moved into place and still-plain data files encrypted, before anything
  //    opens them; the messages wait here for the event log.
  std::vector<std::string> held;
  auto encrypted = encryptData(dir, [&held](std::string_view text) { held.emplace_back(text); });
  if (!encrypted) return base::Fail(encrypted.error());
  BackgroundPass pass = std::move(*encrypted);

  // 4. The event log and the debug log.
  a->openEventLog();
  a->openDebugLog();

  // 5. The configuration store: its failure is the start's, unchanged.
  auto opened = store::Store::Open(dir);
  if (!opened) return base::Fail(opened.error());
  a->store_ = opened->store;
  const store::Config cfg = a->store_->Get();

  // 6. The server language.
  i18n::SetLang(i18n::Norm(cfg.language));

  // 7. The first lines.
  a->Logf("Запуск Orbalt {}, данные: {}", a->Version, dir.string());
  if (opened->created) a->Logf("Создана новая база настроек");
  for (const auto& text : held) a->logLine(text);

  // 8. The data key's state.
  if (vault::Enabled()) {
    vault::SetUIPort(dir, static_cast<int>(cfg.network.ui_port));
    a->syncRecovery();
    if (!vault::SystemProtected()) {
      a->Raise("vault:plain", "warn", "Ключ шифрования не защищён секретом компьютера",
               "Секрет этого компьютера недоступен: ключ хранится без защиты", "",
               {"Данные зашифрованы, но файл ключа key.dat в папке данных хранится без защиты: не "
                "копируйте его вместе с данными.",
                "Сообщите об этом в службу поддержки Calmora по телефону, указанному в вашем договоре."});
    }
  }
  // 9. Backups switched on without a password cannot be made.
  if (vault::Enabled() && cfg.backup.enabled && !cfg.backup_key) a->raiseBackupPassword();

  // 10. The IP guard with its saved bans.
  a->ipg_ = ipguard::Guard::New(a->store_->Path("bans.json"), securitySettings(a->store_),
                                [raw = a.get()](std::string_view text) { raw->logLine(text); });

  // 11. The contacts, the tickets, the chats and the sticky notes.
  auto contacts = store::OpenContacts(a->store_->Path("contacts.json"), store::CountryOf(a->store_));
  if (!contacts) return base::Fail(contacts.error().Wrap("клиенты"));
  a->contacts_ = std::move(*contacts);
  auto tickets = store::OpenTickets(a->store_->Path("tickets.json"), a->now_);
  if (!tickets) return base::Fail(tickets.error().Wrap("заявки"));
  a->tickets_ = std::move(*tickets);
  auto chats = store::OpenChats(dir, a->now_);
  if (!chats) return base::Fail(chats.error().Wrap("чат"));
  a->chats_ = std::move(*chats);
  a->stickies_ = store::OpenStickies(dir);

  // 12. The call log and the SMS log.
  a->cdr_ = std::make_unique<store::CDRLog>(a->store_->Path("cdr"));
  a->sms_ = store::NewSMSLog(
      a->store_->Path("sms"), [raw = a.get()](const std::string& text) { raw->logLine(text); }, a->opts_.clock);
  a->counts_ = std::make_unique<snapshotCounts>(a->cdr_->Dir(), a->sms_->Dir());

  // 13. The modem pool, its event queue and the book of refused PINs.
  a->modems_ = std::make_unique<Modems>(*a, a->opts_.modems);

  // 14. The call engine.
  pbx::Options engineOpts = a->opts_.engine;
  if (engineOpts.clock == nullptr) engineOpts.clock = a->opts_.clock;
  auto engine = pbx::New(a->store_->Get(), a->engineHooks(), std::move(engineOpts));
  if (!engine) return base::Fail(engine.error());
  a->pbx_ = std::move(*engine);
  a->engineUp_.store(true);

  // 15. The campaign manager: running campaigns resume. Final delivery reports reach it from
  //     the pool's event handling.
  a->camp_ = campaign::NewManager(a->campaignEnv());
  a->modems_->setDelivered([raw = a.get()](const std::string& id, bool delivered) {
    raw->camp_->Delivered(id, delivered);
  });
  // 16. The background tasks: the modem loop and the first scan with a forced balance pass, the
  //     CRM loop, housekeeping, then the background encryption pass.
  a->modems_->Start();
  a->tasks_.Go([raw = a.get()](std::stop_token stop) { raw->crmLoop(stop); });
  a->tasks_.Go([raw = a.get()](std::stop_token stop) { raw->housekeeping(stop); });
  a->tasks_.Go([raw = a.get(), pass = std::move(pass)](std::stop_token stop) {
    pass([raw](std::string_view text) { raw->logLine(text); }, stop);
  });

  // 17. The background core's handover token.
  if (serviceMode) a->initService();
  return a;
}

pbx::Hooks App::engineHooks() {
  pbx::Hooks h;
  // The engine runs until Close, which the destructor also runs: its hooks may use the object
  // without holding it.
  h.Log = [this](std::string_view text) { logLine(text); };
  h.SIPLog = [this](std::string_view dir, const base::Addr& peer, std::string_view msg) {
    while (!msg.empty() && (msg.back() == '\r' || msg.back() == '\n')) msg.remove_suffix(1);
    fmt::basic_memory_buffer<char, 64> head;
    fmt::format_to(std::back_inserter(head), "{} {}\n", dir, peer.String());
    logRawAt("sip", msg, now(), std::string_view(head.data(), head.size()));
  };
  h.CDR = [this](const store::CDR& record) {
    (void)cdr_->Add(record);
    notify("cdr", record);
    tasks_.Go([this, record](std::stop_token) { afterCall(record); });
  };
  h.Popup = [this](std::string_view ext, std::string_view number, std::string_view name, std::string_view line) {
    notify("popup", base::Map<std::string>{{"ext", std::string(ext)},
                                           {"number", std::string(number)},
                                           {"name", std::string(name)},
                                           {"line", std::string(line)}});
  };
  h.DataDir = dir_;
  h.Lookup = [this](std::string_view number) {
    auto c = contacts_->Lookup(number);
    return c ? c->name : std::string();
  };
  h.Guard = ipg_;
  h.TrunkChanged = [this] {
    // A trunk starting inside the engine's construction: the cards come once it is in place.
    if (!engineUp_.load()) return;
    trunksChanged();
    if (modems_) modems_->publishCards();
  };
  h.Caller = [this](std::string_view number) { return crmCaller(number); };
  return h;
}

void App::Shutdown(bool restart) {
  std::call_once(quitOnce_, [&] {
    restart_.store(restart);
    tasks_.RequestStop();
    quit_.Fire();
  });
}

void App::Close() {
  std::call_once(closeOnce_, [&] {
    // 1. The administrator's desk phone: its agent unregisters while the exchange still runs.
    if (auto eng = deskEngine()) eng->Close();
    // 2. The HTTP server, its connections and streams.
    std::unique_ptr<http::Server> srv;
    {
      std::lock_guard g(srvMu_);
      srv = std::move(srv_);
    }
    if (srv) srv->Close();
    // The campaign manager: its workers finish the message in hand and the campaigns are saved,
    // so nothing is sent twice after the next start. Then the operator registry. Both go before
    // the engine, else each softphone's un-registration waits out the transport.
    if (camp_) camp_->Close();
    closeOps();
    // 3. The engine: every call ends with "АТС остановлена".
    if (pbx_) pbx_->Close();
    // 4. The modem pool's tasks and the modems, in the order of their control ports.
    if (modems_) modems_->Close();
    // Every task the application started, the work after the engine's last calls included.
    tasks_.Close();
    // 5. and 6.
    Logf("Orbalt остановлен");
    std::lock_guard g(logMu_);
    if (logF_) (void)logF_->Close();
    if (dbgF_) (void)dbgF_->Close();
    logF_.reset();
    dbgF_.reset();
  });
}

void App::setBalloon(Balloon fn) {
  auto p = fn ? std::make_shared<const Balloon>(std::move(fn)) : nullptr;
  std::lock_guard g(balloonMu_);
  balloon_ = std::move(p);
}

void App::showBalloon(std::string_view title, std::string_view text, bool error) {
  std::shared_ptr<const Balloon> fn;
  {
    std::lock_guard g(balloonMu_);
    fn = balloon_;
  }
  if (fn) (*fn)(i18n::T(title), i18n::T(text), error);
}

base::Result<store::Config> App::applyConfig(const store::Change& change) {
  auto cfg = store_->Update(change);
  if (!cfg) return cfg;
  pbx_->Reload(*cfg);
  syncOperators(*cfg);
  return cfg;
}

}  // namespace orbalt::app
