// Text messages on the modem: reading the SIM's storage and what the modem delivers directly,
// joining the parts of long messages, and sending part by part.
#include "modem/sms.h"

#include <fmt/format.h>

#include <chrono>

#include "gsm/pdu.h"
#include "modem/modem.h"
#include "modem/parse.h"

namespace orbalt::modem {

using namespace std::chrono_literals;

std::vector<StoredPDU> listedPDUs(const std::vector<std::string>& lines) {
  std::vector<StoredPDU> out;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    if (!lines[i].starts_with("+CMGL:")) continue;
    const auto f = fields(lines[i], "+CMGL:");
    out.push_back({f.empty() ? -1 : atoi(f[0], -1), lines[i + 1]});
    ++i;  // the PDU line is not looked at again
  }
  return out;
}

std::string readPDU(const std::vector<std::string>& lines) {
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i].starts_with("+CMGR:")) return lines[i + 1];
  }
  return {};
}

// The listing runs on a task of its own while the dispatch task reads what "+CMTI:" announces,
// and SIM setups can overlap: an index one of them holds is left to it, and so is one deleted
// since the listing was asked for (its copy in the listing is the message already handled),
// so that no message is read, and reported, twice.
void Modem::readAllStored() {
  std::uint64_t since;
  {
    std::lock_guard g(smMu_);
    since = deletions_;
  }
  Reply r = Cmd("AT+CMGL=4", 20s);
  if (!r.Ok()) return;
  std::vector<StoredPDU> mine;
  {
    std::lock_guard g(smMu_);
    for (auto& s : listedPDUs(r.Lines)) {
      if (s.Index >= 0) {
        const auto d = deletedAt_.find(s.Index);
        if (d != deletedAt_.end() && d->second > since) continue;
        if (!inHand_.insert(s.Index).second) continue;
      }
      mine.push_back(std::move(s));
    }
  }
  for (const auto& s : mine) handlePDU(s.PDU, s.Index);
}

void Modem::readStored(int index) {
  if (index < 0) return;
  {
    std::lock_guard g(smMu_);
    if (!inHand_.insert(index).second) return;
  }
  Reply r = Cmd(fmt::format("AT+CMGR={}", index), 10s);
  std::string pdu = r.Ok() ? readPDU(r.Lines) : std::string();
  if (pdu.empty()) {
    // Left on the SIM for the next listing.
    std::lock_guard g(smMu_);
    inHand_.erase(index);
    return;
  }
  handlePDU(pdu, index);
}

base::Time Modem::arrival() const {
  // The assembler only compares arrivals with each other, so the modem's own clock serves.
  return base::Time::FromUnix(0) +
         std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Now().time_since_epoch());
}

void Modem::handlePDU(const std::string& hex, int index) {
  auto msg = gsm::Decode(hex, true);
  if (!msg) msg = gsm::Decode(hex, false);
  if (index >= 0) {
    // Deleted also when it does not decode (its hex stays in the trace), and also when it is a
    // part still waiting for the others: those wait in memory.
    Cmd(fmt::format("AT+CMGD={}", index), 10s);
    std::lock_guard g(smMu_);
    inHand_.erase(index);
    deletedAt_[index] = ++deletions_;
  }
  if (!msg) {
    Event e;
    e.Type = EventBadSMS;
    e.Detail = "не удалось разобрать SMS: " + msg.error().Message();
    event(std::move(e));
    return;
  }
  if (msg->Kind == gsm::KindStatus) {
    Event e;
    e.Type = EventReport;
    e.Number = msg->From;
    e.MR = msg->MR;
    e.Status = msg->Status;
    e.Detail = gsm::StatusText(msg->Status);
    event(std::move(e));
    return;
  }
  if (msg->Kind != gsm::KindDeliver) return;
  std::vector<gsm::Message> whole;
  {
    const base::Time now = arrival();
    std::lock_guard g(smMu_);
    if (auto m = asm_.Add(*msg, now)) whole.push_back(std::move(*m));
    // Parts given up for age or number are delivered with gaps: their stored copies are gone.
    for (auto& m : asm_.Expire(now)) whole.push_back(std::move(m));
  }
  for (auto& m : whole) {
    Event e;
    e.Type = EventSMS;
    e.Number = std::move(m.From);
    e.Text = std::move(m.Text);
    e.Time = m.Time;
    event(std::move(e));
  }
}

Sent Modem::SendSMS(std::string_view number, std::string_view text, bool report) {
  std::uint8_t ref;
  {
    std::lock_guard g(mu_);
    ref = ++ref_;
  }
  Sent out;
  auto parts = gsm::EncodeSubmit(number, text, report, ref, false);
  if (!parts) {
    out.Err = parts.error();
    return out;
  }
  const std::size_t total = parts->size();
  for (std::size_t i = 0; i < total; ++i) {
    const gsm::SubmitPart& p = (*parts)[i];
    // Each part takes the command lock on its own: calls and queries may come between them.
    Reply r = at_->CmdPrompt(fmt::format("AT+CMGS={}", p.TPDULen), p.Hex, 90s);
    if (!r.Ok()) {
      out.Err = r.Err->Wrap(fmt::format("часть {} из {}", i + 1, total));
      return out;
    }
    const auto f = fields(firstWith(r.Lines, "+CMGS:"), "+CMGS:");
    out.Refs.push_back(f.empty() ? -1 : atoi(f[0], -1));
  }
  return out;
}

}  // namespace orbalt::modem
