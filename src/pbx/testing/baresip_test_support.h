// A real SIP phone for engine tests: baresip, registered as an extension, in a folder of its
// own.
#pragma once

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "audio/wav.h"
#include "pbx/testing/test_support.h"

namespace orbalt::pbx::testing {

// A port for a baresip phone's SIP: it listens there on UDP and TCP, and for TLS on the next
// port; it cannot start when any of the three is taken.
inline std::uint16_t FreeBaresipPort() {
  for (int tries = 0; tries < 100; ++tries) {
    const std::uint16_t port = testutil::FreeTCPAndUDPPort();
    if (port == 0 || port == 65535) continue;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port + 1));
    const bool free = ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    if (free) return port;
  }
  return testutil::FreeUDPPort();
}

// A tone of `hz` at half scale, 16-bit little-endian, for `seconds`.
inline std::vector<std::uint8_t> Tone(double hz, int seconds) {
  std::vector<std::uint8_t> pcm;
  for (int i = 0; i < 8000 * seconds; i++) {
    const auto v = static_cast<std::int16_t>(16000 * std::sin(2 * M_PI * hz * i / 8000));
    pcm.push_back(static_cast<std::uint8_t>(v & 0xff));
    pcm.push_back(static_cast<std::uint8_t>((v >> 8) & 0xff));
  }
  return pcm;
}

// The 20 ms frames that carry sound (not silence, not the faint noise of a codec).
inline int LoudFrames(const std::vector<std::uint8_t>& pcm) {
  int n = 0;
  for (std::size_t at = 0; at + 320 <= pcm.size(); at += 320) {
    double energy = 0;
    for (std::size_t i = at; i < at + 320; i += 2) {
      const double x = static_cast<std::int16_t>(pcm[i] | (pcm[i + 1] << 8));
      energy += x * x;
    }
    n += std::sqrt(energy / 160) > 2000 ? 1 : 0;
  }
  return n;
}

// Fails the test when baresip is missing.
inline void NeedBaresip() {
  if (!std::filesystem::exists("/usr/bin/baresip")) {
    GTEST_FAIL() << "baresip is not installed (scripts/setup.sh installs it)";
  }
}

// A baresip phone registered as an extension: it sends the given audio as its microphone,
// dumps what it hears, answers by itself when told to, and takes console commands
// (dial, hold, resume, hang up) over UDP.
class Baresip {
 public:
  Baresip(std::string ext, const std::string& password, int enginePort, const PCM& mic, bool autoAnswer)
      : ext(std::move(ext)) {
    auto w = audio::CreateWAV(dir_.Path() / "tone.wav");
    EXPECT_TRUE(w) << w.error().Message();
    if (w) {
      (*w)->Write(mic);
      EXPECT_TRUE((*w)->Close());
    }
    std::ofstream(dir_.Path() / "accounts") << fmt::format(
        "<sip:{}@127.0.0.1:{}>;auth_pass={};answermode={};regint=600;audio_codecs=PCMU\n", this->ext, enginePort,
        password, autoAnswer ? "auto" : "manual");
    // The ports are free when chosen, but another program may take one before baresip binds it:
    // baresip then gives up (its SIP) or goes on without its console, and starts again on others.
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (Start()) return;
    }
    ADD_FAILURE() << "baresip found its ports taken at every start:\n" << Out();
  }

  const std::string ext;

  // A console command ("/dial ...", "/hold", "/resume", "/hangup").
  void Command(std::string_view cmd) {
    Peer p;
    const std::string line = std::string(cmd) + "\n";
    p.SendBytes({reinterpret_cast<const std::uint8_t*>(line.data()), line.size()}, At("127.0.0.1", cons_));
  }
  // What it heard so far: the audio of its dump (the dump's sizes are written only at its end).
  std::vector<std::uint8_t> Heard() const {
    for (const auto& e : std::filesystem::directory_iterator(dir_.Path())) {
      const std::string name = e.path().filename().string();
      if (!name.starts_with("dump-") || !name.ends_with("-dec.wav")) continue;
      const std::string data = Slurp(e.path());
      const auto at = data.find("data");
      if (at == std::string::npos || data.size() < at + 8) return {};
      return std::vector<std::uint8_t>(data.begin() + static_cast<std::ptrdiff_t>(at + 8), data.end());
    }
    return {};
  }
  std::string Out() const { return Slurp(dir_.Path() / "baresip.out"); }

 private:
  // One start on ports chosen now; false when it lost one of them.
  bool Start() {
    process_.reset();
    std::filesystem::remove(dir_.Path() / "baresip.out");
    cons_ = testutil::FreeTCPAndUDPPort();
    std::ofstream(dir_.Path() / "config") << fmt::format(
        "poll_method\tepoll\n"
        "sip_listen\t127.0.0.1:{}\n"
        "audio_player\taubridge,nowhere\n"
        "audio_alert\taubridge,nowhere\n"
        "audio_source\taufile,{}\n"
        "ausrc_srate\t8000\n"
        "auplay_srate\t8000\n"
        "ausrc_channels\t1\n"
        "auplay_channels\t1\n"
        "module_path\t/usr/lib/baresip/modules\n"
        "module\tg711.so\n"
        "module\taufile.so\n"
        "module\taubridge.so\n"
        "module\tsndfile.so\n"
        "module\tcons.so\n"
        "module_app\tmenu.so\n"
        "module_app\taccount.so\n"
        "cons_listen\t127.0.0.1:{}\n"
        "snd_path\t{}\n",
        FreeBaresipPort(), (dir_.Path() / "tone.wav").string(), cons_, dir_.Path().string());
    process_ = std::make_unique<testutil::Process>(
        std::vector<std::string>{"baresip", "-f", dir_.Path().string(), "-t", "60"}, dir_.Path(), "baresip.out");
    // It binds every port before it says it is ready, or gives up.
    testutil::Eventually(
        [&] {
          const std::string out = Out();
          return out.find("baresip is ready.") != std::string::npos || out.find("init failed") != std::string::npos;
        },
        std::chrono::seconds(60));
    return Out().find("Address already in use") == std::string::npos;
  }

  testutil::TempDir dir_;
  // The console listens on TCP and UDP at this port and is given up, with every command sent
  // to it, when either is taken: both must be free.
  std::uint16_t cons_ = 0;
  std::unique_ptr<testutil::Process> process_;
};

}  // namespace orbalt::pbx::testing
