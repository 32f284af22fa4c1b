// A PDU of any bytes, as a modem might hand it over, decodes with and without the service-centre
// prefix into a message of sound shape or one of the decoder's errors, never a crash or a read
// past the end. Inputs starting with "h" are given to the decoder as text as they are, so the
// hexadecimal reading is tried too; all other inputs are the PDU's octets.

#include <string>

#include "base/random.h"
#include "base/utf8.h"
#include "check.h"
#include "gsm/pdu.h"

namespace {

void Check(const orbalt::base::Result<orbalt::gsm::Message>& r, std::size_t octets) {
  using namespace orbalt::gsm;
  if (!r) {
    const std::string& e = r.error().Message();
    FUZZ_CHECK(e == "PDU слишком короткий" || e == "неверный заголовок UDH" ||
               e.starts_with("неверный hex: "));
    return;
  }
  const Message& m = *r;
  FUZZ_CHECK(orbalt::base::ValidUTF8(m.From));
  FUZZ_CHECK(orbalt::base::ValidUTF8(m.Text));
  // A UCS-2 octet pair gives at most three UTF-8 bytes; a septet at most three; 8-bit data two.
  FUZZ_CHECK(m.Text.size() <= 3 * octets);
  FUZZ_CHECK(m.Time.IsZero() || (m.Time.Month() >= 1 && m.Time.Month() <= 12));
  switch (m.Kind) {
    case KindOther:
      FUZZ_CHECK(m.From.empty() && m.Text.empty() && m.Time.IsZero());
      FUZZ_CHECK(m.Ref == 0 && m.Total == 0 && m.Seq == 0 && m.MR == 0 && m.Status == 0);
      break;
    case KindStatus:
      FUZZ_CHECK(m.Text.empty() && m.Ref == -1 && m.Total == 1 && m.Seq == 1);
      FUZZ_CHECK(m.MR >= 0 && m.MR <= 255);
      break;
    case KindDeliver:
      FUZZ_CHECK(m.Ref >= -1 && m.Ref <= 0xFFFF);
      FUZZ_CHECK(m.Total >= 0 && m.Total <= 255 && m.Seq >= 0 && m.Seq <= 255);
      FUZZ_CHECK(m.MR == 0 && m.Status == 0);
      break;
    default:
      FUZZ_CHECK(false);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = orbalt::fuzz::Text(data, size);
  std::string hex;
  if (in.starts_with("h")) {
    hex = in.substr(1);
  } else {
    hex = orbalt::base::Hex(in);
  }
  for (bool smsc : {true, false}) {
    const auto r = orbalt::gsm::Decode(hex, smsc);
    Check(r, size);
    if (!in.starts_with("h")) {
      // Upper- and lower-case hexadecimal read the same.
      std::string upper = hex;
      for (char& c : upper) {
        if (c >= 'a') c = static_cast<char>(c - 'a' + 'A');
      }
      const auto again = orbalt::gsm::Decode(upper, smsc);
      FUZZ_CHECK(again.has_value() == r.has_value());
      if (r) FUZZ_CHECK(again->Text == r->Text && again->From == r->From && again->Seq == r->Seq);
    }
  }
  return 0;
}
