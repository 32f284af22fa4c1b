// The debug-log viewer: the filter, the list's window, rotation, sealed and damaged lines, the
// download, and a download client that stops reading.
#include <gmock/gmock.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <fstream>
#include <future>

#include "app/panel/debuglog.h"
#include "app/testing/report_test_support.h"
#include "http/server.h"
#include "vault/key.h"

namespace orbalt::app {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using nlohmann::json;

// A debug record as the tests' wall clock stamps it.
std::string Record(std::string_view kind, std::string_view text) {
  return fmt::format("2026-03-15 12:00:00.000 {:<5} {}", kind, text);
}

TEST(MatchRecord, KindAndWords) {
  const std::string invite = Record("sip", "<< 10.0.0.5:5060\nINVITE sip:101@pbx SIP/2.0");
  const std::string event = Record("event", "✔ Телефон 101 в сети");
  const struct {
    std::string record;
    const char* kind;
    std::vector<std::string_view> words;
    bool want;
  } cases[] = {
      {invite, "sip", {}, true},
      {invite, "", {"invite"}, true},
      {invite, "sip", {"invite", "101@pbx"}, true},
      {invite, "sip", {"invite", "bye"}, false},
      {invite, "at", {}, false},
      {invite, "SIP", {}, false},  // the kind is compared exactly
      {invite, "si", {}, false},
      {invite, "", {}, true},
      {event, "event", {"телефон"}, true},
      {event, "", {"сети", "101"}, true},
      {Record("sip", ""), "sip", {}, true},  // 30 bytes: the kind column is whole
      {"2026-03-15 12:00:00.000 sip ", "sip", {}, false},  // shorter: never of a kind
      {"2026-03-15 12:00:00.000 sip ", "", {"sip"}, true},
      {"", "", {}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matchRecord(c.record, c.kind, c.words), c.want) << c.record << " / " << c.kind;
  }
}

TEST(DebugListLimit, OneToTwoThousand) {
  const std::pair<const char*, int> cases[] = {{"", 300},  {"0", 300},    {"1", 1},       {"2000", 2000},
                                               {"2001", 300}, {"-5", 300}, {"12x", 300}, {"+40", 40}};
  for (const auto& [text, want] : cases) EXPECT_EQ(debugListLimit(text), want) << text;
}

class DebugLog : public PanelTest {
 protected:
  void SetUp() override {
    vault::SetActive(vault::RandomKey());
    PanelTest::SetUp();
  }
  void Adjust(Options& opts) override { opts.debugLimit = debugLimit; }

  // The list's answer: its total and its records.
  std::pair<std::int64_t, std::vector<std::string>> List(const std::string& query) {
    const Answer a = Get("/api/debuglog?" + query);
    EXPECT_EQ(a.status, 200) << a.body;
    const json j = json::parse(a.body);
    return {j["total"].get<std::int64_t>(), j["list"].get<std::vector<std::string>>()};
  }
  void Append(const std::string& file, std::string_view bytes) {
    std::ofstream out(dir / "logs" / file, std::ios::binary | std::ios::app);
    out << bytes;
  }

  std::int64_t debugLimit = 20 * 1024 * 1024;
};

TEST_F(DebugLog, WindowTotalAndDamagedLines) {
  for (int i = 0; i < 350; ++i) app->logRaw("sip", fmt::format("<< 10.0.0.5:5060\nINVITE n={:03d} SIP/2.0", i));
  app->logRaw("at", "ttyUSB0 >> ATD0991234567;");
  // A sealed line that does not open and one that opens to nothing are left out; a plain line
  // is the record itself.
  Append("debug.log", "~" + std::string(60, 'A') + "\n");
  Append("debug.log", vault::SealLine("") + "\n");
  Append("debug.log", Record("sip", "plain n=350") + "\n");

  for (const char* limit : {"", "&limit=0", "&limit=2001", "&limit=abc"}) {
    const auto [total, list] = List(std::string("kind=sip") + limit);
    EXPECT_EQ(total, 351) << limit;
    ASSERT_EQ(list.size(), 300u) << limit;
    EXPECT_EQ(list.front(), Record("sip", "plain n=350"));
    EXPECT_EQ(list[1], Record("sip", "<< 10.0.0.5:5060\nINVITE n=349 SIP/2.0"));
    EXPECT_EQ(list.back(), Record("sip", "<< 10.0.0.5:5060\nINVITE n=051 SIP/2.0"));
  }
  EXPECT_EQ(List("kind=sip&limit=2000").second.size(), 351u);
  EXPECT_EQ(List("kind=sip&limit=1").second, std::vector<std::string>{Record("sip", "plain n=350")});
  EXPECT_EQ(List("q=%20Invite%20%20N%3D007%20").second,
            std::vector<std::string>{Record("sip", "<< 10.0.0.5:5060\nINVITE n=007 SIP/2.0")});
  EXPECT_EQ(List("kind=at").second, std::vector<std::string>{Record("at", "ttyUSB0 >> ATD0991234567;")});
  EXPECT_EQ(List("kind=sip&q=bye"), (std::pair<std::int64_t, std::vector<std::string>>{0, {}}));
  EXPECT_EQ(Get("/api/debuglog?kind=scan").body, "{\"list\":[],\"total\":0}\n");
}

class RotatedDebugLog : public DebugLog {
 protected:
  void SetUp() override {
    debugLimit = 4096;
    DebugLog::SetUp();
  }
};

// After rotations the older generation is read first: the list is the newest records across
// both files, newest first, and the download the same records oldest first.
TEST_F(RotatedDebugLog, OlderGenerationFirst) {
  for (int i = 0; i < 300; ++i) app->logRaw("sip", fmt::format("n={:03d}", i));
  std::vector<std::string> older;
  for (const auto& l : ReadLines(dir / "logs/debug.log.1")) {
    if (l.find(" sip ") != std::string::npos) older.push_back(l);
  }
  ASSERT_FALSE(older.empty());
  const auto [total, list] = List("kind=sip&limit=2000");
  ASSERT_GT(list.size(), older.size());
  EXPECT_LT(list.size(), 300u);  // the generation before is gone
  EXPECT_EQ(static_cast<std::size_t>(total), list.size());
  for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i], Record("sip", fmt::format("n={:03d}", 299 - i)));
  // The oldest records listed are those of "debug.log.1".
  EXPECT_EQ(std::vector<std::string>(list.end() - static_cast<std::ptrdiff_t>(older.size()), list.end()),
            std::vector<std::string>(older.rbegin(), older.rend()));

  std::string want;
  for (auto it = list.rbegin(); it != list.rend(); ++it) want += *it + "\n\n";
  EXPECT_EQ(Get("/api/debuglog/download?kind=sip").body, want);
}

