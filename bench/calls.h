// The call records the benchmarks of the call log fill it with: the `i`-th of a run, started at
// `start`, in the mix of directions, results, lines and extensions of a busy call centre.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "base/files.h"
#include "base/json.h"
#include "base/time.h"
#include "store/cdr.h"
#include "store/jsonl.h"
#include "store/password.h"
#include "vault/line.h"

inline orbalt::store::CDR SampleCall(int i, orbalt::base::Time start) {
  const char* dirs[] = {"in", "in", "out", "internal"};
  const char* results[] = {"answered", "answered", "missed", "abandoned", "busy"};
  orbalt::store::CDR c;
  c.id = fmt::format("{:010x}", i);
  c.start = start;
  c.dir = dirs[i % 4];
  c.result = results[i % 5];
  c.answer = c.result == std::string("answered") ? c.start + std::chrono::seconds(8) : orbalt::base::Time();
  c.end = c.start + std::chrono::seconds(95);
  c.number = fmt::format("0{}", 91000000 + i % 900000);
  c.name = i % 4 ? "" : "Арам Петросян";
  c.line = i % 2 ? "Ucom-4821" : "МТС-1";
  c.imei = i % 2 ? "861234567890123" : "861234567890124";
  c.ext = std::to_string(100 + i % 40);
  c.path = orbalt::base::List<std::string>{"Меню «Главное»", "Очередь «Продажи»", c.ext};
  c.wait = 8;
  c.duration = c.answer.IsZero() ? 0 : 87;
  return c;
}

// `n` sealed calls of a minute each, spread evenly from the first second of this month up to
// now, written as the current month file under `dir`/cdr: every third outgoing, every fifth
// missed. `shape` then sets what a benchmark's own mix needs (direction, extension, line, path).
inline void FillMonthOfCalls(const std::filesystem::path& dir, int n,
                             const std::function<void(int i, orbalt::store::CDR&)>& shape) {
  using orbalt::base::Time;
  const Time now = Time::Now();
  const Time first = Time::Date(now.Year(), now.Month(), 1, 0, 0, 0, 0, now.Offset());
  const auto span = std::chrono::duration_cast<std::chrono::seconds>(now - first).count() + 1;
  std::string out;
  for (int i = 0; i < n; ++i) {
    orbalt::store::CDR c;
    c.id = orbalt::store::NewID();
    c.start = first + std::chrono::seconds(span * i / n);
    c.end = c.start + std::chrono::seconds(60);
    c.dir = i % 3 == 0 ? "out" : "in";
    c.number = fmt::format("+3749{:07d}", i);
    c.duration = 60;
    c.result = i % 5 == 0 ? "missed" : "answered";
    shape(i, c);
    out += orbalt::vault::SealLine(orbalt::base::json::Encode(c));
    out += '\n';
  }
  (void)orbalt::base::MakeDirs(dir / "cdr");
  std::ofstream(orbalt::store::monthFile(dir / "cdr", now), std::ios::binary) << out;
}
