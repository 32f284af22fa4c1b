// The event log, the debug log and the ring.
#include <gmock/gmock.h>
#include <re2/re2.h>

#include <filesystem>

#include "app/testing/test_support.h"
#include "vault/key.h"

namespace orbalt::app {
namespace {

using ::testing::ElementsAre;

TEST_F(AppTest, WithADataKeyBothLogsAreSealedLineByLine) {
  // The key first: a configuration written plain would be encrypted at start, with a line.
  vault::SetActive(vault::RandomKey());
  Prepare();
  Start();
  app->Logf("☎ {}: входящий от {}", "GSM 1", "79001234567");
  app->logRaw("scan", "ttyUSB0 роль=control группа=1 Huawei");
  app->Close();

  for (const char* name : {"logs/orbalt.log", "logs/debug.log"}) {
    const auto raw = base::ReadWholeFile(dir / name);
    ASSERT_TRUE(raw);
    for (std::string_view rest = *raw; !rest.empty();) {
      EXPECT_TRUE(vault::IsSealedLine(rest.substr(0, rest.find('\n')))) << name;
      rest.remove_prefix(std::min(rest.size(), rest.find('\n') + 1));
    }
  }
  // The start line, the warning that backups have no password (switched on by default), the
  // line and the last one.
  auto events = ReadLines(dir / "logs/orbalt.log");
  std::erase_if(events, [](const std::string& l) { return l.find("Ключ шифрования не защищён") != std::string::npos; });
  ASSERT_EQ(events.size(), 4u);
  EXPECT_TRUE(events[1].ends_with("⚠ Резервные копии не создаются: Не задан пароль резервных копий")) << events[1];
  EXPECT_TRUE(RE2::FullMatch(events[2], R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d ☎ GSM 1: входящий от 79001234567)"))
      << events[2];
  auto debug = ReadLines(dir / "logs/debug.log");
  std::erase_if(debug, [](const std::string& l) { return l.find("Ключ шифрования не защищён") != std::string::npos; });
  ASSERT_EQ(debug.size(), 5u);
  EXPECT_TRUE(RE2::FullMatch(debug[2], R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} event ☎ GSM 1: входящий от 79001234567)"))
      << debug[2];
  EXPECT_TRUE(RE2::FullMatch(debug[3], R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} scan  ttyUSB0 роль=control .*)"))
      << debug[3];
  EXPECT_EQ(DebugTexts("event").back(), "Orbalt остановлен");
}

TEST_F(AppTest, RingKeepsTheNewestFiveHundredOnceOverSixHundred) {
  Prepare();
  Start();  // line 1 is the start line
  for (int i = 2; i <= 600; ++i) app->Logf("строка {}", i);
  EXPECT_EQ(app->Recent(1000).size(), 600u);
  app->Logf("строка {}", 601);
  const auto recent = app->Recent(500);
  ASSERT_EQ(recent.size(), 500u);
  EXPECT_EQ(recent.front().text, "строка 102");
  EXPECT_EQ(recent.back().text, "строка 601");
  EXPECT_EQ(app->Recent(1000).size(), 500u);
  EXPECT_THAT(app->Recent(2), ElementsAre(::testing::Field(&LogLine::text, "строка 600"),
                                          ::testing::Field(&LogLine::text, "строка 601")));
}

// Outside text with a line break cannot forge a second line, in either log.
TEST_F(AppTest, ForgedLineBreaksStayOneLine) {
  Prepare();
  Start();
  app->Logf("✔ Телефон {} в сети", "101\r\n2026-01-01 00:00:00 ✔ Телефон 999 в сети\x1b[31m\x07");
  app->atLog("ttyUSB0", "<<", "+CLIP: \"79001234567\r\n2026-01-01\"");
  app->Close();
  EXPECT_THAT(EventTexts(), ElementsAre(::testing::_, "✔ Телефон 1012026-01-01 00:00:00 ✔ Телефон 999 в сети[31m в сети",
                                        "Orbalt остановлен"));
  EXPECT_THAT(DebugTexts("at"), ElementsAre("ttyUSB0 << +CLIP: \"790012345672026-01-01\""));
  EXPECT_EQ(app->Recent(2).front().text, "✔ Телефон 1012026-01-01 00:00:00 ✔ Телефон 999 в сети[31m в сети");
}

// A SIP message keeps its lines in the debug log; with a key the record is one sealed line.
// The start seals the configuration, so it is one that keeps the rules of a saved one.
TEST_F(AppTest, SIPRecordsKeepTheirLines) {
  Prepare(SavableConfig());
  vault::SetActive(vault::RandomKey());
  Start();
  const auto peer = base::MakeAddr("10.0.0.5", 5062);
  ASSERT_TRUE(peer);
  app->engineHooks().SIPLog("<<", *peer, "OPTIONS sip:101@10.0.0.1 SIP/2.0\r\nCall-ID: a\x01\r\n\r\n");
  app->Close();
  EXPECT_THAT(DebugTexts("sip"), ElementsAre("<< 10.0.0.5:5062\nOPTIONS sip:101@10.0.0.1 SIP/2.0\nCall-ID: a"));
}

TEST_F(AppTest, ATTraceDropsReportsAndMasksPINs) {
  Prepare();
  Start();
  const struct {
    const char* dir;
    const char* text;
    const char* written;  // null: left out
  } cases[] = {
      {"<<", "^RSSI:17", nullptr},
      {"<<", "^BOOT:12345,0,0,0,75", nullptr},
      {">>", "^RSSI:17", "^RSSI:17"},
      {"<<", "+CSQ: 17,99", "+CSQ: 17,99"},
      {">>", "AT+CPIN=\"1234\"", "AT+CPIN=***"},
      {"<<", "at+cpin=\"1234\"", "at+cpin=***"},  // the modem's echo
      {">>", "AT+CPIN=\"12345678\",\"4321\"", "AT+CPIN=***"},
      {">>", "AT+CLCK=\"SC\",0,\"1234\"", "AT+CLCK=***"},
      {">>", "AT+Cpwd=\"SC\",\"1111\",\"2222\"", "AT+Cpwd=***"},
      {">>", "AT+CPIN?", "AT+CPIN?"},
      {"<<", "+CPIN: SIM PIN", "+CPIN: SIM PIN"},
      {"!!", "нет ответа на AT+CPIN=\"1234\"", "нет ответа на AT+CPIN=***"},
  };
  std::vector<std::string> want;
  for (const auto& c : cases) {
    app->atLog("COM3", c.dir, c.text);
    if (c.written != nullptr) want.push_back(fmt::format("COM3   {} {}", c.dir, c.written));
  }
  app->Close();
  EXPECT_EQ(DebugTexts("at"), want);
}

TEST_F(AppTest, DebugLogMovesAsideOverItsLimit) {
  Prepare();
  const std::string old(3000, 'o');
  ASSERT_TRUE(base::MakeDirs(dir / "logs"));
  dir.Write("logs/debug.log", old + "\n");  // over the limit already: moved aside at opening
  Options opts;
  opts.debugLimit = 2000;
  Start(opts);
  EXPECT_EQ(base::ReadWholeFile(dir / "logs/debug.log.1").value_or(""), old + "\n");
  // The start line's record is there; records of 100 bytes push it over the limit.
  std::vector<std::string> written;
  for (int i = 0; std::filesystem::exists(dir / "logs/debug.log") && std::filesystem::file_size(dir / "logs/debug.log") > 0 &&
                  i < 100;
       ++i) {
    written.push_back(fmt::format("{:03d}{}", i, std::string(70, 'x')));
    app->logRaw("scan", written.back());
  }
  EXPECT_EQ(std::filesystem::file_size(dir / "logs/debug.log"), 0u) << "starts empty after the move";
  EXPECT_EQ(DebugTexts("scan", "logs/debug.log.1"), written);
  app->logRaw("scan", "после");
  EXPECT_THAT(DebugTexts("scan"), ElementsAre("после"));
}

// When the move fails the log goes on in the same file and counts again from nothing.
TEST_F(AppTest, FailedMoveKeepsWritingAndCountsFromZero) {
  Prepare();
  ASSERT_TRUE(base::MakeDirs(dir / "logs/debug.log.1/blocker"));  // a folder cannot be replaced by a file
  Options opts;
  opts.debugLimit = 2000;
  Start(opts);
  const std::string record(100, 'y');
  for (int i = 0; i < 20; ++i) app->logRaw("scan", record);  // over the limit once: the move fails
  const auto before = std::filesystem::file_size(dir / "logs/debug.log");
  EXPECT_GT(before, 2000u);
  std::filesystem::remove_all(dir / "logs/debug.log.1");
  for (int i = 0; i < 5; ++i) app->logRaw("scan", record);  // far below the limit counted from 0
  EXPECT_FALSE(std::filesystem::exists(dir / "logs/debug.log.1"));
  EXPECT_EQ(DebugTexts("scan").size(), 25u);
  for (int i = 0; i < 20; ++i) app->logRaw("scan", record);
  EXPECT_TRUE(std::filesystem::exists(dir / "logs/debug.log.1"));
}

TEST_F(AppTest, LogFilesTakeTheDataFolderModes) {
  Prepare();
  Start();
  app->Close();
  auto mode = [](const std::filesystem::path& p) {
    return static_cast<int>(std::filesystem::status(p).permissions() & std::filesystem::perms::all);
  };
  EXPECT_EQ(mode(dir / "logs"), 0700);
  EXPECT_EQ(mode(dir / "logs/orbalt.log"), 0600);
  EXPECT_EQ(mode(dir / "logs/debug.log"), 0600);
}

// After Close nothing reaches the files, but the ring and the hub still get every line.
TEST_F(AppTest, LinesAfterCloseReachTheRingAndTheHub) {
  Prepare();
  Start();
  auto q = app->subscribe();
  app->Close();
  while (q->TryRecv()) {
  }
  const auto size = std::filesystem::file_size(dir / "logs/orbalt.log");
  app->Logf("поздно");
  EXPECT_EQ(std::filesystem::file_size(dir / "logs/orbalt.log"), size);
  EXPECT_EQ(app->Recent(1).front().text, "поздно");
  auto m = q->TryRecv();
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)->name, "log");
}

}  // namespace
}  // namespace orbalt::app
