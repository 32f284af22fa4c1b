// The call records the benchmarks of the call log fill it with: the `i`-th of a run, started at
// `start`, in the mix of directions, results, lines and extensions of a busy call centre.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <string>

#include "base/time.h"
#include "store/cdr.h"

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
