// The browser's player seeks inside an encrypted recording by asking for ranges: each answer
// opens the file, rebuilds its header and decrypts only the chunks the range touches. Target:
// a 64 KiB range of a one-hour recording in well under 1 ms.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "app/panel/content.h"
#include "app/panel/serve.h"
#include "audio/wav.h"
#include "folder.h"
#include "http/recorder.h"
#include "vault/file.h"
#include "vault/key.h"

namespace {

namespace app = orbalt::app;

void BM_ServeRange(benchmark::State& state) {
  orbalt::vault::SetActive(orbalt::vault::RandomKey());
  Folder dir;
  const auto path = dir.Path() / "2026-03-10_12-00-00_101.wav";
  {
    auto out = orbalt::vault::Create(path);
    auto wav = out ? orbalt::audio::NewWAVStream(std::move(*out)) : decltype(orbalt::audio::NewWAVStream(nullptr))();
    if (!out || !wav) {
      state.SkipWithError("no recording");
      return;
    }
    std::string second(16000, '\0');
    for (std::size_t i = 0; i < second.size(); ++i) second[i] = static_cast<char>(i * 7);
    for (int s = 0; s < 3600; ++s) {
      (void)(*wav)->Write(std::span(reinterpret_cast<const std::uint8_t*>(second.data()), second.size()));
    }
    (void)(*wav)->Close();
  }
  const std::int64_t size = 44 + 3600LL * 16000;
  std::mt19937_64 rng(1);
  std::uniform_int_distribution<std::int64_t> start(0, size - 65536);
  std::int64_t bytes = 0;
  for (auto _ : state) {
    const std::int64_t from = start(rng);
    orbalt::http::Recorder rec;
    orbalt::http::TestRequest t;
    t.target = "/rec";
    t.headers.emplace_back("Range", "bytes=" + std::to_string(from) + "-" + std::to_string(from + 65535));
    auto req = orbalt::http::Request::ForTest(std::move(t), rec);
    auto& w = rec.Writer();
    w.Header().Set("Content-Type", "audio/wav");
    auto f = orbalt::vault::Open(path);
    auto file = app::fixWAV(std::move(*f));
    app::serveContent(w, req, *file, app::modifiedAt(path));
    (void)file->Close();
    if (rec.Status() != 206 || rec.Body().size() != 65536) {
      state.SkipWithError("wrong answer");
      return;
    }
    bytes += 65536;
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_ServeRange)->Unit(benchmark::kMicrosecond);

}  // namespace
