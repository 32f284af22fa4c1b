#include "gsm/alphabet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gsm/detail.h"

namespace orbalt::gsm {
namespace {

std::string Hex(const std::vector<std::uint8_t>& v) { return detail::upperHex(v); }
std::vector<std::uint8_t> Bytes(std::string_view hex) { return detail::fromHex(hex).value(); }
Septets S(std::string_view s) { return Septets(s.begin(), s.end()); }

TEST(Alphabet, Tables) {
  // Every basic character but the escape, every extension character, and their septets.
  const std::string basic =
      "@£$¥èéùìòÇ\nØø\rÅåΔ_ΦΓΛΩΠΨΣΘΞÆæßÉ !\"#¤%&'()*+,-./0123456789:;<=>?"
      "¡ABCDEFGHIJKLMNOPQRSTUVWXYZÄÖÑÜ§¿abcdefghijklmnopqrstuvwxyzäöñüà";
  ASSERT_TRUE(IsGSM7(basic));
  Septets want;
  for (int s = 0; s < 128; ++s) {
    if (s != kEscape) want.push_back(static_cast<std::uint8_t>(s));
  }
  EXPECT_EQ(ToSeptets(basic), want);
  EXPECT_EQ(FromSeptets(want), basic);

  const std::string ext = "\f^{}\\[~]|€";
  ASSERT_TRUE(IsGSM7(ext));
  const Septets extSeptets = {0x1B, 0x0A, 0x1B, 0x14, 0x1B, 0x28, 0x1B, 0x29, 0x1B, 0x2F,
                              0x1B, 0x3C, 0x1B, 0x3D, 0x1B, 0x3E, 0x1B, 0x40, 0x1B, 0x65};
  EXPECT_EQ(ToSeptets(ext), extSeptets);
  EXPECT_EQ(FromSeptets(extSeptets), ext);
}

TEST(Alphabet, OutsideTheTables) {
  struct Case {
    std::string text;
    bool gsm7;
    Septets septets;
  } cases[] = {
      {"", true, {}},
      {"Жa", false, {'?', 'a'}},
      {"😀", false, {'?'}},
      {"\x1B", false, {'?'}},           // the escape is no character of the text
      {"a\xFF", false, {'a', '?'}},     // an invalid byte
      {"`", false, {'?'}},
      {"ç", false, {'?'}},              // only the capital sits at 0x09
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsGSM7(c.text), c.gsm7);
    EXPECT_EQ(ToSeptets(c.text), c.septets);
  }
}

TEST(Alphabet, FromSeptetsEscapes) {
  struct Case {
    Septets septets;
    std::string text;
  } cases[] = {
      {{0x1B, 0x65}, "€"},
      {{0x1B, 0x41}, " "},            // no extension character: a space
      {{0x1B, 0x1B}, " "},
      {{'a', 0x1B}, "a\x1B"},         // an escape at the very end
      {{0x1B}, "\x1B"},
      {{0xC1, 0x80}, "A@"},           // the eighth bit is ignored
      {{0x1B, 0xE5}, "€"},
  };
  for (const auto& c : cases) EXPECT_EQ(FromSeptets(c.septets), c.text);
}

TEST(Alphabet, Pack) {
  struct Case {
    std::string text;
    int fill;
    std::string hex;
  } cases[] = {
      {"hellohello", 0, "E8329BFD4697D9EC37"},
      {"*100#", 0, "AA180C3602"},
      {"*105*1#", 0, "AA18ACA68A8D00"},
      {"12345678", 0, "31D98C56B3DD70"},
      {"", 0, ""},
      {"bc", 1, "C463"},
      {"a", 7, "8030"},
      {"", 1, "00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Hex(Pack(S(c.text), c.fill)), c.hex);
    EXPECT_EQ(Unpack(Bytes(c.hex), static_cast<int>(c.text.size()), c.fill), S(c.text));
  }
  EXPECT_EQ(Hex(Pack(std::vector<std::uint8_t>{0xFF, 0x80}, 0)), "7F00");
}

TEST(Alphabet, UnpackStopsAtTheEnd) {
  const auto seven = Bytes("AA18ACA68A8D00");
  EXPECT_EQ(FromSeptets(Unpack(seven, 100, 0)), "*105*1#@");  // eight septets in seven octets
  EXPECT_EQ(Unpack(seven, 3, 0), S("*10"));
  EXPECT_EQ(Unpack(Bytes("AA18"), 3, 0), S("*1"));     // the third is there only in part
  EXPECT_EQ(Unpack(Bytes("AA18"), 3, 3), Septets{0x15});
  EXPECT_TRUE(Unpack({}, 5, 0).empty());
  EXPECT_TRUE(Unpack(seven, -1, 0).empty());
}

}  // namespace
}  // namespace orbalt::gsm
