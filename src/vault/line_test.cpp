/*
 * Exercises the unpadded Base64 codec, then sealed lines at three levels: the methods of a key
 * made in the test, the free functions that look up the active key, and LineWriter on top of them.
 * The fixtures decide whether a key is active, so the same calls can be checked in both states.
 * Round trips are paired with exact lengths, so a change of the line format shows even where
 * sealing and opening still agree.
 */
#include "vault/line.h"

#include <gtest/gtest.h>

#include "vault/detail.h"
#include "vault/key.h"
#include "vault/testing/test_support.h"

namespace orbalt::vault {
namespace {

using LinesWithKey = test::WithActiveKey;
using LinesWithoutKey = test::WithoutKey;

// The span borrows the bytes of s. A temporary passed straight in, as for short27 below, lives
// until the full expression ends, which is long enough for the encoder.
std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Base64Raw, EncodesAndDecodesWithoutPadding) {
  // RFC 4648 test vectors, padding removed.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},         {"f", "Zg"},         {"fo", "Zm8"},      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/"},
  };
  for (const auto& [plain, text] : cases) {
    EXPECT_EQ(detail::Base64RawEncode(Bytes(plain)), text);
    EXPECT_EQ(detail::Base64RawDecode(text).value(), plain);
  }
  // "Zg==", "Zm8=" and "Zm-_" have four characters and fail in the decoding table; the others have
  // one or five and are refused by their length before any look-up.
  for (std::string_view bad : {"Zg==", "Zm8=", "Z", "Zm9vY", "Zm 9v", "Zm9v\n", "Zm-_", "Zm9v!"}) {
    EXPECT_FALSE(detail::Base64RawDecode(bad)) << bad;
  }
}

TEST(SealedLine, RoundTrips) {
  const Key key = RandomKey();
  for (const std::string& line :
       {std::string(), std::string("a"), std::string("{\"num\":\"+37491000000\",\"dur\":12}"),
        std::string("звонок с номера ☎"), std::string("nul\0inside", 10), test::Pattern(10000)}) {
    const std::string sealed = key.SealLine(line);
    EXPECT_TRUE(IsSealedLine(sealed));
    // "~" and the Base64 of nonce, ciphertext and tag, without padding.
    EXPECT_EQ(sealed.size(), 1 + ((12 + line.size() + 16) * 4 + 2) / 3);
    EXPECT_EQ(sealed.find_first_of("=\n\r"), std::string::npos);
    EXPECT_EQ(key.OpenLine(sealed).value(), line);
  }
  // 12 nonce bytes and 16 tag bytes encode to (28 * 4 + 2) / 3 = 38 characters, and the marker
  // makes 39.
  EXPECT_EQ(key.SealLine("").size(), 39u);
  EXPECT_NE(key.SealLine("same"), key.SealLine("same"));
}

// Appending seals into the caller's buffer after what it holds; a long line between short ones
// (the thread's own buffer grows, then is given back) leaves each line whole.
TEST(SealedLine, AppendsAfterWhatIsThere) {
  const Key key = RandomKey();
  std::string out = "ранее\n";
  const std::string lines[] = {"первая", test::Pattern(100000), "", "последняя"};
  std::vector<std::size_t> starts;
  for (const auto& line : lines) {
    starts.push_back(out.size());
    key.AppendSealedLine(out, line);
    out.push_back('\n');
  }
  EXPECT_TRUE(out.starts_with("ранее\n"));
  for (std::size_t i = 0; i < std::size(lines); ++i) {
    // The first LF after a start is the end of that line, because the Base64 alphabet contains no
    // line break.
    const auto end = out.find('\n', starts[i]);
    EXPECT_EQ(key.OpenLine(std::string_view(out).substr(starts[i], end - starts[i])).value(), lines[i]);
  }
}

