// A sound card without hardware for tests: ALSA's configuration is replaced by the test one,
// whose playback device writes every frame into a raw file and whose capture device reads a raw
// file (silence after its end). Made before any device is opened; the variables stay set for
// the rest of the program, each test pointing them at files of its own.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "base/testutil/temp_dir.h"

namespace orbalt::platform::testing {

class SoundCard {
 public:
  static constexpr std::string_view kPlayback = "orbalt_play";
  static constexpr std::string_view kCapture = "orbalt_rec";

  // `input`: the microphone's bytes, 16-bit little-endian mono PCM at 8000 Hz.
  explicit SoundCard(const std::vector<std::uint8_t>& input = {}) {
    const auto conf = testutil::SourceDir() / "src/platform/testdata/asound.conf";
    ::setenv("ALSA_CONFIG_PATH", conf.c_str(), 1);
    std::ofstream(in_, std::ios::binary).write(reinterpret_cast<const char*>(input.data()),
                                              static_cast<std::streamsize>(input.size()));
    ::setenv("ORBALT_ALSA_OUT", out_.c_str(), 1);
    ::setenv("ORBALT_ALSA_IN", in_.c_str(), 1);
  }

  // What was played so far (the file is written as the device plays, and made again when the
  // next device object opens it).
  std::vector<std::uint8_t> Played() const {
    std::ifstream f(out_, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  }

 private:
  testutil::TempDir dir_;
  std::filesystem::path out_ = dir_ / "played.raw";
  std::filesystem::path in_ = dir_ / "mic.raw";
};

}  // namespace orbalt::platform::testing
