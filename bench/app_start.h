// The application on a benchmark's folder: the engine on a port the system picks and RTP ports
// from a range of this process's own, so that benchmark programs running side by side never
// meet on a port.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <memory>
#include <utility>

#include "app/app.h"
#include "base/files.h"
#include "base/json.h"
#include "folder.h"
#include "store/config.h"
#include "vault/file.h"

// Writes `cfg` with those ports as the folder's configuration and starts the application with
// `opts`; `portBase` keeps each benchmark program's ports apart. Null, and the benchmark
// skipped, when it does not start.
inline std::shared_ptr<orbalt::app::App> StartApp(benchmark::State& state, const Folder& dir,
                                                  orbalt::store::Config cfg, int portBase,
                                                  orbalt::app::Options opts = {}) {
  cfg.network.sip_port = 0;
  const int base = portBase + static_cast<int>(getpid() % 20) * 100;
  cfg.network.rtp_min = base;
  cfg.network.rtp_max = base + 98;
  (void)orbalt::base::MakeDirs(dir.Path());
  (void)orbalt::vault::WriteFileAtomic(dir.Path() / "config.json", orbalt::base::json::Encode(cfg));
  opts.engine.sipHost = "127.0.0.1";
  auto a = orbalt::app::newApp(dir.Path(), "bench", false, std::move(opts));
  if (!a) {
    state.SkipWithError(a.error().Message().c_str());
    return nullptr;
  }
  return *a;
}
