// The keep-alive probe of registered devices: an OPTIONS to every live binding every 20 s keeps
// NAT mappings open and tells which devices stopped answering, so that calls skip them.
#include "pbx/pbx.h"

namespace orbalt::pbx {

void PBX::natKeepLoop(std::stop_token stop, TimePoint first) {
  auto next = first;
  while (clock_.SleepUntil(next, stop)) {
    // A late wake-up skips the ticks it missed instead of probing several times in a row.
    const auto t = clock_.Now();
    while (next <= t) next += kKeepAliveEvery;

    std::vector<std::shared_ptr<binding>> due;
    {
      std::lock_guard g(mu_);
      for (const auto& [ext, list] : regs_) {
        for (const auto& b : list) {
          if (t < b->expires + kGrace && !b->reg.Addr.Empty() && !b->pinging) {
            b->pinging = true;
            due.push_back(b);
          }
        }
      }
    }
    // Each probe is a task of its own. Thousands of devices probed at once would start as many
    // threads in one burst, which keeps the media threads and the SIP transport waiting for a
    // processor for milliseconds: a group starts at a time, the groups spread over the first
    // half of the period.
    const std::size_t groups = (due.size() + kProbeGroup - 1) / kProbeGroup;
    const auto spacing = groups > 1 ? std::chrono::duration_cast<base::Clock::Duration>(kKeepAliveEvery / 2) /
                                          static_cast<std::int64_t>(groups)
                                    : base::Clock::Duration::zero();
    auto at = t;
    for (std::size_t i = 0; i < due.size(); ++i) {
      if (i > 0 && i % kProbeGroup == 0) {
        at += spacing;
        if (!clock_.SleepUntil(at, stop)) {
          std::lock_guard g(mu_);
          for (std::size_t k = i; k < due.size(); ++k) due[k]->pinging = false;
          return;
        }
      }
      const auto& b = due[i];
      if (!goTask([this, b](std::stop_token st) { keepAlive(b, st); })) {
        std::lock_guard g(mu_);
        b->pinging = false;
      }
    }
  }
}

void PBX::keepAlive(const std::shared_ptr<binding>& b, std::stop_token stop) {
  base::Addr addr;
  std::string contact, ua, ext;
  {
    std::lock_guard g(mu_);
    addr = b->reg.Addr;
    contact = b->reg.Contact;
    ua = b->reg.UserAgent;
    ext = b->reg.Ext;
  }
  const std::string ip = ourIP(addr);
  const int port = SIPPort();
  sip::Msg req;
  req.Request = true;
  req.Method = "OPTIONS";
  req.SetURI(contact);
  req.Add("Via", viaFor(addr));
  req.Add("Max-Forwards", "70");
  req.Add("From", fmt::format("<sip:Orbalt@{}:{}>;tag={}", ip, port, sip::NewTag()));
  req.Add("To", "<" + contact + ">");
  req.Add("Call-ID", sip::RandHex(12) + "@Orbalt");
  req.Add("CSeq", "1 OPTIONS");
  req.Add("Contact", fmt::format("<sip:Orbalt@{}:{}>", ip, port));
  req.Add("User-Agent", kUserAgent);
  req.Add("Content-Length", "0");

  auto tx = tr_->Request(std::move(req), addr);
  std::optional<sip::Msg> last;
  while (auto r = tx->Responses().Recv(base::Chan<sip::Msg>::kForever, stop)) last = std::move(r);
  const bool answered = last && last->Status >= 200 && last->Status != 408;

  const base::Time seen = now();
  bool was = false, is = false;
  {
    std::lock_guard g(mu_);
    b->pinging = false;
    // A probe cut short by the engine's close says nothing about the device.
    if (stop.stop_requested() && !answered) return;
    was = b->reg.Unreachable();
    if (answered) {
      b->reg.LastSeen = seen;
      b->reg.Fails = 0;
    } else {
      ++b->reg.Fails;
    }
    is = b->reg.Unreachable();
  }
  if (is && !was) {
    logf("⚠ {} {} не отвечает ({}): звонки на него не идут, пока он не появится снова",
         IsOperatorApp(ua) ? "Программа оператора" : "Телефон", ext, addr.String());
  } else if (was && !is) {
    logf("✔ {} {} снова отвечает ({})", IsOperatorApp(ua) ? "Программа оператора" : "Телефон", ext,
         addr.String());
  }
}

}  // namespace orbalt::pbx
