// One connected GSM modem as the exchange uses it: an outside line of the call engine and a
// sending line of the campaigns. The pool makes one per opened modem and hands the same object
// to the engine and with every line event, since the engine keys its claims by this pointer.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/files.h"
#include "base/time.h"
#include "modem/modem.h"
#include "pbx/line.h"
#include "store/config.h"
#include "store/store.h"

namespace orbalt::app {

class modemEntry : public pbx::Line {
 public:
  modemEntry(std::shared_ptr<store::Store> store, std::shared_ptr<modem::Modem> m, base::Time opened)
      : m(std::move(m)), opened(opened), store_(std::move(store)) {}

  // ---- The call engine's line.
  base::Result<> Answer() override { return m->Answer(); }
  base::Result<> Dial(std::string_view number) override { return m->Dial(number); }
  base::Result<> Hangup() override { return m->Hangup(); }
  std::string ID() const override { return m->IMEI; }
  // The configured name, else the operator's (or "GSM") with the end of the IMEI.
  std::string Name() const override;
  // The voice port goes to the caller, who alone reads, writes and closes it.
  base::Result<base::Fd> OpenVoicePort() override { return m->OpenVoicePort(); }
  base::Result<> SendDTMF(char key) override { return m->SendDTMF(key); }
  base::Result<> StartVoiceStream() override { return m->StartVoiceStream(); }
  // The SIM is ready, the modem carries voice and no call is on it, as of now.
  bool Usable() override;

  // ---- The campaigns' sending line.
  bool SMSReady();
  modem::Sent SendSMS(std::string_view number, std::string_view text, bool report) {
    return m->SendSMS(number, text, report);
  }

  // Name as a given configuration has it, for callers that read the configuration once.
  std::string nameIn(const store::Config& cfg) const;

  // Owned by the pool; a modem opened again gets a new entry.
  const std::shared_ptr<modem::Modem> m;
  const base::Time opened;
  // Under the pool's mutex: the last balance answer, and when it was last asked for.
  std::string balance;
  base::Time balanceAt;

 private:
  const std::shared_ptr<store::Store> store_;
};

// The line configuration of an IMEI (the first one), or null.
const store::Modem* lineOf(const store::Config& cfg, std::string_view imei);
// The last four characters of an IMEI, or the whole of a shorter one.
std::string imeiTail(std::string_view imei);

}  // namespace orbalt::app
