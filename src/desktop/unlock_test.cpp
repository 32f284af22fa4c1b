#include "desktop/unlock.h"

#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/sync.h"
#include "base/testutil/command.h"
#include "base/testutil/process.h"
#include "base/testutil/temp_dir.h"
#include "http/server.h"
#include "platform/data_protection.h"
#include "vault/key.h"
#include "vault/keyfile.h"
#include "vault/testing.h"

namespace orbalt::desktop {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSalt = "0123456789abcdef";
constexpr std::int64_t kIter = vault::kMinIterations;

// What curl got: the status and the body.
struct Answer {
  int status = 0;
  std::string body;
};

// One request for `path` with curl and its options `args`; `host` replaces the Host header (""
// sends none).
Answer Curl(int port, const std::string& path, const std::string& args = "",
            const std::optional<std::string>& host = std::nullopt) {
  std::string cmd = "curl -s -m 60 -w '\\n%{http_code}' ";
  if (host) cmd += "-H 'Host: " + *host + "' ";
  cmd += args + " 'http://127.0.0.1:" + std::to_string(port) + path + "'";
  const std::string out = testutil::RunCommand(cmd);
  Answer a;
  const auto nl = out.rfind('\n');
  a.body = out.substr(0, nl);
  if (a.body.ends_with('\n')) a.body.pop_back();  // every answer here ends its line
  a.status = std::stoi(out.substr(nl + 1));
  return a;
}

// Whether two keys are the same key: one opens what the other sealed.
bool SameKey(const vault::Key& a, const vault::Key& b) {
  auto opened = b.Decrypt(a.Encrypt("проверка"));
  return opened && *opened == "проверка";
}

// curl's options for an unlock request with `password`.
std::string Post(const std::string& password) {
  return "-X POST -H 'X-Orbalt: 1' -H 'Content-Type: application/json' -d '{\"password\":\"" + password + "\"}'";
}

// A data folder whose key was made on another computer, with a copy under the backup
// password "секрет"; the test then runs on this computer, where only that copy opens it.
class UnlockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vault::ClearActiveKeyForTesting();
    platform::SetMachineSecretPath(tmp / "there/secret");
    auto made = vault::LoadOrCreate(dir);
    ASSERT_TRUE(made) << made.error().Message();
    key = *made;
    ASSERT_TRUE(vault::SetRecovery(dir, *key, vault::PBKDF2("секрет", kSalt, kIter, 32), kSalt, kIter));
    platform::SetMachineSecretPath(tmp / "here/secret");
    auto here = vault::LoadOrCreate(dir);
    ASSERT_FALSE(here);
    ASSERT_TRUE(here.error().Is(vault::ErrOtherComputer)) << here.error().Message();
  }
  void TearDown() override {
    if (server.joinable()) {
      // Whatever the test did, the page ends with the right password; a page already ended
      // refuses the connection, which is fine here.
      const std::string cmd = "curl -s -m 60 -o /dev/null " + Post("секрет") + " 'http://127.0.0.1:" +
                              std::to_string(port) + "/api/unlock' >/dev/null 2>&1";
      (void)!::system(cmd.c_str());
      server.join();
    }
    platform::SetMachineSecretPath(std::string(platform::kDefaultMachineSecretPath));
    vault::ClearActiveKeyForTesting();
  }

  void Start(UnlockOptions options = {}) {
    base::Signal* ready = &ready_;
    options.ready = [ready] { ready->Fire(); };
    server = std::thread([this, options] { result = ServeUnlock(dir, port, options); });
    ASSERT_TRUE(ready_.WaitFor(std::chrono::seconds(60)));
  }

  testutil::TempDir tmp;
  fs::path dir = tmp / "data";
  std::optional<vault::Key> key;
  int port = testutil::FreeTCPPort();
  std::thread server;
  base::Result<> result;
  base::Signal ready_;
};

TEST_F(UnlockTest, OnlyThisComputersOwnNamesWithThePortAreServed) {
  Start();
  const std::string p = std::to_string(port);
  const std::string other = std::to_string(port == 65535 ? port - 1 : port + 1);
  struct Case {
    std::string host;
    int status;
  };
  for (const Case& c : std::vector<Case>{{"127.0.0.1:" + p, 200},
                                         {"localhost:" + p, 200},
                                         {"LOCALHOST:" + p, 200},
                                         {"127.0.0.1", 403},
                                         {"localhost", 403},
                                         {"127.0.0.1:" + other, 403},
                                         {"evil.example:" + p, 403},
                                         {"evil.example", 403},
                                         {"", 403}}) {
    const auto a = Curl(port, "/api/ping", "", c.host);
    EXPECT_EQ(a.status, c.status) << "Host: " << c.host;
    EXPECT_EQ(a.body, c.status == 200 ? R"({"app":"Orbalt","data":")" + dir.string() + R"(","locked":true})"
                                      : "forbidden")
        << c.host;
    // The refusal comes before every route.
    if (c.status == 403) {
      EXPECT_EQ(Curl(port, "/api/unlock", Post("секрет"), c.host).status, 403) << c.host;
      EXPECT_EQ(Curl(port, "/", "", c.host).status, 403) << c.host;
    }
  }
  EXPECT_FALSE(vault::Active());
  EXPECT_EQ(Curl(port, "/api/unlock", Post("секрет"), "LOCALHOST:" + p).status, 200);
}

