/*
 * Names a modem's line from the saved configuration or, failing that, from the modem's live
 * status, and reads that status afresh whenever it is asked about calls or text messages.
 */
#include "app/lines/modem_entry.h"

#include "base/utf8.h"

namespace orbalt::app {

const store::Modem* lineOf(const store::Config& cfg, std::string_view imei) {
  for (const auto& l : cfg.modems) {
    // Points into cfg, so it is good only while that object lives and its modem list stays
    // unchanged.
    if (l.imei == imei) return &l;
  }
  return nullptr;
}

std::string imeiTail(std::string_view imei) {
  return std::string(imei.size() > 4 ? imei.substr(imei.size() - 4) : imei);
}

std::string modemEntry::nameIn(const store::Config& cfg) const {
  if (const auto* l = lineOf(cfg, m->IMEI)) {
    if (auto name = base::TrimSpace(l->name); !name.empty()) return std::string(name);
  }
  const modem::Status st = m->GetStatus();
  std::string op(base::TrimSpace(st.Operator));
  if (op.empty()) op = "GSM";
  return op + "-" + imeiTail(m->IMEI);
}

std::string modemEntry::Name() const { return nameIn(store_->Get()); }

bool modemEntry::Usable() {
  const modem::Status st = m->GetStatus();
  return st.SIM == "READY" && st.Voice && !m->InCall();
}

bool modemEntry::SMSReady() { return m->GetStatus().SIM == "READY"; }

}  // namespace orbalt::app
