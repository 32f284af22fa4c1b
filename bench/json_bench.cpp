// Encoding and decoding a record of about thirty fields, the size of the larger sections of the
// configuration and of a call record, which are written and read many times a second.
#include <benchmark/benchmark.h>

#include <string>

#include "base/json.h"

namespace {

using orbalt::base::List;
using orbalt::base::Map;
using orbalt::base::Time;
using orbalt::base::json::Field;
using orbalt::base::json::Fields;
using orbalt::base::json::OmitEmpty;
namespace json = orbalt::base::json;

struct Dest {
  std::string type;
  std::string id;
  static constexpr auto kJsonFields = Fields(Field("type", &Dest::type), Field("id", &Dest::id));
};

struct Line {
  std::string imei;
  std::string name;
  std::string sim_number;
  std::string pin;
  bool enabled = false;
  Dest inbound;
  bool allow_in = false;
  bool allow_out = false;
  bool allow_sms = false;
  bool allow_dialer = false;
  std::int64_t sms_per_hour = 0;
  std::int64_t sms_per_day = 0;
  std::string ussd_balance;
  bool record = false;
  std::string operator_name;
  std::int64_t signal = 0;
  double balance = 0;
  Time last_seen;
  Time last_call;
  std::int64_t calls_in = 0;
  std::int64_t calls_out = 0;
  std::int64_t sms_sent = 0;
  std::int64_t restarts = 0;
  List<std::string> groups;
  Map<std::int64_t> counters;
  std::string note;
  std::string status;
  bool roaming = false;
  std::string country;
  std::string firmware;
  static constexpr auto kJsonFields = Fields(
      Field("imei", &Line::imei), Field("name", &Line::name),
      Field("sim_number", &Line::sim_number), Field("pin", &Line::pin),
      Field("enabled", &Line::enabled), Field("inbound", &Line::inbound),
      Field("allow_in", &Line::allow_in), Field("allow_out", &Line::allow_out),
      Field("allow_sms", &Line::allow_sms), Field("allow_dialer", &Line::allow_dialer),
      Field("sms_per_hour", &Line::sms_per_hour), Field("sms_per_day", &Line::sms_per_day),
      Field("ussd_balance", &Line::ussd_balance), Field("record", &Line::record),
      Field("operator", &Line::operator_name), Field("signal", &Line::signal),
      Field("balance", &Line::balance), Field("last_seen", &Line::last_seen),
      Field("last_call", &Line::last_call), Field("calls_in", &Line::calls_in),
      Field("calls_out", &Line::calls_out), Field("sms_sent", &Line::sms_sent),
      Field("restarts", &Line::restarts), Field("groups", &Line::groups),
      Field("counters", &Line::counters), OmitEmpty("note", &Line::note),
      Field("status", &Line::status), Field("roaming", &Line::roaming),
      Field("country", &Line::country), Field("firmware", &Line::firmware));
};

Line Sample() {
  Line l;
  l.imei = "861234567890123";
  l.name = "Билайн офис";
  l.sim_number = "+37491123456";
  l.pin = "1234";
  l.enabled = true;
  l.inbound = Dest{"queue", "a1b2c3d4e5"};
  l.allow_in = l.allow_out = l.allow_sms = true;
  l.sms_per_hour = 60;
  l.sms_per_day = 500;
  l.ussd_balance = "*102#";
  l.operator_name = "Beeline AM";
  l.signal = 23;
  l.balance = 1520.75;
  l.last_seen = Time::Date(2024, 3, 5, 9, 7, 3, 123456789, 4 * 3600);
  l.last_call = Time::Date(2024, 3, 5, 8, 59, 12, 500000000, 4 * 3600);
  l.calls_in = 1234;
  l.calls_out = 987;
  l.sms_sent = 42;
  l.groups = {"g1", "g2", "sales"};
  l.counters = {{"busy", 3}, {"failed", 1}, {"answered", 1200}};
  l.note = "основная линия <отдел продаж>";
  l.status = "ready";
  l.country = "374";
  l.firmware = "11.608.14.15.311";
  return l;
}

void BM_Encode(benchmark::State& state) {
  const Line l = Sample();
  for (auto _ : state) benchmark::DoNotOptimize(json::Encode(l));
}
BENCHMARK(BM_Encode);

void BM_EncodeIndent(benchmark::State& state) {
  const Line l = Sample();
  for (auto _ : state) benchmark::DoNotOptimize(json::EncodeIndent(l, "", "  "));
}
BENCHMARK(BM_EncodeIndent);

void BM_Decode(benchmark::State& state) {
  const std::string text = json::Encode(Sample());
  for (auto _ : state) {
    Line l;
    if (!json::Decode(text, l)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(l);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Decode);

// Keys that match only ignoring case, and keys the record does not have.
void BM_DecodeFoldedAndUnknownKeys(benchmark::State& state) {
  std::string text = json::Encode(Sample());
  for (std::size_t i = 2; i + 3 < text.size(); ++i) {
    if (text[i - 2] == '{' || text[i - 2] == ',') {
      if (text[i - 1] == '"' && text[i] >= 'a' && text[i] <= 'z') text[i] -= 'a' - 'A';
    }
  }
  text.insert(1, R"("extra_one":[1,2,{"x":"y"}],"extra_two":"text",)");
  for (auto _ : state) {
    Line l;
    if (!json::Decode(text, l)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(l);
  }
}
BENCHMARK(BM_DecodeFoldedAndUnknownKeys);

}  // namespace