// A line past 16 MiB is passed over and the reading goes on with the next line.
TEST_F(DebugLog, AnOverlongLineIsSkipped) {
  Append("debug.log", Record("sip", "before") + "\n");
  Append("debug.log", Record("sip", std::string((16 << 20) + 1, 'x')) + "\n");
  Append("debug.log", Record("sip", "after") + "\n");
  EXPECT_EQ(List("kind=sip").second, (std::vector<std::string>{Record("sip", "after"), Record("sip", "before")}));
}

TEST_F(DebugLog, Download) {
  // A sealed record keeps the CR LF of a message; the download has LF alone.
  Append("debug.log", vault::SealLine(Record("sip", "<< 10.0.0.5:5060\r\nINVITE sip:101@pbx SIP/2.0\r\nVia: x")) + "\n");
  app->logRaw("at", "ttyUSB0 >> AT");
  app->logRaw("sip", ">> 10.0.0.5:5060\nSIP/2.0 100 Trying");
  const Answer a = Get("/api/debuglog/download?kind=sip");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(a.header.Get("Content-Disposition"), "attachment; filename=\"Orbalt-debug-2026-03-15_1200.txt\"");
  EXPECT_EQ(a.body, Record("sip", "<< 10.0.0.5:5060\nINVITE sip:101@pbx SIP/2.0\nVia: x") + "\n\n" +
                        Record("sip", ">> 10.0.0.5:5060\nSIP/2.0 100 Trying") + "\n\n");
  const auto audit = app->auditLog("", 5);
  ASSERT_FALSE(audit.empty());
  EXPECT_EQ(audit[0].who, "администратор");
  EXPECT_EQ(audit[0].what, "скачал журнал SIP/AT");

  // Nothing matches: an empty file, still written to the audit log.
  EXPECT_EQ(Get("/api/debuglog/download?kind=sip&q=bye").body, "");
  EXPECT_EQ(app->auditLog("", 5).size(), 2u);
}

// The download goes out while the files are read; a client that stops reading holds up the
// download only, never the writers of the logs.
TEST_F(DebugLog, AStalledDownloadKeepsNoWriterWaiting) {
  const std::string line = Record("sip", std::string(200, 'x')) + "\n";
  std::string block;
  for (int i = 0; i < 4096; ++i) block += line;
  for (int i = 0; i < 12; ++i) {  // about 10 MiB in each generation
    Append("debug.log.1", block);
    Append("debug.log", block);
  }
  auto srv = http::Server::Start("127.0.0.1", 0, app->Handler());
  ASSERT_TRUE(srv) << srv.error().Message();

  base::Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int small = 4096;
  ASSERT_EQ(::setsockopt(client.Get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons((*srv)->Port());
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  const std::string request = "GET /api/debuglog/download HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: orbalt_session=" +
                              session + "\r\n\r\n";
  ASSERT_EQ(::send(client.Get(), request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));

  // The answer has begun and the client's buffer has stopped filling: the server waits on it.
  auto queued = [&] {
    int n = 0;
    ::ioctl(client.Get(), FIONREAD, &n);
    return n;
  };
  ASSERT_TRUE(testutil::Eventually([&] { return queued() > 0; }, 30s));
  int last = -1, still = 0;
  ASSERT_TRUE(testutil::Eventually(
      [&] {
        const int now = queued();
        still = now == last ? still + 1 : 0;
        last = now;
        return still >= 200;  // polled every millisecond
      },
      30s));

  auto logged = std::async(std::launch::async, [&] {
    app->Logf("✔ Телефон {} в сети", 101);
    app->logRaw("sip", "<< 10.0.0.5:5060\nOPTIONS sip:101@pbx SIP/2.0");
  });
  EXPECT_EQ(logged.wait_for(30s), std::future_status::ready);
  client.Reset();
  (*srv)->Close();
}

}  // namespace
}  // namespace orbalt::app
