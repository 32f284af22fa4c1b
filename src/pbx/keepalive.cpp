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
    // A group of probes is sent and awaited by one task. Thousands of devices probed at once
    // would start as many threads in one burst, which keeps the media threads and the SIP
    // transport waiting for a processor for milliseconds: a group starts at a time, the groups
    // spread over the first half of the period.
    const std::size_t groups = (due.size() + kProbeGroup - 1) / kProbeGroup;
    const auto spacing = groups > 1 ? std::chrono::duration_cast<base::Clock::Duration>(kKeepAliveEvery / 2) /
                                          static_cast<std::int64_t>(groups)
                                    : base::Clock::Duration::zero();
    auto at = t;
    for (std::size_t first = 0; first < due.size(); first += kProbeGroup) {
      const auto from = due.begin() + static_cast<std::ptrdiff_t>(first);
      const auto to = due.begin() + static_cast<std::ptrdiff_t>(std::min(due.size(), first + kProbeGroup));
      if (first > 0) {
        at += spacing;
        if (!clock_.SleepUntil(at, stop)) {
          std::lock_guard g(mu_);
          for (auto it = from; it != due.end(); ++it) (*it)->pinging = false;
          return;
        }
      }
      std::vector<std::shared_ptr<binding>> group(from, to);
      if (!goTask([this, group](std::stop_token st) { probeGroup(group, st); })) {
        std::lock_guard g(mu_);
        for (const auto& b : group) b->pinging = false;
      }
    }
  }
}

void PBX::probeGroup(const std::vector<std::shared_ptr<binding>>& group, std::stop_token stop) {
  // The answers come in any order; each transaction reports its end by its place in the group.
  // The queue holds them all, so the report never waits.
  auto ended = std::make_shared<base::Chan<std::size_t>>(group.size(), clock_);
  std::vector<std::shared_ptr<sip::ClientTx>> txs;
  txs.reserve(group.size());
  for (std::size_t i = 0; i < group.size(); ++i) {
    txs.push_back(sendProbe(*group[i], [ended, i] { ended->TrySend(i); }));
  }
  std::vector<bool> done(group.size());
  for (std::size_t left = group.size(); left > 0; --left) {
    const auto i = ended->Recv(base::Chan<std::size_t>::kForever, stop);
    if (!i) break;
    done[*i] = true;
    probed(*group[*i], *txs[*i], stop);
  }
  // Cut short by the engine's close: what came is still counted.
  for (std::size_t i = 0; i < group.size(); ++i) {
    if (!done[i]) probed(*group[i], *txs[i], stop);
  }
}

std::shared_ptr<sip::ClientTx> PBX::sendProbe(const binding& b, std::function<void()> onEnd) {
  base::Addr addr;
  std::string contact;
  {
    std::lock_guard g(mu_);
    addr = b.reg.Addr;
    contact = b.reg.Contact;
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
  return tr_->Request(std::move(req), addr, std::move(onEnd));
}

void PBX::probed(binding& b, sip::ClientTx& tx, std::stop_token stop) {
  // The queue is closed once the transaction ended; before that, what came so far.
  std::optional<sip::Msg> last;
  while (auto r = tx.Responses().TryRecv()) last = std::move(r);
  const bool answered = last && last->Status >= 200 && last->Status != 408;

  const base::Time seen = now();
  bool was = false, is = false;
  std::string ua, ext;
  {
    std::lock_guard g(mu_);
    b.pinging = false;
    // A probe cut short by the engine's close says nothing about the device.
    if (stop.stop_requested() && !answered) return;
    was = b.reg.Unreachable();
    if (answered) {
      b.reg.LastSeen = seen;
      b.reg.Fails = 0;
    } else {
      ++b.reg.Fails;
    }
    is = b.reg.Unreachable();
    ua = b.reg.UserAgent;
    ext = b.reg.Ext;
  }
  if (is && !was) {
    logf("⚠ {} {} не отвечает ({}): звонки на него не идут, пока он не появится снова",
         IsOperatorApp(ua) ? "Программа оператора" : "Телефон", ext, tx.To.String());
  } else if (was && !is) {
    logf("✔ {} {} снова отвечает ({})", IsOperatorApp(ua) ? "Программа оператора" : "Телефон", ext,
         tx.To.String());
  }
}

}  // namespace orbalt::pbx
