// The contact store at the size of a large client base: 100,000 contacts with two phones each
// and 5,000 organisations, encrypted at rest. Lookups run for every call, SMS and journal row;
// searches for every list the operators open.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "base/json.h"
#include "base/time.h"
#include "store/contacts.h"
#include "store/store.h"
#include "vault/file.h"
#include "vault/key.h"

namespace {

namespace fs = std::filesystem;
using namespace orbalt::store;
using orbalt::base::Time;

constexpr int kContacts = 100000;
constexpr int kOrgs = 5000;

const char* const kFirst[] = {"Анна", "Пётр", "Мария", "Арам", "Ирина", "Давид", "Ольга", "Гор"};
const char* const kLast[] = {"Иванов", "Петросян", "Смирнов", "Саркисян", "Кузнецов",
                             "Акопян", "Попов", "Григорян", "Соколов", "Манукян"};

std::string Phone(int n) { return std::to_string(n); }

struct Fixture {
  fs::path dir;
  std::shared_ptr<Store> config;
  std::shared_ptr<Contacts> contacts;

  Fixture() {
    char tmpl[] = "/tmp/orbalt-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    orbalt::vault::SetActive(orbalt::vault::RandomKey());
    config = Store::Open(dir).value().store;

    orbalt::base::List<Org> orgs;
    for (int i = 0; i < kOrgs; ++i) {
      Org o;
      o.id = "o" + std::to_string(100000 + i);
      o.name = std::string("Организация ") + kLast[i % 10] + " " + std::to_string(i);
      o.phones = {"010 " + Phone(500000 + i)};
      o.emails = {"office" + std::to_string(i) + "@firm.am"};
      o.addresses = {"Ереван, ул. Абовяна " + std::to_string(i % 100)};
      o.vip = i % 50 == 0;
      o.manager = i % 7 == 0 ? "101" : "";
      o.created = o.updated = Time::Date(2024, 1, 1);
      orgs.push_back(std::move(o));
    }
    orbalt::base::List<Contact> contacts;
    for (int i = 0; i < kContacts; ++i) {
      Contact c;
      c.id = "c" + std::to_string(1000000 + i);
      c.name = std::string(kLast[i % 10]) + " " + kFirst[(i / 10) % 8] + " " + std::to_string(i);
      c.salutation = kFirst[(i / 10) % 8];
      c.company = i % 5 ? std::string("Организация ") + std::to_string(i % kOrgs) : "";
      c.org_id = i % 5 ? "o" + std::to_string(100000 + i % kOrgs) : "";
      c.position = i % 3 ? "менеджер" : "";
      c.phones = {"+374 91 " + Phone(100000 + i), "0" + Phone(77000000 + i)};
      c.emails = {"client" + std::to_string(i) + "@mail.am"};
      c.messengers = {{.type = "telegram", .value = "@client" + std::to_string(i), .label = ""}};
      c.addresses = {"Ереван, пр. Маштоца " + std::to_string(i % 200)};
      c.notes = i % 4 ? "" : "звонить после обеда, спросить про заказ";
      c.tags = i % 20 ? orbalt::base::List<std::string>{"опт"} : orbalt::base::List<std::string>{"VIP", "опт"};
      c.vip = i % 20 == 0;
      c.black = i % 97 == 0;
      c.next_at = i % 10 ? "" : "2025-01-01";
      c.birthday = "1980-03-15";
      c.created = c.updated = Time::Date(2024, 1, 1);
      contacts.push_back(std::move(c));
    }
    (void)orbalt::vault::WriteFileAtomic(dir / "orgs.json", orbalt::base::json::EncodeIndent(orgs, "", " "));
    (void)orbalt::vault::WriteFileAtomic(dir / "contacts.json",
                                         orbalt::base::json::EncodeIndent(contacts, "", " "));
    this->contacts = OpenContacts(dir / "contacts.json", CountryOf(config)).value();
  }
  ~Fixture() { fs::remove_all(dir); }
};

Fixture& F() {
  static Fixture f;
  return f;
}

void BM_LookupHit(benchmark::State& state) {
  auto& s = *F().contacts;
  int i = 0;
  for (auto _ : state) {
    // The second phone, typed in international form.
    auto c = s.Lookup("+374 77 " + Phone(1000000 + (i++ * 7919) % kContacts).substr(1));
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_LookupHit)->Unit(benchmark::kMicrosecond);

void BM_LookupMiss(benchmark::State& state) {
  auto& s = *F().contacts;
  for (auto _ : state) benchmark::DoNotOptimize(s.Lookup("+374 55 123456"));
}
BENCHMARK(BM_LookupMiss)->Unit(benchmark::kMicrosecond);

void BM_Caller(benchmark::State& state) {
  auto& s = *F().contacts;
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.Caller("0" + Phone(77000000 + (i++ * 7919) % kContacts)));
  }
}
BENCHMARK(BM_Caller)->Unit(benchmark::kMicrosecond);