TEST_F(UnlockTest, RequestsWithoutTheHeaderOrByGetAreRefused) {
  Start();
  for (const std::string& args : {std::string("-X POST -d '{\"password\":\"секрет\"}'"),
                                  std::string("-H 'X-Orbalt: 1'"),
                                  std::string("-X POST -H 'X-Orbalt: 2' -d '{\"password\":\"секрет\"}'")}) {
    const auto a = Curl(port, "/api/unlock", args);
    EXPECT_EQ(a.status, 400) << args;
    EXPECT_EQ(a.body, R"({"error":"bad request"})") << args;
  }
  EXPECT_FALSE(vault::Active());
}

TEST_F(UnlockTest, EveryOtherPathIsThePage) {
  Start();
  for (const char* path : {"/", "/index.html", "/api/ui/show", "/#/login"}) {
    const std::string out = testutil::RunCommand("curl -s -m 60 -D - 'http://127.0.0.1:" + std::to_string(port) + path + "'");
    EXPECT_TRUE(out.starts_with("HTTP/1.1 200")) << path;
    EXPECT_NE(out.find("Content-Type: text/html; charset=utf-8"), std::string::npos) << out.substr(0, 300);
    EXPECT_NE(out.find("Cache-Control: no-store"), std::string::npos);
    EXPECT_NE(out.find("<title>Calmora Orbalt</title>"), std::string::npos);
    EXPECT_NE(out.find("Բացել / Открыть"), std::string::npos);
  }
}

TEST_F(UnlockTest, WrongPasswordsAreTriedOneAfterTheOther) {
  std::mutex mu;
  std::vector<std::string> seen;
  base::Signal second;
  UnlockOptions options;
  options.pause = [&](std::chrono::milliseconds d) {
    EXPECT_EQ(d, std::chrono::seconds(1));
    {
      std::lock_guard g(mu);
      seen.push_back("pause");
    }
    // The first failure holds the lock until the second attempt is seen waiting for it.
    EXPECT_TRUE(second.WaitFor(std::chrono::seconds(60)));
    std::lock_guard g(mu);
    seen.push_back("resume");
  };
  options.queued = [&] {
    {
      std::lock_guard g(mu);
      seen.push_back("queued");
    }
    second.Fire();
  };
  Start(options);
  Answer a1, a2;
  std::thread t1([&] { a1 = Curl(port, "/api/unlock", Post("неверно")); });
  // The second is sent once the first is inside its pause.
  ASSERT_TRUE(testutil::Eventually([&] {
    std::lock_guard g(mu);
    return !seen.empty();
  }, std::chrono::seconds(60)));
  std::thread t2([&] { a2 = Curl(port, "/api/unlock", Post("тоже неверно")); });
  t1.join();
  t2.join();
  EXPECT_EQ(seen, (std::vector<std::string>{"pause", "queued", "resume", "pause", "resume"}));
  for (const auto& a : {a1, a2}) {
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, R"({"error":"неверный пароль"})");
  }
  EXPECT_FALSE(vault::Active());
}

TEST_F(UnlockTest, RightPasswordOpensTheKeyForThisComputerAndFreesThePort) {
  Start();
  EXPECT_EQ(Curl(port, "/api/unlock", Post("неверно")).status, 400);
  const auto a = Curl(port, "/api/unlock", Post("секрет"));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"ok":true})");
  server.join();
  ASSERT_TRUE(result) << result.error().Message();
  const auto active = vault::Active();
  ASSERT_TRUE(active);
  EXPECT_TRUE(SameKey(*active, *key));
  // The key file now opens here without any password, and keeps its copy under it.
  vault::ClearActiveKeyForTesting();
  auto here = vault::LoadOrCreate(dir);
  ASSERT_TRUE(here) << here.error().Message();
  EXPECT_TRUE(SameKey(*here, *key));
  EXPECT_TRUE(vault::Unlock(dir, "секрет"));
  // The panel can take the address at once.
  auto panel = http::Server::Start("127.0.0.1", static_cast<std::uint16_t>(port),
                                   [](http::Response& w, http::Request&) { (void)w.Send(200, "panel"); });
  ASSERT_TRUE(panel) << panel.error().Message();
  EXPECT_EQ(Curl(port, "/").body, "panel");
  (*panel)->Close();
}

// A stop (the program's SIGINT or SIGTERM) ends the wait: the page goes, the port is free and
// the key file is as it was.
TEST_F(UnlockTest, AStopEndsTheWaitAndFreesThePort) {
  const std::string before = base::ReadWholeFile(dir / "key.dat").value_or("");
  ASSERT_FALSE(before.empty());
  std::stop_source stop;
  UnlockOptions options;
  options.stop = stop.get_token();
  Start(std::move(options));
  EXPECT_EQ(Curl(port, "/api/unlock", Post("неверно")).status, 400);
  stop.request_stop();
  server.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(base::ErrClosed)) << result.error().Message();
  EXPECT_FALSE(vault::Active());
  EXPECT_EQ(base::ReadWholeFile(dir / "key.dat").value_or(""), before);
  auto panel = http::Server::Start("127.0.0.1", static_cast<std::uint16_t>(port),
                                   [](http::Response& w, http::Request&) { (void)w.Send(200, "panel"); });
  ASSERT_TRUE(panel) << panel.error().Message();
  (*panel)->Close();
}

TEST_F(UnlockTest, PortInUseIsAnErrorAtOnce) {
  auto taken = http::Server::Start("127.0.0.1", static_cast<std::uint16_t>(port),
                                   [](http::Response& w, http::Request&) { (void)w.Send(200, "x"); });
  ASSERT_TRUE(taken);
  EXPECT_FALSE(ServeUnlock(dir, port));
  (*taken)->Close();
}

}  // namespace
}  // namespace orbalt::desktop
