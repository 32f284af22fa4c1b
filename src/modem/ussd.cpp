// USSD requests on the modem, and the results the network sends when nobody asked.
#include <algorithm>
#include <chrono>

#include "base/utf8.h"
#include "gsm/ussd.h"
#include "modem/modem.h"
#include "modem/parse.h"
#include "modem/sms.h"

namespace orbalt::modem {

using namespace std::chrono_literals;

namespace {

constexpr auto kCancel = 3s;

bool validCode(std::string_view code) {
  return !code.empty() && std::ranges::all_of(code, [](char c) {
    return (c >= '0' && c <= '9') || c == '*' || c == '#' || c == '+';
  });
}

}  // namespace

CUSD parseCUSD(std::string_view line) {
  const auto f = fields(line, "+CUSD:");
  if (f.empty()) return {};
  CUSD out;
  out.Code = atoi(f[0], -1);
  out.Scheme = f.size() >= 3 ? atoi(f[2], 15) : 15;
  if (f.size() >= 2) out.Text = gsm::DecodeUSSD(f[1], out.Scheme);
  return out;
}

// The code goes inside double quotes of the command: only what a USSD code is made of may
// reach it, else a quote or a letter would change the command.
USSDReply Modem::USSD(std::string_view code, base::Clock::Duration timeout) {
  const std::string c(trimSpace(code));
  if (!validCode(c)) return {{}, base::Error("неверный USSD-код: " + base::Quote(code))};

  std::lock_guard request(ussdMu_);
  while (ussdCh_.TryRecv()) {
  }
  const auto send = [&](const std::string& arg) { return Cmd("AT+CUSD=1,\"" + arg + "\",15", 10s); };
  Reply r = send(gsm::EncodeUSSD(c));
  if (!r.Ok()) r = send(c);
  if (!r.Ok()) return {{}, *r.Err};

  std::string line = firstWith(r.Lines, "+CUSD:");
  if (line.empty()) {
    auto u = ussdCh_.Recv(clock_.Now() + timeout, tasks_.Token());
    if (!u) {
      if (at_->Done().Fired()) return {{}, ErrSessionClosed};
      Cmd("AT+CUSD=2", kCancel);
      return {{}, ErrTimeout};
    }
    line = std::move(u->Line);
  }
  CUSD res = parseCUSD(line);
  // The network waits for a further answer that will not come: the dialogue is closed.
  if (res.Code == 1) Cmd("AT+CUSD=2", kCancel);
  if (res.Code == 4) return {std::move(res.Text), base::Error("USSD не поддерживается сетью")};
  if (res.Code == 5) return {std::move(res.Text), base::Error("USSD: таймаут сети")};
  return {std::move(res.Text), std::nullopt};
}

// Held for the next request whether or not one waits; only when four are already unread does a
// result become an event of its own.
void Modem::unsolicitedUSSD(const URC& u) {
  if (ussdCh_.TrySend(u)) return;
  CUSD res = parseCUSD(u.Line);
  if (res.Text.empty() && res.Code == 2) return;
  Event e;
  e.Type = EventUSSD;
  e.Text = std::move(res.Text);
  event(std::move(e));
}

}  // namespace orbalt::modem
