// A sound file of any bytes, plain or encrypted under the data key, gives its audio or one of
// the WAV errors, never a crash; audio behind the header the writer makes reads back unchanged.

#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "audio/wav.h"
#include "check.h"
#include "vault/key.h"
#include "vault/stream.h"

namespace {

// The file every run writes; in memory where the machine has /dev/shm.
const std::string& Path() {
  static const std::string path = [] {
    const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    return std::string(dir) + "/orbalt-wav-fuzz-" + std::to_string(getpid()) + ".wav";
  }();
  return path;
}

void WriteFile(std::string_view bytes) {
  FILE* f = std::fopen(Path().c_str(), "wb");
  FUZZ_CHECK(f != nullptr);
  FUZZ_CHECK(std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size());
  FUZZ_CHECK(std::fclose(f) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orbalt::vault::SetActive(*orbalt::vault::NewKey(std::string_view("0123456789abcdef0123456789abcdef")));
  std::atexit([] { std::remove(Path().c_str()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const bool sealed = in.ConsumeBool();
  const bool ours = in.ConsumeBool();
  std::string bytes = in.ConsumeRemainingBytesAsString();
  const std::string pcm = bytes;
  if (ours) {
    const auto header = orbalt::audio::WAVHeader(pcm.size());
    bytes.insert(0, reinterpret_cast<const char*>(header.data()), header.size());
  }
  WriteFile(sealed ? orbalt::vault::Seal(bytes) : bytes);

  auto audio = orbalt::audio::ReadWAV(Path());
  if (ours) {
    FUZZ_CHECK(audio.has_value());
    FUZZ_CHECK(std::string(audio->begin(), audio->end()) == pcm);
  }
  if (!audio) {
    // Plain bytes that begin like an encrypted stream are read as one, and do not open.
    FUZZ_CHECK(audio.error().Is(orbalt::vault::ErrCorrupt) ||
               audio.error().Is(orbalt::audio::ErrNotWAV) ||
               audio.error().Is(orbalt::audio::ErrWAVFormat) ||
               audio.error().Is(orbalt::audio::ErrWAVNoData));
  }
  return 0;
}
