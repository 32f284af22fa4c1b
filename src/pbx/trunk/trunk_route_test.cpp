// Inbound trunk calls routed end to end, with SIPp as the provider: the caller's keys come as
// telephone events and choose in the line's voice menu, and a call with audio reaches a baresip
// extension, is answered, recorded and ended, the provider's tone heard by the phone and kept
// in the recording.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cmath>
#include <numbers>
#include <random>
#include <fmt/ranges.h>

#include "base/testutil/command.h"
#include "g711/g711.h"
#include "media/tones.h"
#include "pbx/call.h"
#include "pbx/testing/baresip_test_support.h"
#include "pbx/testing/dial_test_support.h"
#include "pbx/testing/phone_test_support.h"
#include "pbx/testing/trunk_test_support.h"

namespace orbalt::pbx::testing {
namespace {

using Path = std::vector<std::string>;

// A port for SIPp's audio (and the one two above, which it takes for video) that nobody holds.
// It lies above the kernel's ephemeral ports (up to 60999), so no socket bound to port 0 by
// another test can take it between this check and SIPp's bind, and above every range the
// engine and RTP tests use.
std::uint16_t SippMediaPort() {
  static std::mt19937 rng{std::random_device{}()};
  const auto free = [](int port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
  };
  std::uniform_int_distribution<int> pick(61000 / 4, 65520 / 4);
  for (int tries = 0; tries < 1000; ++tries) {
    const int port = pick(rng) * 4;
    if (free(port) && free(port + 1) && free(port + 2) && free(port + 3)) return static_cast<std::uint16_t>(port);
  }
  return testutil::FreeUDPPort();
}

constexpr double kToneHz = 1000;

// The 20 ms frames of `pcm` (16-bit little-endian, 8000 Hz) that are mostly a tone of `hz`: a
// Goertzel filter on the tone's frequency holds more than half of the frame's energy.
int ToneFrames(const std::vector<std::uint8_t>& pcm, double hz) {
  constexpr std::size_t kN = 160;
  const double coeff = 2 * std::cos(2 * std::numbers::pi * hz / 8000);
  int frames = 0;
  for (std::size_t at = 0; at + 2 * kN <= pcm.size(); at += 2 * kN) {
    double s1 = 0, s2 = 0, energy = 0;
    for (std::size_t i = 0; i < kN; ++i) {
      const auto x = static_cast<double>(
          static_cast<std::int16_t>(pcm[at + 2 * i] | static_cast<std::uint16_t>(pcm[at + 2 * i + 1] << 8)));
      energy += x * x;
      const double s = x + coeff * s1 - s2;
      s2 = s1;
      s1 = s;
    }
    const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    // Silence and the faint noise of a codec are no tone.
    if (energy > kN * 100.0 * 100.0 && power > 0.5 * energy * kN / 2) ++frames;
  }
  return frames;
}

class TrunkRouteTest : public TrunkCallFixture {
 protected:
  void SetUp() override {
    NeedSipp();
    TrunkCallFixture::SetUp();
    // The engine's own routing takes the calls, not the claimant.
    extraOptions.incoming = nullptr;
    extraHooks.CDR = records.Hook();
  }

  // A provider known by its address whose calls go to `dest`, on a line that is recorded.
  static store::Config WithLine(store::Dest dest) {
    auto line = TrunkLine(kTrunkA, "Провайдер", ByAddress(At("127.0.0.1", 5060)));
    line.allow_in = true;
    line.inbound = std::move(dest);
    line.record = true;
    auto cfg = WithTrunks({line});
    cfg.hours.forced = "open";
    return cfg;
  }

  // SIPp as the provider calling in, with its audio on a port of its own.
  std::unique_ptr<Sipp> Caller(const char* scenario) {
    return std::make_unique<Sipp>(
        run, std::vector<std::string>{fmt::format("127.0.0.1:{}", pbx->SIPPort()), "-sf", Sipp::Scenario(scenario),
                                      "-m", "1", "-mi", "127.0.0.1", "-mp", std::to_string(SippMediaPort())});
  }

  // The one record of the call, once it is written.
  std::optional<store::CDR> Record(std::chrono::milliseconds wait = 10s) {
    if (!WaitFor([&] { return !records.Records().empty(); }, wait)) return std::nullopt;
    const auto all = records.Records();
    EXPECT_EQ(all.size(), 1u);
    return all.front();
  }

