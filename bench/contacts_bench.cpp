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
#include <vector>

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

// The longest wait of a reader looking numbers up while `change` runs once per iteration.
template <class Change>
void WithLookups(benchmark::State& state, Change change) {
  auto& s = *F().contacts;
  std::atomic<bool> stop = false;
  std::atomic<std::int64_t> longest = 0;
  std::thread reader([&] {
    int i = 0;
    while (!stop.load()) {
      const auto t0 = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(s.Lookup("0" + Phone(77000000 + static_cast<int>(static_cast<std::int64_t>(i++) * 7919 % kContacts))));
      const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::steady_clock::now() - t0).count();
      std::int64_t cur = longest.load();
      while (us > cur && !longest.compare_exchange_weak(cur, us)) {
      }
    }
  });
  int i = 0;
  for (auto _ : state) {
    if (auto r = change(s, i++); !r) state.SkipWithError(r.error().Message().c_str());
  }
  stop = true;
  reader.join();
  state.counters["longest_lookup_wait_ms"] = static_cast<double>(longest.load()) / 1000.0;
}

// One Greeted (the whole list encoded, encrypted and written), with a reader looking numbers
// up meanwhile: the longest of its waits is what a call's name lookup may wait for a change.
void BM_Greeted(benchmark::State& state) {
  WithLookups(state, [](Contacts& s, int i) { return s.Greeted("c" + std::to_string(1000000 + i), Time::Now()); });
}
BENCHMARK(BM_Greeted)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// A client card saved: its notes changed (the indexes keep their entries), or a number added
// (the phone index is rebuilt from the cached canonical numbers).
void BM_SaveNotes(benchmark::State& state) {
  WithLookups(state, [](Contacts& s, int i) {
    Contact c = *s.Get("c" + std::to_string(1000100 + i));
    c.notes = "перезвонить " + std::to_string(i);
    c.next_at.clear();
    return s.Save(c);
  });
}
BENCHMARK(BM_SaveNotes)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_SavePhone(benchmark::State& state) {
  WithLookups(state, [](Contacts& s, int i) {
    Contact c = *s.Get("c" + std::to_string(1000200 + i));
    c.phones.push_back("+374 98 " + Phone(100000 + i));
    c.next_at.clear();
    return s.Save(c);
  });
}
BENCHMARK(BM_SavePhone)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_SaveNew(benchmark::State& state) {
  WithLookups(state, [](Contacts& s, int i) {
    Contact c;
    c.name = "Новый клиент " + std::to_string(i);
    c.phones = {"+374 99 " + Phone(100000 + i)};
    return s.Save(c);
  });
}
BENCHMARK(BM_SaveNew)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// One pass over every phone; the fixture's numbers are all different, so this is the cost of
// finding that out.
void BM_Duplicates(benchmark::State& state) {
  auto& s = *F().contacts;
  std::size_t groups = 0;
  for (auto _ : state) groups = s.Duplicates().size();
  state.counters["groups"] = static_cast<double>(groups);
}
BENCHMARK(BM_Duplicates)->Unit(benchmark::kMillisecond)->Iterations(5);

// An import of 10,000 rows: half of them numbers of stored clients (written in international
// form), half new; one write of both files, as one Greeted writes the contacts.
void BM_SaveMany10k(benchmark::State& state) {
  auto& s = *F().contacts;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<Contact> rows;
    rows.reserve(10000);
    for (int i = 0; i < 10000; ++i) {
      Contact c;
      c.name = "Импорт " + std::to_string(i);
      c.company = "Компания " + std::to_string(i % 300);
      c.phones = {i % 2 ? "+374 77 " + Phone(1000000 + (i * 7) % kContacts).substr(1)
                        : "+374 96 " + Phone(100000 + round * 10000 + i)};
      c.tags = {"импорт"};
      rows.push_back(std::move(c));
    }
    ++round;
    state.ResumeTiming();
    auto r = s.SaveMany(std::move(rows));
    if (!r) state.SkipWithError(r.error().Message().c_str());
  }
}
BENCHMARK(BM_SaveMany10k)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// Two contacts folded into one: the list is rebuilt without the removed one and written.
void BM_Merge(benchmark::State& state) {
  WithLookups(state, [](Contacts& s, int i) {
    const std::vector<std::string> ids = {"c" + std::to_string(1000301 + 2 * i)};
    return s.Merge("c" + std::to_string(1000300 + 2 * i), ids);
  });
}
BENCHMARK(BM_Merge)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The encoding of the whole list that a change does under the shared lock.
void BM_EncodeContacts(benchmark::State& state) {
  const auto all = F().contacts->All({});
  std::size_t n = 0;
  for (auto _ : state) n = orbalt::base::json::TryEncodeIndent(all, "", " ")->size();
  state.counters["bytes"] = static_cast<double>(n);
}
BENCHMARK(BM_EncodeContacts)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
