// The campaign manager's place in the application: what it is given at start (the lines, the
// engine, the sounds, the logs) and the single SMS that the rest of the application sends.
#include "app/app.h"

namespace orbalt::app {

namespace {

// The call engine as the campaigns see it.
class engineDialer final : public campaign::Dialer {
 public:
  explicit engineDialer(std::shared_ptr<pbx::PBX> engine) : engine_(std::move(engine)) {}

  campaign::DialResult DialPlay(std::string_view lineID, std::string_view number, const campaign::PCM& sound,
                                int repeats, std::chrono::nanoseconds ringTime, std::string_view label,
                                std::stop_token stop) override {
    auto r = engine_->DialPlay(lineID, number, sound, repeats, ringTime, label, stop);
    return campaign::DialResult{std::move(r.Status), r.Listened, std::move(r.Err)};
  }
  bool LineBusy(std::string_view lineID) override { return engine_->LineBusy(lineID); }

 private:
  const std::shared_ptr<pbx::PBX> engine_;
};

// A modem of the pool as a sending line of the campaigns.
class smsLine final : public campaign::Modem {
 public:
  explicit smsLine(std::shared_ptr<modemEntry> e) : e_(std::move(e)) {}

  std::string ID() const override { return e_->ID(); }
  std::string Name() const override { return e_->Name(); }
  bool SMSReady() override { return e_->SMSReady(); }
  base::Result<std::vector<std::int64_t>> SendSMS(std::string_view number, std::string_view text,
                                                   bool report) override {
    auto sent = e_->SendSMS(number, text, report);
    if (sent.Err) return base::Fail(*sent.Err);
    return std::vector<std::int64_t>(sent.Refs.begin(), sent.Refs.end());
  }

 private:
  const std::shared_ptr<modemEntry> e_;
};

}  // namespace

campaign::Env App::campaignEnv() {
  campaign::Env env;
  env.Dir = store_->Path("campaigns");
  env.Config = [s = store_] { return s->Get(); };
  env.SMS = sms_;
  env.Modems = [this] { return campaignLines(); };
  env.Dialer = std::make_shared<engineDialer>(pbx_);
  env.Sound = [e = pbx_](std::string_view id) { return e->Sound(id); };
  env.Log = [this](std::string_view text) { logLine(text); };
  env.Clock = opts_.clock;
  env.Now = now_;
  return env;
}

// The pool's modems in the order of their control ports, then the SIP trunk lines.
std::vector<std::shared_ptr<campaign::Modem>> App::campaignLines() {
  std::vector<std::shared_ptr<campaign::Modem>> out;
  if (modems_) {
    for (auto& e : modems_->smsModems()) out.push_back(std::make_shared<smsLine>(std::move(e)));
  }
  for (auto& t : trunkModems()) out.push_back(std::move(t));
  return out;
}

base::Result<std::string> App::sendOne(std::string_view line, std::string_view number, std::string_view text,
                                       bool report, std::string_view author) {
  if (opts_.sendOne) return opts_.sendOne(line, number, text, report, author);
  // Before the manager exists there are no lines either: its own answers for that case.
  if (!camp_) {
    if (!line.empty()) return base::Fail("модем не найден");
    return base::Fail("нет свободного модема для SMS (проверьте SIM и лимиты)");
  }
  return camp_->SendOne(line, number, text, report, author);
}

}  // namespace orbalt::app
