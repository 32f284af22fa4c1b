// Text-message coding: the work for every message sent, every PDU a modem hands back and every
// keystroke of a writer who watches the part count.
#include <benchmark/benchmark.h>

#include <string>

#include "base/utf8.h"
#include "gsm/pdu.h"

namespace {

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

const std::string kGSM160 = Repeat("Your balance is 100.00 RUB. ", 6).substr(0, 160);
// Ten full UCS-2 parts.
const std::string kUCS2Long(orbalt::base::CutRunes(Repeat("Ваш баланс 100 рублей. ", 30), 670));

void BM_EncodeSubmitGSM160(benchmark::State& state) {
  for (auto _ : state) {
    auto parts = orbalt::gsm::EncodeSubmit("+79161234567", kGSM160, true, 7, false);
    if (!parts || parts->size() != 1) state.SkipWithError("not one part");
    benchmark::DoNotOptimize(parts);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeSubmitGSM160);

void BM_EncodeSubmitUCS2TenParts(benchmark::State& state) {
  for (auto _ : state) {
    auto parts = orbalt::gsm::EncodeSubmit("+79161234567", kUCS2Long, true, 7, false);
    if (!parts || parts->size() != 10) state.SkipWithError("not ten parts");
    benchmark::DoNotOptimize(parts);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeSubmitUCS2TenParts);

// A 160-character deliver as a modem hands it over, service centre first.
std::string Deliver(std::string_view text, bool ucs2) {
  auto parts = orbalt::gsm::EncodeSubmit("+79161234567", text, false, 7, ucs2);
  const std::string& submit = parts->front().Hex;
  // Submit "00 11 00 DA PID DCS VP UDL UD" becomes deliver "07... 04 OA PID DCS SCTS UDL UD".
  const std::size_t da = 6, daEnd = da + 4 + 12;  // +79161234567: length, type, six octets
  return "07919761989901F0" "04" + submit.substr(da, daEnd - da) + submit.substr(daEnd, 4) +
         "42506070809021" + submit.substr(daEnd + 6);
}

void BM_DecodeDeliverGSM160(benchmark::State& state) {
  const std::string pdu = Deliver(kGSM160, false);
  for (auto _ : state) {
    auto m = orbalt::gsm::Decode(pdu, true);
    if (!m || m->Text != kGSM160) state.SkipWithError("wrong text");
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeDeliverGSM160);

void BM_DecodeDeliverUCS2(benchmark::State& state) {
  const std::string text(orbalt::base::CutRunes(kUCS2Long, 70));
  const std::string pdu = Deliver(text, true);
  for (auto _ : state) {
    auto m = orbalt::gsm::Decode(pdu, true);
    if (!m || m->Text != text) state.SkipWithError("wrong text");
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeDeliverUCS2);

void BM_Parts1530(benchmark::State& state) {
  const std::string text = Repeat("Your balance is 100.00 RUB. ", 60).substr(0, 1530);
  for (auto _ : state) {
    auto [parts, unicode] = orbalt::gsm::Parts(text);
    if (parts != 10 || unicode) state.SkipWithError("not ten parts");
    benchmark::DoNotOptimize(parts);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Parts1530);

}  // namespace