  testutil::TempDir run;  // SIPp's folder, with the audio it plays
  CDRSink records;
};

// ---- Keys as telephone events choose in the line's voice menu

struct MenuCase {
  const char* name;
  const char* keys;
  const char* rings;  // the extension whose phone the menu rings
  Path path;
};

void PrintTo(const MenuCase& c, std::ostream* os) { *os << c.name; }

class TrunkMenuKeys : public TrunkRouteTest, public ::testing::WithParamInterface<MenuCase> {};

TEST_P(TrunkMenuKeys, ProviderEventsChooseInTheMenu) {
  const MenuCase& tc = GetParam();
  auto cfg = WithLine({"ivr", "main"});
  cfg.sounds.push_back({"hello", "Приветствие", "hello.wav", 0, ""});
  // Option 2 rings 102; the other extensions can be dialled directly.
  cfg.ivrs.push_back(store::IVR{.id = "main",
                                .name = "Главное",
                                .greeting = "hello",
                                .timeout = 30,
                                .direct_dial = true,
                                .options = base::List<store::IVROption>(
                                    std::vector<store::IVROption>{{"2", {"ext", "102"}}})});
  // The provider plays its keys in real time, so the engine runs on the real clock too and the
  // test waits for what the keys lead to; the menu's 30 s for a key only bounds a failing run.
  engineClock = &base::SystemClock();
  Start(cfg);
  engine = pbx.get();
  WriteSound("hello.wav", 1600);
  Resolved();
  Phone phone(tc.rings, Engine());
  ASSERT_EQ(Authenticated(Register(phone.Addr(), tc.rings), tc.rings, PhonePasswords().at(tc.rings)).Status, 200);

  testutil::RunCommand(fmt::format("/usr/bin/python3 {} {} {}",
                                   (testutil::SourceDir() / "src/pbx/testdata/sipp/key_events.py").string(),
                                   (run.Path() / "keys.pcap").string(), tc.keys));
  auto sipp = Caller("trunk_in_keys.xml");
  ASSERT_TRUE(phone.Next("INVITE", 30s)) << sipp->Report() << AllTrace();
  phone.Reply(200);
  ASSERT_TRUE(WaitFor([&] {
    const auto rows = pbx->Calls();
    return rows.size() == 1 && rows[0].state == "разговор";
  }));
  phone.Bye();
  EXPECT_EQ(sipp->Wait(), 0) << sipp->Report();
  const auto r = Record();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->dir, "in");
  EXPECT_EQ(r->number, "+37499000555");
  EXPECT_EQ(r->ext, tc.rings);
  EXPECT_EQ(r->result, "answered");
  EXPECT_EQ(Path(r->path.begin(), r->path.end()), tc.path);
}

INSTANTIATE_TEST_SUITE_P(
    TrunkRoute, TrunkMenuKeys,
    ::testing::Values(MenuCase{"AnOption", "2", "102", {"Меню «Главное»", "Нажал 2", "102", "102"}},
                      // Three presses in a row, each sent as several packets: every press counts once.
                      MenuCase{"AnExtensionDialledDirectly", "103", "103", {"Меню «Главное»", "Набрал 103", "103", "103"}}),
    [](const ::testing::TestParamInfo<MenuCase>& info) { return std::string(info.param.name); });

// ---- End to end with a real phone

TEST_F(TrunkRouteTest, ProviderAudioReachesARecordedPhoneCall) {
  NeedBaresip();
  // Real time for the phone: the process's media clock and the system clock.
  engineClock = &base::SystemClock();
  media = nullptr;
  auto cfg = WithLine({"ext", "101"});
  cfg.recording.enabled = true;
  cfg.recording.inbound = true;
  Start(cfg);
  engine = pbx.get();
  Resolved();

  // A second of the tone, looped by the provider for as long as the call lasts.
  const auto tone = media::sine(std::array{kToneHz}, 8000, 0, 0.5);
  {
    std::ofstream out(run.Path() / "tone.alaw", std::ios::binary);
    const auto alaw = g711::Encode(g711::kPCMA, tone);
    out.write(reinterpret_cast<const char*>(alaw.data()), static_cast<std::streamsize>(alaw.size()));
  }
  // The phone answers by itself and says nothing.
  Baresip phone("101", "s3cret", pbx->SIPPort(), PCM(30 * 16000, 0), true);
  ASSERT_TRUE(WaitFor([&] { return pbx->registration("101").has_value(); }, 15s)) << phone.Out();

  auto sipp = Caller("trunk_in_tone.xml");
  EXPECT_TRUE(WaitFor([&] { return ToneFrames(phone.Heard(), kToneHz) >= 25; }, 20s))
      << "the phone does not hear the provider's tone\n"
      << phone.Out() << sipp->Report() << fmt::format("{}", fmt::join(log.Lines(), "\n"));
  phone.Command("/hangup");
  EXPECT_EQ(sipp->Wait(), 0) << sipp->Report();

  const auto r = Record();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->dir, "in");
  EXPECT_EQ(r->number, "+37499000666");
  EXPECT_EQ(r->line, "Провайдер");
  EXPECT_EQ(r->ext, "101");
  EXPECT_EQ(r->result, "answered");
  EXPECT_EQ(r->recording, "2026-12-06/090500_in_+37499000666_101.wav");
  auto pcm = audio::ReadWAV(dir.Path() / "recordings" / r->recording);
  ASSERT_TRUE(pcm) << pcm.error().Message();
  EXPECT_GE(ToneFrames(*pcm, kToneHz), 25) << "the recording does not hold the provider's tone";
}

}  // namespace
}  // namespace orbalt::pbx::testing
