/*
 * Checks Parts, EncodeSubmit, Decode and StatusText against literal hexadecimal and exact
 * messages, so a shift in bit packing, field order or a limit shows up as a changed digit. The
 * Submit tests go from text to PDU and read lengths back through UDLs. The Decode tests go the
 * other way, many of them on PDUs that Deliver assembles around the shared kOA and kSCTS. Nothing
 * is round-tripped: EncodeSubmit yields SMS-SUBMIT, which Decode reports as KindOther with its
 * fields left at their defaults. In the tables an empty expected field often selects the branch,
 * such as refusal or success.
 */
#include "gsm/pdu.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gsm/alphabet.h"
#include "gsm/detail.h"

namespace orbalt::gsm {
namespace {

// `n` counts copies, not bytes: 70 copies of "Ж" are 140 bytes of UTF-8 but 70 UTF-16 units, and
// the part limits depend on the units. Zero or a negative `n` gives an empty string.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The TP-UDL of each encoded part (the octet before the user data, found by walking the PDU).
std::vector<int> UDLs(const std::vector<SubmitPart>& parts) {
  std::vector<int> out;
  for (const auto& p : parts) {
    // The leading "00" stands outside the TPDU, so it is dropped to make index 0 the first octet
    // and index 2 the address length.
    const auto tpdu = detail::fromHex(std::string_view(p.Hex).substr(2)).value();
    // The address length counts digits, two to an octet, and the + 1 makes room for the filler of
    // an odd count. For "+12345" the length is 5, the digits take 3 octets, `addr` is 7 and the
    // TP-UDL is at index 10.
    const std::size_t addr = 2 + 2 + (tpdu[2] + 1) / 2;  // first octet, MR, length, type, digits
    out.push_back(tpdu[addr + 3]);                       // after PID, DCS and VP
  }
  return out;
}

// The first octet shows the flags adding up: 11 is a plain submit with a relative validity period,
// 31 adds the report request (20) and 71 the user data header (40). The long text is 153 + 8 = 161
// septets, one over a single message. Its parts have TP-UDL A0 (7 + 153) and 0F (7 + 8), because
// the six header octets and the fill bit take the room of seven septets. The first TPDU is 11
// octets of fields and 140 of user data, hence 151.
TEST(Submit, WorkedVectors) {
  struct Case {
    std::string number, text;
    bool report;
    std::vector<std::string> hex;
    std::vector<int> len;
  } cases[] = {
      {"+12345", "abc", false, {"00110005912143F50000AA0361F118"}, {14}},
      {"+12345", "Ж", true, {"00310005912143F50008AA020416"}, {13}},
      {"+12345", "", false, {"00110005912143F50000AA00"}, {11}},
      // Report and header flags together; one fill bit before each part's text.
      {"+12345", Repeat("a", 153) + "bcdefghi", true,
       {"00710005912143F50000AAA00500037B0201C2E170381C" + Repeat("0E87C3E170381C", 18) +
            "0E87C3",
        "00710005912143F50000AA0F0500037B0202C46372D97C46A701"},
       {151, 25}},
  };
  for (const auto& c : cases) {
    // Only the first ten bytes label the case, which keeps the long text out of the failure
    // output.
    SCOPED_TRACE(c.text.substr(0, 10));
    auto parts = EncodeSubmit(c.number, c.text, c.report, 0x7B, false);
    ASSERT_TRUE(parts) << parts.error().Message();
    ASSERT_EQ(parts->size(), c.hex.size());
    for (std::size_t i = 0; i < c.hex.size(); ++i) {
      EXPECT_EQ((*parts)[i].Hex, c.hex[i]);
      EXPECT_EQ((*parts)[i].TPDULen, c.len[i]);
      // TPDULen leaves out the "00", so the string is two digits longer than twice that number.
      EXPECT_EQ((*parts)[i].Hex.size(), 2 + 2 * static_cast<std::size_t>(c.len[i]));
    }
  }
}

// A lone part holds 160 septets or 70 UTF-16 units; in a longer message each part holds 153 or 67,
// as the header takes the rest. The expected TP-UDL counts septets for GSM 7-bit (header 7) but
// octets for UCS-2 (header 6), so 71 Cyrillic letters give 6 + 134 and 6 + 8.
TEST(Submit, PartCounts) {
  // The euro sign is an escape and a second septet, which would fall on septets 153 and 154. It
  // moves whole to the second part, leaving 152 in the first and 2 + 20 in the second.
  const std::string euroAt153 = Repeat("a", 152) + "€" + Repeat("b", 20);
  // The emoji's two surrogates would be units 67 and 68, on either side of the boundary. Both go
  // to the second part: 66 units (132 octets), then 12 units (24 octets).
  const std::string pairAt67 = Repeat("Ж", 66) + "😀" + Repeat("Ж", 10);
  struct Case {
    const char* what;
    std::string text;
    int parts;
    bool unicode;
    std::vector<int> udls;  // of EncodeSubmit's parts; empty when it refuses
  } cases[] = {
      {"empty", "", 1, false, {0}},
      {"160 septets", Repeat("a", 160), 1, false, {160}},
      {"161 septets", Repeat("a", 161), 2, false, {7 + 153, 7 + 8}},
      {"extension characters count twice", Repeat("€", 80), 1, false, {160}},
      {"escape kept with its character", euroAt153, 2, false, {7 + 152, 7 + 22}},
      {"70 Cyrillic", Repeat("Ж", 70), 1, true, {140}},
      {"71 Cyrillic", Repeat("Ж", 71), 2, true, {6 + 134, 6 + 8}},
      {"surrogate pair at unit 67", pairAt67, 2, true, {6 + 132, 6 + 24}},
      {"one letter outside the alphabet", "abc" + Repeat("a", 60) + "ы", 1, true, {128}},
      {"invalid byte", "ab\xFF", 1, true, {6}},
      {"1530 septets", Repeat("a", 1530), 10, false, {160, 160, 160, 160, 160, 160, 160, 160, 160, 160}},
      {"670 units", Repeat("Ж", 670), 10, true, {140, 140, 140, 140, 140, 140, 140, 140, 140, 140}},
      {"1531 septets", Repeat("a", 1531), 11, false, {}},
      {"671 units", Repeat("Ж", 671), 11, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Parts has no upper limit, so it still answers 11 for the texts that EncodeSubmit refuses
    // below.
    const auto [parts, unicode] = Parts(c.text);
    EXPECT_EQ(parts, c.parts);
    EXPECT_EQ(unicode, c.unicode);
    auto encoded = EncodeSubmit("+79161234567", c.text, false, 1, false);
    // An empty list can stand for refusal because an accepted text has at least one part; even the
    // empty text lists a single 0.
    if (c.udls.empty()) {
      ASSERT_FALSE(encoded);
      EXPECT_EQ(encoded.error().Message(), "текст слишком длинный (частей: 11, максимум 10)");
      continue;
    }
    ASSERT_TRUE(encoded) << encoded.error().Message();
    EXPECT_EQ(UDLs(*encoded), c.udls);
  }
}

// The same text takes TP-UDL 03 when packed. Here the DCS octet is 08 and the TP-UDL 06, since
// UCS-2 length is in octets.
TEST(Submit, ForcedUCS2) {
  auto parts = EncodeSubmit("+12345", "abc", false, 0, true);
  ASSERT_TRUE(parts);
  EXPECT_EQ((*parts)[0].Hex, "00110005912143F50008AA06006100620063");
}

// Spaces, brackets and hyphens disappear, and the type octet is 91 for an international number, 81
// otherwise. Digits are swapped within each octet, with "*" as A, "#" as B and F as filler:
// "*100#" becomes 1A 00 FB. The length is one octet, which 256 digits would overflow.
TEST(Submit, Numbers) {
  struct Case {
    std::string number;
    std::string address;  // length, type and digits as in the PDU; empty on refusal
    std::string error;
  } cases[] = {
      {" +7 (916) 123-45-67 ", "0B919761214365F7", ""},
      {"0012345", "05912143F5", ""},   // "00" and five digits: international
      {"001234", "06810021 43", ""},   // "00" and four: kept
      {"*100#", "05811A00FB", ""},
      {"8 800 555", "0781880055F5", ""},
      {"", "", "пустой номер"},
      {"  + ( ) ", "", "пустой номер"},
      {"12a4", "", "неверный номер: \"12a4\""},
      {"+7916+1", "", "неверный номер: \"+7916+1\""},
      {"1\n2", "", "неверный номер: \"1\\n2\""},
      {std::string(256, '1'), "", "неверный номер: \"" + std::string(256, '1') + "\""},
  };
  // Taken by value because the next step strips the spaces that only make an expected address
  // easier to read.
  for (auto c : cases) {
    SCOPED_TRACE(c.number);
    std::erase(c.address, ' ');
    auto parts = EncodeSubmit(c.number, "a", false, 0, false);
    if (!c.error.empty()) {
      ASSERT_FALSE(parts);
      EXPECT_EQ(parts.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(parts) << parts.error().Message();
    // Six digits come before the address: the "00", the first octet and the message reference.
    // Only as many digits as the address has are compared.
    EXPECT_EQ((*parts)[0].Hex.substr(6, c.address.size()), c.address);
  }
}

// Builds an SMS-DELIVER PDU behind a fixed service centre of 8 octets, which is why a caller gets
// the form without it by dropping 16 digits. `udl` is passed apart from `ud` and never checked
// against it, so a test can state a length that the data does not match.
std::string Deliver(int first, std::string_view oa, int dcs, std::string_view scts, int udl,
                    std::string_view ud) {
  char head[8];
  std::snprintf(head, sizeof head, "%02X", first);
  // The "00" is the protocol identifier, which comes between the sender and the data coding
  // scheme.
  char mid[16];
  std::snprintf(mid, sizeof mid, "00%02X", dcs);
  char len[4];
  std::snprintf(len, sizeof len, "%02X", udl);
  return "07919761989901F0" + std::string(head) + std::string(oa) + mid + std::string(scts) + len +
         std::string(ud);
}

// Length 0B (11 digits), type 91, then the swapped digits of +79161234567 with an F filler.
constexpr std::string_view kOA = "0B919761214365F7";
// Each octet has its digits swapped. The last one, 21, reads as 12 quarter hours, or +03:00; in
// the case west of Greenwich, 8A carries the sign bit and 28 quarters, or -07:00.
constexpr std::string_view kSCTS = "42506070809021";  // 2024-05-06 07:08:09 +03:00

// Some results are easy to break. Hour 24 rolls into the next day, while month 00 gives the zero
// time without failing the PDU. A 16-bit reference makes a header of 7 octets, exactly 8 septets,
// so no fill bit follows. In "escapes", an escape before "A" reads as one space and a final lone
// escape stays 0x1B. Five octets left of ten announced septets give five characters.
TEST(Decode, WorkedVectors) {
  struct Case {
    const char* what;
    std::string hex;
    bool smsc;
    Kind kind;
    std::string from, text, time;  // time as RFC 3339, "" for the zero time
    // -1, 1, 1 is a message without concatenation; 0, 0, 0 is an untouched Message, as KindOther
    // returns it.
    int ref, total, seq;
  } cases[] = {
      {"7-bit deliver", Deliver(0x04, kOA, 0, kSCTS, 10, "E8329BFD4697D9EC37"), true, KindDeliver,
       "+79161234567", "hellohello", "2024-05-06T07:08:09+03:00", -1, 1, 1},
      {"without the service centre", Deliver(0x04, kOA, 0, kSCTS, 10, "E8329BFD4697D9EC37").substr(16),
       false, KindDeliver, "+79161234567", "hellohello", "2024-05-06T07:08:09+03:00", -1, 1, 1},
      {"zone west of Greenwich", Deliver(0x04, kOA, 0, "4250607080908A", 0, ""), true, KindDeliver,
       "+79161234567", "", "2024-05-06T07:08:09-07:00", -1, 1, 1},
      {"month 00", Deliver(0x04, kOA, 0, "42006070809021", 0, ""), true, KindDeliver,
       "+79161234567", "", "", -1, 1, 1},
      {"hour past the day", Deliver(0x04, kOA, 0, "42506042809000", 0, ""), true, KindDeliver,
       "+79161234567", "", "2024-05-07T00:08:09Z", -1, 1, 1},
      {"alphanumeric sender", Deliver(0x04, "0DD0C272999D769701", 0, kSCTS, 5, "E8329BFD06"), true,
       KindDeliver, "Beeline", "hello", "2024-05-06T07:08:09+03:00", -1, 1, 1},
      {"national number, filler", Deliver(0x04, "05811A00FB", 0, kSCTS, 0, ""), true, KindDeliver,
       "*100#", "", "2024-05-06T07:08:09+03:00", -1, 1, 1},
      {"other digits", Deliver(0x04, "06A1DCAEFB", 0, kSCTS, 0, ""), true, KindDeliver, "abc*#",
       "", "2024-05-06T07:08:09+03:00", -1, 1, 1},
      {"8-bit reference", Deliver(0x44, kOA, 0, kSCTS, 12, "0500037B0201CC69F99C0E"), true,
       KindDeliver, "+79161234567", "first", "2024-05-06T07:08:09+03:00", 0x7B, 2, 1},
      {"16-bit reference, no fill bit", Deliver(0x44, kOA, 0, kSCTS, 16, "06080412340302F0B09C0EA2DFDF"),
       true, KindDeliver, "+79161234567", "part two", "2024-05-06T07:08:09+03:00", 0x1234, 3, 2},
      {"UCS-2", Deliver(0x04, kOA, 8, kSCTS, 6, "0416D83DDE00"), true, KindDeliver, "+79161234567",
       "Ж😀", "2024-05-06T07:08:09+03:00", -1, 1, 1},
      {"UCS-2 lone surrogate", Deliver(0x04, kOA, 8, kSCTS, 4, "D83D0041"), true, KindDeliver,
       "+79161234567", "\uFFFDA", "2024-05-06T07:08:09+03:00", -1, 1, 1},
      {"UCS-2 with header", Deliver(0x44, kOA, 8, kSCTS, 8, "0500030902020416"), true, KindDeliver,
       "+79161234567", "Ж", "2024-05-06T07:08:09+03:00", 9, 2, 2},
      {"8-bit data as hex", Deliver(0x04, kOA, 0xF4, kSCTS, 3, "00ABff"), true, KindDeliver,
       "+79161234567", "00ABFF", "2024-05-06T07:08:09+03:00", -1, 1, 1},
      {"escapes", Deliver(0x04, kOA, 0, kSCTS, 5, "9BF226B801"), true, KindDeliver, "+79161234567",
       "€ \x1B", "2024-05-06T07:08:09+03:00", -1, 1, 1},
      {"cut in the user data", Deliver(0x04, kOA, 0, kSCTS, 10, "E8329BFD46"), true, KindDeliver,
       "+79161234567", "hello", "2024-05-06T07:08:09+03:00", -1, 1, 1},
      {"cut in UCS-2 user data", Deliver(0x04, kOA, 8, kSCTS, 6, "04160416"), true, KindDeliver,
       "+79161234567", "ЖЖ", "2024-05-06T07:08:09+03:00", -1, 1, 1},
      {"status report", "0006" "2A" "0B919761214365F7" "42506070809021" "42506070809521" "41" "00",
       true, KindStatus, "+79161234567", "", "2024-05-06T07:08:09+03:00", -1, 1, 1},
      {"submit", "  0011000B919761214365F70000AA0161\n", true, KindOther, "", "", "", 0, 0, 0},
      {"TP-MTI 3", "0003", true, KindOther, "", "", "", 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = Decode(c.hex, c.smsc);
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_EQ(m->Kind, c.kind);
    EXPECT_EQ(m->From, c.from);
    EXPECT_EQ(m->Text, c.text);
    if (c.time.empty()) {
      EXPECT_TRUE(m->Time.IsZero());
    } else {
      EXPECT_EQ(m->Time.RFC3339(), c.time);
    }
    EXPECT_EQ(m->Ref, c.ref);
    EXPECT_EQ(m->Total, c.total);
    EXPECT_EQ(m->Seq, c.seq);
  }
}

// The message reference comes right after the first octet, ahead of the recipient. Two time stamps
// follow, and TP-ST is the octet after the second.
TEST(Decode, StatusReport) {
  auto m = Decode("00062A0B919761214365F7425060708090214250607080952141", true);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->MR, 0x2A);
  EXPECT_EQ(m->Status, 0x41);
  EXPECT_EQ(StatusText(m->Status), "не доставлено (код 41)");
}

// Every field before the user data must be complete, or the whole PDU is refused. A UCS-2 or 8-bit
// TP-UDL smaller than the header is refused too.
TEST(Decode, Failures) {
  const std::string full = Deliver(0x04, kOA, 0, kSCTS, 10, "E8329BFD4697D9EC37");
  // The text is 9 octets, 18 digits. Cutting 2 digits more removes the TP-UDL, and cutting 8 also
  // takes the last three octets of the time stamp.
  const std::size_t udStart = full.size() - 18;  // the user data's hex
  const std::string report = "00062A0B919761214365F7425060708090214250607080952141";
  struct Case {
    const char* what;
    std::string hex;
    bool smsc;
    std::string error;
  } cases[] = {
      {"empty", "", true, "PDU слишком короткий"},
      {"only the service centre", "07919761989901F0", true, "PDU слишком короткий"},
      {"service centre longer than the PDU", "0991", true, "PDU слишком короткий"},
      {"no UDL", full.substr(0, udStart - 2), true, "PDU слишком короткий"},
      {"cut in the time stamp", full.substr(0, udStart - 8), true, "PDU слишком короткий"},
      {"cut in the sender", full.substr(0, 24), true, "PDU слишком короткий"},
      {"report without TP-ST", report.substr(0, report.size() - 2), true, "PDU слишком короткий"},
      {"report cut in TP-DT", report.substr(0, 36), true, "PDU слишком короткий"},
      {"odd hex", "0", true, "неверный hex: нечётное число цифр"},
      {"not hex", "00G4", true, "неверный hex: недопустимый символ \"G\""},
      {"header past the data", Deliver(0x44, kOA, 0, kSCTS, 12, "050003"), true,
       "неверный заголовок UDH"},
      {"UCS-2 UDL inside the header", Deliver(0x44, kOA, 8, kSCTS, 4, "0500030902020416"), true,
       "неверный заголовок UDH"},
      {"8-bit UDL inside the header", Deliver(0x44, kOA, 4, kSCTS, 5, "050003090202FF"), true,
       "неверный заголовок UDH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = Decode(c.hex, c.smsc);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Message(), c.error);
  }
  // Cut anywhere before the user data: never a partial message.
  for (std::size_t n = 0; n < udStart - 1; n += 2) {
    // Steps of two keep whole octets, so no prefix fails merely for an odd digit count. The
    // longest one still lacks the TP-UDL.
    EXPECT_FALSE(Decode(full.substr(0, n), true)) << n;
  }
}

// Three septets are fewer than the seven the header takes up. Unlike the UCS-2 and 8-bit cases in
// Failures this is no error: the text is empty and the header's part number still counts.
TEST(Decode, SevenBitUDLBelowTheHeaderGivesNoText) {
  auto m = Decode(Deliver(0x44, kOA, 0, kSCTS, 3, "0500037B0201CC69F99C0E"), true);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Text, "");
  EXPECT_EQ(m->Seq, 1);
}

TEST(Decode, HeaderElements) {
  // An unknown element first, then an 8-bit one overridden by a 16-bit one; a trailing element
  // that runs past the header is ignored.
  auto m = Decode(Deliver(0x44, kOA, 8, kSCTS, 20, "11" "01020000" "0003090102" "080400100504" "0703" "0416"), true);
  ASSERT_TRUE(m) << m.error().Message();
  // The 16-bit element supplies these three values; the 8-bit one before it would have given 9, 1
  // and 2. The header length 11 is 17 octets (4 + 5 + 6 + 2), and the last element claims three
  // octets where none remain.
  EXPECT_EQ(m->Ref, 0x10);
  EXPECT_EQ(m->Total, 5);
  EXPECT_EQ(m->Seq, 4);
  EXPECT_EQ(m->Text, "Ж");
}

// The samples include both ends of the delivered range, 00 to 1F, and the first pending code, 20.
// Failure texts carry the code as two upper-case hexadecimal digits.
TEST(StatusText, Classes) {
  EXPECT_EQ(StatusText(0x00), "доставлено");
  EXPECT_EQ(StatusText(0x1F), "доставлено");
  EXPECT_EQ(StatusText(0x20), "ожидает доставки");
  EXPECT_EQ(StatusText(0x30), "ожидает доставки");
  EXPECT_EQ(StatusText(0x41), "не доставлено (код 41)");
  EXPECT_EQ(StatusText(0xFF), "не доставлено (код FF)");
}

}  // namespace
}  // namespace orbalt::gsm
