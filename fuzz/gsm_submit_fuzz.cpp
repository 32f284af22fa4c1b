// Any number and any bytes as text either encode into at most ten parts or fail with one of the
// encoder's errors. Every part's hexadecimal holds exactly its TPDULen octets after the "00",
// and its user data, read back by the deliver decoder, gives the text in order: the parts of a
// long message join into what was sent, with each invalid byte as U+FFFD.

#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <vector>

#include "base/random.h"
#include "base/utf8.h"
#include "check.h"
#include "gsm/pdu.h"

namespace {

int Nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orbalt;
  FuzzedDataProvider in(data, size);
  const std::string number = in.ConsumeRandomLengthString(40);
  const bool report = in.ConsumeBool();
  const bool forceUCS2 = in.ConsumeBool();
  const auto reference = in.ConsumeIntegral<std::uint8_t>();
  const std::string text = in.ConsumeRemainingBytesAsString();

  const auto parts = gsm::EncodeSubmit(number, text, report, reference, forceUCS2);
  const auto [count, unicode] = gsm::Parts(text);
  if (!parts) {
    const std::string& e = parts.error().Message();
    FUZZ_CHECK(e == "пустой номер" || e.starts_with("неверный номер: ") ||
               (e.starts_with("текст слишком длинный (частей: ") && (forceUCS2 || count > 10)));
    return 0;
  }
  FUZZ_CHECK(!parts->empty() && parts->size() <= 10);
  if (!forceUCS2 || unicode) FUZZ_CHECK(static_cast<int>(parts->size()) == count);

  std::string want;  // the text as it must come back
  for (std::size_t i = 0; i < text.size();) {
    const auto r = base::DecodeRune(text, i);
    base::AppendRune(want, r.cp);
    i += r.size;
  }
  std::string joined;
  for (std::size_t n = 0; n < parts->size(); ++n) {
    const gsm::SubmitPart& p = (*parts)[n];
    FUZZ_CHECK(p.Hex.starts_with("00"));
    FUZZ_CHECK(p.Hex.size() == 2 + 2 * static_cast<std::size_t>(p.TPDULen));
    std::vector<std::uint8_t> tpdu;
    for (std::size_t i = 2; i < p.Hex.size(); i += 2) {
      const int hi = Nibble(p.Hex[i]), lo = Nibble(p.Hex[i + 1]);
      FUZZ_CHECK(hi >= 0 && lo >= 0);
      tpdu.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    FUZZ_CHECK((tpdu[0] & 0x03) == 0x01);
    FUZZ_CHECK(((tpdu[0] & 0x20) != 0) == report);
    // The same user data framed as a deliver: first octet with TP-UDHI kept, the destination
    // as the sender, PID and DCS, a time stamp, then TP-UDL and the user data.
    const std::size_t da = 2, daLen = 2 + (tpdu[da] + 1) / 2;
    FUZZ_CHECK(tpdu.size() >= da + daLen + 4);
    const std::size_t pid = da + daLen, udl = pid + 3;
    std::vector<std::uint8_t> deliver = {static_cast<std::uint8_t>(tpdu[0] & 0x40)};
    deliver.insert(deliver.end(), tpdu.begin() + da, tpdu.begin() + pid + 2);
    for (std::uint8_t o : {0x42, 0x50, 0x60, 0x70, 0x80, 0x90, 0x21}) deliver.push_back(o);
    deliver.insert(deliver.end(), tpdu.begin() + udl, tpdu.end());
    const auto m = gsm::Decode(base::Hex(deliver), false);
    FUZZ_CHECK(m.has_value());
    FUZZ_CHECK(m->Kind == gsm::KindDeliver);
    if (parts->size() == 1) {
      FUZZ_CHECK(m->Ref == -1 && m->Total == 1 && m->Seq == 1);
    } else {
      FUZZ_CHECK(m->Ref == reference);
      FUZZ_CHECK(m->Total == static_cast<int>(parts->size()));
      FUZZ_CHECK(m->Seq == static_cast<int>(n + 1));
    }
    joined += m->Text;
  }
  FUZZ_CHECK(joined == want);
  return 0;
}