TEST(SealedLine, RefusesDamagedOrForeignLines) {
  const Key key = RandomKey();
  const std::string good = key.SealLine("строка журнала");
  std::string flipped = good;
  // Character 20 carries the bits of decoded byte 14, past the 12-byte nonce, so the change hits
  // the ciphertext and only the tag check can notice it.
  flipped[20] = flipped[20] == 'A' ? 'B' : 'A';
  const std::string short27 = "~" + detail::Base64RawEncode(Bytes(std::string(27, 'x')));
  // The text has 27 bytes, so its Base64 has (55 * 4 + 2) / 3 = 74 characters. One less leaves 73,
  // and 73 % 4 == 1 is refused by length; with "=" added the table rejects the character.
  const std::string cases[] = {
      "~",
      "~!!!!",
      good + "=",               // padding is not part of the format
      good.substr(0, good.size() - 1),
      flipped,
      short27,
      RandomKey().SealLine("строка журнала"),
      good.substr(1),           // no "~"
      "",
  };
  for (const auto& line : cases) {
    auto r = key.OpenLine(line);
    ASSERT_FALSE(r) << line;
    EXPECT_TRUE(r.error().Is(ErrCorrupt)) << line;
  }
  // A refused line leaves nothing behind that spoils the next one.
  EXPECT_EQ(key.OpenLine(good).value(), "строка журнала");
}

TEST_F(LinesWithoutKey, PassPlainLinesAndRefuseSealedOnes) {
  EXPECT_EQ(SealLine("{\"a\":1}"), "{\"a\":1}");
  EXPECT_EQ(OpenLine("{\"a\":1}").value(), "{\"a\":1}");
  EXPECT_EQ(OpenLine("").value(), "");
  // The marker alone makes a line sealed, and the key is looked up before the content is decoded,
  // so this gives ErrNoKey here but ErrCorrupt when a key is loaded.
  auto r = OpenLine("~");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrNoKey));
  EXPECT_EQ(r.error().Message(), "данные зашифрованы, а ключ не загружен");
  EXPECT_TRUE(OpenLine(RandomKey().SealLine("x")).error().Is(ErrNoKey));
  EXPECT_FALSE(IsSealedLine(""));
  EXPECT_FALSE(IsSealedLine("{~"));
}

TEST_F(LinesWithKey, SealWithTheActiveKeyAndStillReadPlainLines) {
  const std::string sealed = SealLine("{\"a\":1}");
  ASSERT_TRUE(IsSealedLine(sealed));
  EXPECT_EQ(key.OpenLine(sealed).value(), "{\"a\":1}");
  EXPECT_EQ(OpenLine(sealed).value(), "{\"a\":1}");
  EXPECT_EQ(OpenLine("{\"plain\":true}").value(), "{\"plain\":true}");
  EXPECT_TRUE(OpenLine("~").error().Is(ErrCorrupt));
}

TEST_F(LinesWithoutKey, LineWriterWritesOneLinePerCall) {
  base::BufferWriter sink;
  LineWriter lw(sink);
  // The result counts the input, including the CR and LF that were stripped, not the bytes that
  // reached the sink.
  EXPECT_EQ(lw.Write("abc\r\n").value(), 5u);
  EXPECT_EQ(lw.Write("").value(), 0u);
  EXPECT_EQ(lw.Write("d\n\r\n").value(), 4u);
  EXPECT_EQ(sink.Buffer(), "abc\n\nd\n");
}

TEST_F(LinesWithKey, LineWriterSealsEachLine) {
  test::FailingWriter sink(3);
  LineWriter lw(sink);
  EXPECT_EQ(lw.Write("abc\r\n").value(), 5u);
  EXPECT_EQ(lw.Write("\n").value(), 1u);
  EXPECT_EQ(lw.Write("x").value(), 1u);
  EXPECT_EQ(sink.calls, 3);  // one write per line
  auto r = lw.Write("lost");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "диск переполнен");

  std::vector<std::string> lines;
  std::string_view rest = sink.written;
  // Splitting at each LF and ending with nothing left over shows that every line was terminated
  // and that the failed fourth write left no bytes behind.
  for (auto nl = rest.find('\n'); nl != rest.npos; nl = rest.find('\n')) {
    lines.emplace_back(rest.substr(0, nl));
    rest.remove_prefix(nl + 1);
  }
  EXPECT_TRUE(rest.empty());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(OpenLine(lines[0]).value(), "abc");
  EXPECT_EQ(lines[1].size(), 39u);  // a sealed empty line
  EXPECT_EQ(OpenLine(lines[1]).value(), "");
  EXPECT_EQ(OpenLine(lines[2]).value(), "x");
}

}  // namespace
}  // namespace orbalt::vault
