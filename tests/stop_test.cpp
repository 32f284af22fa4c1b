// The program stopped as a service manager stops it, while its SIP trunk is registered with a
// provider that has gone away since: it still unregisters, and it ends by itself with success
// instead of holding its port until the unregistration's transaction gives up.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "pbx/testing/trunk_test_support.h"
#include "sip/message.h"
#include "store/store.h"
#include "support/process.h"

namespace orbalt::tests {
namespace {

using pbx::testing::At;
using pbx::testing::Sipp;

// A configuration in `dir` whose SIP and panel ports are free and whose one trunk registers with `provider`.
void WriteConfig(const std::filesystem::path& dir, const base::Addr& provider) {
  auto opened = store::Store::Open(dir);
  ASSERT_TRUE(opened) << opened.error().Message();
  const auto tuned = pbx::testing::TestConfig();
  auto r = opened->store->Update([&](store::Config& c) {
    c.network.sip_port = testutil::FreeUDPPort();
    c.network.ui_port = testutil::FreeTCPPort();
    c.network.rtp_min = tuned.network.rtp_min;
    c.network.rtp_max = tuned.network.rtp_max;
    c.modems.push_back(pbx::testing::TrunkLine(pbx::testing::kTrunkA, "Провайдер", pbx::testing::Provider(provider)));
    return base::Result<>{};
  });
  ASSERT_TRUE(r) << r.error().Message();
}

// A socket that takes over a UDP port on loopback and answers nothing.
class Silent {
 public:
  explicit Silent(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~Silent() { ::close(fd_); }
  Silent(const Silent&) = delete;
  Silent& operator=(const Silent&) = delete;

  bool Bound() const { return bound_; }
  // The next SIP request of this method, others passed over; nothing within `limit`.
  std::optional<sip::Msg> Next(std::string_view method, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) continue;
      auto m = sip::Parse(std::string_view(buf, static_cast<std::size_t>(n)));
      if (m && m->Request && m->Method == method) return *m;
    }
  }

 private:
  int fd_;
  bool bound_ = false;
};

TEST(Stop, UnregistersFromAProviderThatHasGoneAndEndsWithSuccess) {
  pbx::testing::NeedSipp();
  testutil::TempDir run, data, home;
  std::uint16_t port = 0;
  const auto scenario = (testutil::SourceDir() / "tests/testdata/sipp/registrar_then_gone.xml").string();
  auto registrar = Sipp::Listening(run, {"-sf", scenario, "-m", "1"}, port);
  WriteConfig(data.Path(), At("127.0.0.1", port));
  if (HasFatalFailure()) return;

  Program orbalt({ORBALT_PROGRAM, "--data", data.Path().string()}, home.Path(), {{"HOME", home.Path().string()},
                                   {"ORBALT_MACHINE_SECRET", (home / "secret").string()}});
  ASSERT_TRUE(orbalt.WaitOutput("☁ Провайдер: зарегистрирован на 127.0.0.1:" + std::to_string(port)))
      << orbalt.Output() << registrar->Report();
  ASSERT_EQ(registrar->Wait(Program::kPatience), 0) << registrar->Report();

  // The provider's port is silent now: it only shows what still comes there.
  Silent gone(port);
  ASSERT_TRUE(gone.Bound()) << "another program took the provider's port";
  ASSERT_TRUE(orbalt.Signal(SIGTERM));
  const auto unregister = gone.Next("REGISTER", Program::kPatience);
  ASSERT_TRUE(unregister) << orbalt.Output();
  EXPECT_EQ(unregister->Get("Expires"), "0");
  EXPECT_EQ(orbalt.Wait(), 0) << orbalt.Output();
  EXPECT_NE(orbalt.Output().find("Orbalt остановлен"), std::string::npos) << orbalt.Output();
}

}  // namespace
}  // namespace orbalt::tests
