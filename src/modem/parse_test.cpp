/*
 * Checks the answer readers, then the session rules that build on the same lines: which prefixes a
 * command accepts, which line ends it, and how LineReader cuts a byte stream. Tables drive the
 * fields and isFinal cases, and Split gathers what the reader reports across several feeds.
 */
#include "modem/parse.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "modem/session.h"

namespace orbalt::modem {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The two "+CSQ:" rows show the difference between a matching line with nothing after it, which
// gives one empty field, and a prefix that does not match, which gives none.
TEST(Parse, Fields) {
  struct {
    std::string line, prefix;
    std::vector<std::string> want;
  } cases[] = {
      {"+CUSD: 0,\"A, B\",15", "+CUSD:", {"0", "A, B", "15"}},
      {"+CSQ:", "+CSQ:", {""}},
      {"+CSQ:", "+CREG:", {}},
      {"+CREG: 1,\"00A1\",\"1234\"", "", {"1", "00A1", "1234"}},
      {"no colon, two", "", {"no colon", "two"}},
      {"^CEND: 1, 35 ,104,16", "^CEND:", {"1", "35", "104", "16"}},
      {"+CMGL: 3,1,,24", "+CMGL:", {"3", "1", "", "24"}},
      {"+X: \"unclosed, still one", "+X:", {"unclosed, still one"}},
  };
  for (const auto& c : cases) EXPECT_EQ(fields(c.line, c.prefix), c.want) << c.line;
}

TEST(Parse, Atoi) {
  EXPECT_EQ(atoi(" 17 ", 99), 17);
  EXPECT_EQ(atoi("-1", 0), -1);
  EXPECT_EQ(atoi("+5", 0), 5);
  EXPECT_EQ(atoi("", 99), 99);
  EXPECT_EQ(atoi("1a", 99), 99);
  EXPECT_EQ(atoi("+-1", 99), 99);
  // Too large for a 32-bit int, so the default comes back and not a truncated number.
  EXPECT_EQ(atoi("99999999999", 7), 7);
}

TEST(Parse, PlainValueDigitsAndFirstWith) {
  EXPECT_EQ(plainValue({"+CGMI: \"huawei\""}, "+CGMI:"), "huawei");
  EXPECT_EQ(plainValue({"AT+CGMI", "huawei"}, "+CGMI:"), "huawei");
  // The asked prefix is absent here, and the bare line is still taken as the value with its quotes
  // removed.
  EXPECT_EQ(plainValue({"\"E1550\""}, "+CGMM:"), "E1550");
  EXPECT_EQ(plainValue({"A"}, "+CGMM:"), "A") << "one letter is no echo";
  EXPECT_EQ(plainValue({}, "+CGMM:"), "");
  EXPECT_EQ(digitsOnly("IMEI: 86-12 34"), "861234");
  EXPECT_EQ(firstWith({"+CSQ: 1", "^CVOICE: 0", "^CVOICE: 1"}, "^CVOICE:"), "^CVOICE: 0");
  EXPECT_EQ(firstWith({"+CSQ: 1"}, "^CVOICE:"), "");
}

TEST(Parse, AcceptedPrefixesAndFinalResults) {
  // The command is matched in lower case too, and a dial accepts the call results in place of a
  // "+" or "^" prefix.
  EXPECT_THAT(acceptFor("atd+7 123;"), ElementsAre("NO CARRIER", "BUSY", "NO ANSWER", "NO DIALTONE"));
  EXPECT_THAT(acceptFor("AT+CREG?"), ElementsAre("+CREG:"));
  EXPECT_THAT(acceptFor("AT+CUSD=1,\"AA\",15"), ElementsAre("+CUSD:"));
  EXPECT_THAT(acceptFor("at^cvoice?"), ElementsAre("^CVOICE:"));
  EXPECT_THAT(acceptFor("ATA"), IsEmpty());
  EXPECT_THAT(acceptFor("AT"), IsEmpty());
  EXPECT_THAT(acceptFor("ATE0"), IsEmpty());

  // Whether a line is final depends on the command as well: "BUSY" ends a dial but not ATA.
  // Lower-case "ok" ends nothing, so the result text is matched by case though the command is not.
  struct {
    std::string line, cmd;
    bool final, ok;
  } cases[] = {
      {"OK", "AT", true, true},
      {"ERROR", "AT", true, false},
      {"+CME ERROR: 10", "AT+CPIN?", true, false},
      {"+CMS ERROR: 500", "AT+CMGS=23", true, false},
      {"COMMAND NOT SUPPORT", "AT^X", true, false},
      {"TOO MANY PARAMETERS", "AT^X", true, false},
      {"BUSY", "atd123;", true, false},
      {"NO DIALTONE", "ATD123;", true, false},
      {"BUSY", "ATA", false, false},
      {"CONNECT", "ATD123;", false, false},
      {"ok", "AT", false, false},
  };
  for (const auto& c : cases) {
    const Final f = isFinal(c.line, c.cmd);
    EXPECT_EQ(f.final, c.final) << c.line << " / " << c.cmd;
    EXPECT_EQ(f.ok, c.ok) << c.line << " / " << c.cmd;
  }
}

// Keeps one reader for its whole life, so a line cut between two feeds is joined as it would be on
// a port. The lines are copied into strings and so do not depend on the reader's buffer.
struct Split {
  std::vector<std::string> lines;
  int prompts = 0;
  LineReader r;
  void feed(std::string_view b) {
    r.Feed(b, [&](std::string_view l) { lines.emplace_back(l); }, [&] { ++prompts; });
  }
};

TEST(LineReader, SplitsOnCROrLFAndFindsTheBarePrompt) {
  Split s;
  // The chunk ends inside "+CMGS: 17", and the next feed completes it. The blank runs between line
  // ends must not show up as lines.
  s.feed("\r\nOK\r\n\r\n+CMGS");
  s.feed(": 17\n  \r\n> ");
  EXPECT_THAT(s.lines, ElementsAre("OK", "+CMGS: 17"));
  EXPECT_EQ(s.prompts, 1);
  // The prompt has no line end, so it must be consumed when found, or it would stand in front of
  // the next answer.
  EXPECT_EQ(s.r.Buffered(), 0u);
  s.feed(">x");
  EXPECT_EQ(s.prompts, 1) << "a '>' with more after it is no prompt";
}

TEST(LineReader, KeepsARunUpToTheCapAndDropsALongerOne) {
  Split s;
  const std::string cap(kMaxPartialLine, 'A');
  for (std::size_t i = 0; i < cap.size(); i += 1024) s.feed(std::string_view(cap).substr(i, 1024));
  // This chunk takes the run one character past the cap but also ends it, so the whole line is
  // still delivered.
  s.feed("B\r");
  ASSERT_EQ(s.lines.size(), 1u);
  EXPECT_EQ(s.lines[0], cap + "B");

  Split d;
  // One character over the cap with no line end: the run is dropped at once, and the "RING" that
  // follows arrives without any of it.
  d.feed(std::string(kMaxPartialLine + 1, 'x'));
  EXPECT_EQ(d.r.Buffered(), 0u);
  d.feed("RING\r\n");
  EXPECT_THAT(d.lines, ElementsAre("RING"));
}

}  // namespace
}  // namespace orbalt::modem