void BM_Get(benchmark::State& state) {
  auto& s = *F().contacts;
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.Get("c" + std::to_string(1000000 + (i++ * 7919) % kContacts)));
  }
}
BENCHMARK(BM_Get)->Unit(benchmark::kMicrosecond);

void Search(benchmark::State& state, const Filter& f) {
  auto& s = *F().contacts;
  std::size_t n = 0;
  for (auto _ : state) {
    auto list = s.All(f, 2000);
    n = list.size();
    benchmark::DoNotOptimize(list);
  }
  state.counters["rows"] = static_cast<double>(n);
}
void BM_AllText(benchmark::State& state) { Search(state, {.query = "саркисян арам"}); }
void BM_AllDigits(benchmark::State& state) { Search(state, {.query = "123"}); }
void BM_AllTag(benchmark::State& state) { Search(state, {.tag = "vip"}); }
void BM_AllDue(benchmark::State& state) { Search(state, {.due = true}); }
void BM_AllWhole(benchmark::State& state) { Search(state, {}); }
BENCHMARK(BM_AllText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AllDigits)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AllTag)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AllDue)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AllWhole)->Unit(benchmark::kMillisecond);

void BM_OrgsWhole(benchmark::State& state) {
  auto& s = *F().contacts;
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.Orgs({}, 2000));
    benchmark::DoNotOptimize(s.MemberCounts());
  }
}
BENCHMARK(BM_OrgsWhole)->Unit(benchmark::kMillisecond);

void BM_OpenContacts(benchmark::State& state) {
  auto& f = F();
  for (auto _ : state) {
    auto s = OpenContacts(f.dir / "contacts.json", CountryOf(f.config));
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_OpenContacts)->Unit(benchmark::kMillisecond)->Iterations(3);

// One Greeted (the whole list encoded, encrypted and written), with a reader looking numbers
// up meanwhile: the longest of its waits is what a call's name lookup may wait for a change.
void BM_Greeted(benchmark::State& state) {
  auto& s = *F().contacts;
  std::atomic<bool> stop = false;
  std::atomic<std::int64_t> longest = 0;
  std::thread reader([&] {
    int i = 0;
    while (!stop.load()) {
      const auto t0 = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(s.Lookup("0" + Phone(77000000 + (i++ * 7919) % kContacts)));
      const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::steady_clock::now() - t0).count();
      std::int64_t cur = longest.load();
      while (us > cur && !longest.compare_exchange_weak(cur, us)) {
      }
    }
  });
  int i = 0;
  for (auto _ : state) {
    auto r = s.Greeted("c" + std::to_string(1000000 + i++), Time::Now());
    if (!r) state.SkipWithError(r.error().Message().c_str());
  }
  stop = true;
  reader.join();
  state.counters["longest_lookup_wait_ms"] = static_cast<double>(longest.load()) / 1000.0;
}
BENCHMARK(BM_Greeted)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// The encoding of the whole list that a change does under the shared lock.
void BM_EncodeContacts(benchmark::State& state) {
  const auto all = F().contacts->All({});
  std::size_t n = 0;
  for (auto _ : state) n = orbalt::base::json::TryEncodeIndent(all, "", " ")->size();
  state.counters["bytes"] = static_cast<double>(n);
}
BENCHMARK(BM_EncodeContacts)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
