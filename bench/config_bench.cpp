// Copying a large configuration: every reader of the store gets its own copy, so a copy must
// stay cheap at the sizes a busy exchange reaches.
#include <benchmark/benchmark.h>

#include <string>

#include "base/json.h"
#include "store/config.h"

namespace {

using namespace orbalt::store;

Config Large() {
  Config c;
  c.version = 4;
  c.language = "hy";
  for (int i = 0; i < 500; ++i) {
    Extension e;
    e.number = std::to_string(1000 + i);
    e.name = "Оператор " + std::to_string(i);
    e.password = "Kx7pQ2mN9a";
    e.modems = {"99000000000000" + std::to_string(100 + i % 50), "group:g1"};
    e.mobile = "+37491" + std::to_string(100000 + i);
    e.web.enabled = true;
    e.web.login = "operator" + std::to_string(i);
    e.web.salt = std::string(32, 'a');
    e.web.password_hash = std::string(64, 'b');
    e.web.perms = FullPerms();
    c.extensions.push_back(std::move(e));
  }
  for (int i = 0; i < 50; ++i) {
    Modem m;
    m.imei = "99000000000000" + std::to_string(100 + i);
    m.name = "Провайдер " + std::to_string(i);
    m.enabled = true;
    m.allow_out = true;
    m.inbound = {.type = "group", .id = "a1b2c3d4e5"};
    SIPTrunk t = DefaultTrunk();
    t.server = "sip" + std::to_string(i) + ".provider.example";
    t.username = "user" + std::to_string(i);
    t.secret = "secret-secret";
    t.match = "203.0.113.0/24, 198.51.100.9";
    t.dial_rules = {{.prepend = "374", .prefix = "0", .pattern = "XXXXXXXX", .callerid = ""},
                    {.prepend = "", .prefix = "", .pattern = "", .callerid = "10X"}};
    m.trunk = std::move(t);
    c.modems.push_back(std::move(m));
  }
  for (int i = 0; i < 1000; ++i) {
    ListEntry e{.pattern = "+3749" + std::to_string(1000000 + i),
                .note = "клиент " + std::to_string(i),
                .dest = {.type = "ext", .id = "1000"}};
    (i % 2 ? c.lists.vip : c.lists.black).push_back(std::move(e));
  }
  c.crm.due_hours = {{"critical", 4}, {"high", 24}, {"low", 168}, {"medium", 72}};
  return c;
}

void BM_CopyConfig(benchmark::State& state) {
  const Config c = Large();
  for (auto _ : state) {
    Config copy = c;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyConfig)->Unit(benchmark::kMicrosecond);

// For comparison: the JSON round trip that a copy spares every reader.
void BM_ConfigJSONRoundTrip(benchmark::State& state) {
  const Config c = Large();
  for (auto _ : state) {
    Config copy;
    const std::string text = orbalt::base::json::EncodeIndent(c, "", "  ");
    benchmark::DoNotOptimize(orbalt::base::json::Decode(text, copy));
  }
}
BENCHMARK(BM_ConfigJSONRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace
