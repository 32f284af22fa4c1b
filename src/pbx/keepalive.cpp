// The keep-alive probe of registered devices: an OPTIONS to every live binding every 20 s keeps
// NAT mappings open and tells which devices stopped answering, so that calls skip them.
#include <unordered_map>

#include "pbx/pbx.h"

namespace orbalt::pbx {

void PBX::natKeepLoop(std::stop_token stop, TimePoint first) {
  // Each round takes the bindings due at its start and spreads their probes evenly over the
  // period, so that thousands of devices get a steady trickle of OPTIONS rather than a burst.
  // Nothing waits per probe: a transaction's end hands its number to this loop, which reads the
  // answer between two sends.
  struct flying {
    std::shared_ptr<binding> b;
    std::shared_ptr<sip::ClientTx> tx;
  };
  auto ended = std::make_shared<base::Chan<std::uint64_t>>(kProbesInFlight, clock_);
  std::unordered_map<std::uint64_t, flying> inFlight;
  std::uint64_t seq = 0;

  std::vector<std::shared_ptr<binding>> round;
  std::size_t sent = 0;
  TimePoint roundAt = first;
  TimePoint nextRound = first;
  const auto slotAt = [&](std::size_t i) {
    const auto offset = std::chrono::milliseconds(kKeepAliveEvery) * static_cast<std::int64_t>(i) /
                        static_cast<std::int64_t>(round.size());
    return roundAt + std::chrono::duration_cast<base::Clock::Duration>(offset / kProbeStep * kProbeStep);
  };
  const auto unmark = [&](std::size_t from) {
    std::lock_guard g(mu_);
    for (std::size_t i = from; i < round.size(); ++i) round[i]->pinging = false;
  };

  const auto readEnded = [&](std::optional<std::uint64_t> id) {
    for (; id; id = ended->TryRecv()) {
      auto it = inFlight.find(*id);
      if (it == inFlight.end()) continue;
      const flying f = std::move(it->second);
      inFlight.erase(it);
      probed(*f.b, *f.tx, stop);
    }
  };

  while (!stop.stop_requested()) {
    const TimePoint wake = sent < round.size() ? std::min(slotAt(sent), nextRound) : nextRound;
    if (sent < round.size() && wake - clock_.Now() <= kProbeStep) {
      // Probes leave every step or so (a round of thousands): the loop wakes for the next one
      // anyway and reads the answers that came meanwhile then, rather than be woken by each.
      if (!clock_.SleepUntil(wake, stop)) break;
      readEnded(ended->TryRecv());
    } else if (auto id = ended->Recv(wake, stop)) {
      readEnded(id);
      continue;
    }
    if (stop.stop_requested()) break;
    const auto t = clock_.Now();
    if (t >= nextRound) {
      // A round not finished by now (the loop was held up) gives way: its devices are due again
      // in the new one. A late wake-up skips the rounds it missed.
      unmark(sent);
      roundAt = nextRound;
      while (nextRound <= t) {
        roundAt = nextRound;
        nextRound += kKeepAliveEvery;
      }
      round.clear();
      sent = 0;
      std::lock_guard g(mu_);
      for (const auto& [ext, list] : regs_) {
        for (const auto& b : list) {
          if (t < b->expires + kGrace && !b->reg.Addr.Empty() && !b->pinging) {
            b->pinging = true;
            round.push_back(b);
          }
        }
      }
    }
    for (; sent < round.size() && slotAt(sent) <= t; ++sent) {
      const std::uint64_t id = ++seq;
      auto tx = sendProbe(*round[sent], [ended, id] { ended->TrySend(id); });
      inFlight.emplace(id, flying{round[sent], std::move(tx)});
    }
  }
  // Cut short by the engine's close: what came is still counted.
  unmark(sent);
  for (auto& [id, f] : inFlight) probed(*f.b, *f.tx, stop);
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
  req.Headers.reserve(9);  // the nine below, without growing the list four times per probe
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
