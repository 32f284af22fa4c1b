/*
 * Checks USSD packing, the choice among packed, UCS-2 and plain readings of an answer, and the
 * printable test on which that choice rests. The Decode table covers hexadecimal and plain text
 * under various schemes, including schemes that do not match the data.
 */
#include "gsm/ussd.h"

#include <gtest/gtest.h>

#include <string>

namespace orbalt::gsm {
namespace {

// Five characters fill 35 bits, so "*100#" takes five octets.
TEST(USSD, Encode) {
  EXPECT_EQ(EncodeUSSD("*100#"), "AA180C3602");
  // Seven spare bits in the last octet stay zero.
  EXPECT_EQ(EncodeUSSD("*105*1#"), "AA18ACA68A8D00");
  // The euro sign costs two septets, making eight in all: exactly seven octets.
  EXPECT_EQ(EncodeUSSD("*102*€#"), "AA184CA6DA9447");
  // A character outside the alphabet is sent as "?".
  EXPECT_EQ(EncodeUSSD("#Ж"), "A31F");
  EXPECT_EQ(EncodeUSSD(""), "");
}

// A packed reading that is printable wins before UCS-2 is tried, hence the garbled case under
// scheme 15. Under 0x44 an even number of octets may be recognised as UCS-2; the ASCII sample has
// 11, so its hex stays.
TEST(USSD, Decode) {
  // "Баланс" in UCS-2.
  const std::string balance = "04110430043B0430043D0441";
  struct Case {
    const char* what;
    std::string text;
    int scheme;
    std::string want;
  } cases[] = {
      {"packed", "AA180C3602", 15, "*100#"},
      {"packed, zero spare bits", " AA18ACA68A8D00\r\n", 15, "*105*1#"},
      {"packed, lower case", "aa180c3602", 0x0F, "*100#"},
      {"packed, carriage-return padding", "AA180C366A00", 15, "*100#"},
      {"UCS-2", balance, 0x48, "Баланс"},
      {"UCS-2, scheme 0x4B", balance, 0x4B, "Баланс"},
      {"UCS-2 with a language prefix", "7275" + balance, 0x11, "Баланс"},
      {"UCS-2 by the general coding bits", balance, 0x08, "Баланс"},
      {"plain text, packed scheme", "Баланс: 100 р.", 15, "Баланс: 100 р."},
      {"plain text, UCS-2 scheme", " Balance 5 ", 0x48, "Balance 5"},
      {"plain text, 0x11", "Balance", 0x11, "Balance"},
      {"packed scheme over UCS-2", balance, 15, "è\"Δ@C¿Å$0òt!Δ"},
      {"8-bit over UCS-2 Cyrillic", balance, 0x44, "Баланс"},
      {"8-bit over ASCII", "48656C6C6F20776F726C64", 0x44, "48656C6C6F20776F726C64"},
      {"packed form feeds are no text", "1BC546B1516C14", 15, "1BC546B1516C14"},
      {"one octet", "00", 15, "00"},
      {"odd hex", "ABC", 0x44, "ABC"},
      {"empty", "  \r\n", 15, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(DecodeUSSD(c.text, c.scheme), c.want);
  }
}

// One bad character in ten passes (10 >= 10 * 1), two fail.
TEST(USSD, Printable) {
  struct Case {
    std::string text;
    bool want;
  } cases[] = {
      {"", false},
      {"abcdefghi\x01", true},
      {"abcdefgh\x01\x02", false},
      {"ab\r\ncd", true},                  // line breaks do not count against a text
      {"abcdefghi\u00A0", true},          // a space other than the ASCII one is not printable
      {"abcdefgh\u00A0\t", false},
      {"\xFF\xFE", true},                 // each invalid byte is one U+FFFD, a symbol
      {"Баланс 100 ₽", true},
      {"\x04\x11\x04\x30", false},
  };
  for (const auto& c : cases) EXPECT_EQ(printable(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace orbalt::gsm
