// The channels of a trunk as outside lines. Calls over them are not carried yet: a channel is
// never busy, and dialling or answering it is refused.
#include "pbx/trunk.h"

namespace orbalt::pbx {

namespace {

constexpr std::string_view kNoCalls = "звонки через SIP-транк пока не поддерживаются";

}  // namespace

base::Result<> trunkChannel::Answer() { return base::Fail(std::string(kNoCalls)); }

base::Result<> trunkChannel::Dial(std::string_view) { return base::Fail(std::string(kNoCalls)); }

base::Result<> trunkChannel::DialFrom(std::string_view, std::string_view) { return base::Fail(std::string(kNoCalls)); }

void trunkChannel::claimRefused() {}

base::Result<> trunkChannel::Hangup() { return {}; }

std::string trunkChannel::ID() const { return t_.id; }

std::string trunkChannel::Name() const { return t_.title(); }

base::Result<base::Fd> trunkChannel::OpenVoicePort() { return base::Fail("SIP-транк: голос идёт по RTP"); }

base::Result<> trunkChannel::SendDTMF(char) { return base::Fail("нет разговора"); }

base::Result<> trunkChannel::StartVoiceStream() { return {}; }

bool trunkChannel::Usable() { return !busy() && t_.usable(); }

bool trunkChannel::busy() { return false; }

bool trunkChannel::accepts(std::string_view number, std::string_view ext) {
  return t_.cfg.ApplyDialRules(number, ext).has_value();
}

}  // namespace orbalt::pbx
