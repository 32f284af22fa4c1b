// Interoperation with a real SIP peer: SIPp registers with digest against a small registrar
// built on the transport and Auth, and answers an INVITE of ours.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/testutil/process.h"
#include "base/testutil/temp_dir.h"
#include "sip/digest.h"
#include "sip/transport.h"

namespace orbalt::sip {
namespace {

using namespace std::chrono_literals;

using testutil::FreeUDPPort;

std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs sipp in `dir` with a hard limit on time; returns its exit code (-1 when killed).
int RunSipp(const std::vector<std::string>& args, const testutil::TempDir& dir, std::chrono::seconds limit) {
  std::vector<std::string> argv{"sipp"};
  argv.insert(argv.end(), args.begin(), args.end());
  return testutil::Process(argv, dir.Path(), "sipp.out").Wait(limit);
}

std::string SippReport(const testutil::TempDir& dir) {
  std::string all;
  for (const auto& e : std::filesystem::directory_iterator(dir.Path())) {
    all += "== " + e.path().filename().string() + "\n" + ReadAll(e.path()).substr(0, 4000) + "\n";
  }
  return all;
}

std::filesystem::path Scenario(const char* name) {
  return testutil::SourceDir() / "src/sip/testdata/sipp" / name;
}

class SippTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v sipp >/dev/null 2>&1") != 0) {
      FAIL() << "sipp is not installed (scripts/setup.sh installs sip-tester)";
    }
    auto t = Listen("127.0.0.1:0");
    ASSERT_TRUE(t) << t.error().Message();
    tr = *t;
  }
  void TearDown() override {
    if (tr) tr->Close();
    if (serve.joinable()) serve.join();
  }

  std::shared_ptr<Transport> tr;
  std::jthread serve;
  testutil::TempDir dir;
};

TEST_F(SippTest, PhoneRegistersWithDigest) {
  Auth auth("Orbalt");
  std::mutex mu;
  std::vector<std::string> seen;  // method and outcome, in order
  tr->Handler = [&](Msg req) {
    if (!req.Request) return;
    Msg resp;
    std::string outcome;
    if (req.Method == "OPTIONS") {
      resp = NewResponse(req, 200, NewTag());
      outcome = "OPTIONS 200";
    } else if (req.Method == "REGISTER") {
      const auto r = auth.Check(req.Get("Authorization"), req.Method, [](std::string_view user) {
        return user == "101" ? std::optional<std::string>("s3cret") : std::nullopt;
      });
      switch (r.result) {
        case CheckResult::kNoCredentials:
        case CheckResult::kStale:
          resp = NewResponse(req, 401, NewTag());
          resp.Add("WWW-Authenticate", auth.Challenge(r.result == CheckResult::kStale));
          break;
        case CheckResult::kValid:
          resp = NewResponse(req, 200, NewTag());
          resp.Add("Contact", std::string(req.Get("Contact")) + ";expires=60");
          break;
        case CheckResult::kRefused:
          resp = NewResponse(req, 403, NewTag());
          break;
      }
      outcome = fmt::format("REGISTER {} {}", resp.Status, r.user);
    } else {
      resp = NewResponse(req, 405, NewTag());
    }
    {
      std::lock_guard g(mu);
      seen.push_back(outcome);
    }
    EXPECT_TRUE(tr->Respond(req, std::move(resp)));
  };
  serve = std::jthread([t = tr] { t->Serve(); });

  const int rc = RunSipp({fmt::format("127.0.0.1:{}", tr->LocalPort()), "-sf", Scenario("register.xml").string(),
                          "-i", "127.0.0.1", "-p", std::to_string(FreeUDPPort()), "-m", "1", "-timeout", "20",
                          "-timeout_error", "-nostdin", "-trace_err", "-trace_msg"},
                         dir, 40s);
  EXPECT_EQ(rc, 0) << SippReport(dir);
  tr->Close();
  std::lock_guard g(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{"OPTIONS 200", "REGISTER 401 ", "REGISTER 403 101", "REGISTER 200 101"}));
}

TEST_F(SippTest, PhoneAnswersOurInvite) {
  const std::uint16_t port = FreeUDPPort();
  std::atomic<int> rc{-2};
  std::jthread sipp([&] {
    rc = RunSipp({"-sf", Scenario("answer.xml").string(), "-i", "127.0.0.1", "-p", std::to_string(port), "-m", "1",
                  "-timeout", "20", "-timeout_error", "-nostdin", "-trace_err", "-trace_msg"},
                 dir, 40s);
  });
  serve = std::jthread([t = tr] { t->Serve(); });

  const Addr phone{INADDR_LOOPBACK, port};
  Msg inv;
  inv.Request = true;
  inv.Method = "INVITE";
  inv.URI = fmt::format("sip:101@127.0.0.1:{}", port);
  inv.Add("Via", fmt::format("SIP/2.0/UDP 127.0.0.1:{};branch={}", tr->LocalPort(), NewBranch()));
  inv.Add("Max-Forwards", "70");
  inv.Add("From", "<sip:100@127.0.0.1>;tag=" + NewTag());
  inv.Add("To", "<sip:101@127.0.0.1>");
  inv.Add("Call-ID", RandHex(12) + "@Orbalt");
  inv.Add("CSeq", "1 INVITE");
  inv.Add("Contact", fmt::format("<sip:100@127.0.0.1:{}>", tr->LocalPort()));

  // SIPp needs a moment to open its socket; our INVITE is retransmitted until it answers.
  auto tx = tr->Request(inv, phone);
  std::vector<int> statuses;
  while (auto r = tx->Responses().Recv(std::chrono::steady_clock::now() + 30s)) statuses.push_back(r->Status);
  sipp.join();
  EXPECT_EQ(rc, 0) << SippReport(dir);
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back(), 486);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 486), 1);
}

}  // namespace
}  // namespace orbalt::sip
