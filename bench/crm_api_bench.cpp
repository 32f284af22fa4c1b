// The CRM API's heaviest answers: the administrator's client list over 100,000 clients, 1,000
// ticket rows, and a client card over two years of 10,000 calls a month.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <fstream>

#include "app/app.h"
#include "app_start.h"
#include "base/json.h"
#include "folder.h"
#include "store/jsonl.h"

namespace {

using orbalt::base::Time;
namespace app = orbalt::app;
namespace store = orbalt::store;

constexpr int kPortBase = 55000;

void AddClients(app::App& a, int n) {
  std::vector<store::Contact> rows;
  rows.reserve(n);
  for (int i = 0; i < n; ++i) {
    store::Contact c;
    c.name = fmt::format("Клиент {}", (i * 7919) % n);
    c.phones = {fmt::format("+374 77 {:06d}", i)};
    c.company = fmt::format("ООО Фирма {}", i % 300);
    c.tags = {i % 3 == 0 ? "опт" : "розница"};
    rows.push_back(std::move(c));
  }
  (void)a.contacts().SaveMany(std::move(rows));
}

// The first 2,000 of 100,000 clients in name order as rows, encoded as the answer is.
void BM_AdminContactList(benchmark::State& state) {
  Folder dir;
  auto a = StartApp(state, dir, store::Default(), kPortBase);
  if (!a) return;
  AddClients(*a, 100'000);
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto rows = a->contactRows(a->contacts().All({}, app::kContactsCapAdmin), 0);
    bytes = orbalt::base::json::Encode(rows).size();
  }
  state.SetLabel(fmt::format("{} KB", bytes / 1024));
  a->Close();
}
BENCHMARK(BM_AdminContactList)->Unit(benchmark::kMillisecond);

// 1,000 tickets of 1,000 different clients as rows, encoded.
void BM_TicketRows(benchmark::State& state) {
  Folder dir;
  auto a = StartApp(state, dir, store::Default(), kPortBase);
  if (!a) return;
  AddClients(*a, 10'000);
  const auto clients = a->contacts().All({}, 1000);
  for (std::size_t i = 0; i < 1000; ++i) {
    store::Ticket t;
    t.title = fmt::format("Заявка {}", i);
    t.assignee = i % 2 == 0 ? "101" : "102";
    t.contact_id = clients[i % clients.size()].id;
    (void)a->tickets().Create("", t);
  }
  const auto list = a->tickets().List({});
  std::size_t bytes = 0;
  for (auto _ : state) bytes = orbalt::base::json::Encode(a->ticketRows(list, "101")).size();
  state.SetLabel(fmt::format("{} KB", bytes / 1024));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(list.size()));
  a->Close();
}
BENCHMARK(BM_TicketRows)->Unit(benchmark::kMillisecond);

// A client's card over 25 month files of 10,000 calls each, one call in a hundred the client's.
void BM_ContactCardHistory(benchmark::State& state) {
  Folder dir;
  auto a = StartApp(state, dir, store::Default(), kPortBase);
  if (!a) return;
  const Time now = Time::Now();
  for (int m = 0; m <= 24; ++m) {
    const Time month = Time::Date(now.Year(), now.Month() - m, 1, 12, 0, 0, 0, now.Offset());
    std::ofstream out(store::monthFile(a->store()->Path("cdr"), month), std::ios::binary | std::ios::trunc);
    for (int i = 0; i < 10'000; ++i) {
      store::CDR c;
      c.id = fmt::format("{}-{}", m, i);
      c.start = month.Add(std::chrono::minutes(i));
      c.end = c.start.Add(std::chrono::minutes(1));
      c.dir = "in";
      c.number = i % 100 == 0 ? "+374 77 123456" : fmt::format("+374 91 {:06d}", i);
      c.result = "answered";
      out << orbalt::base::json::Encode(c) << "\n";
    }
  }
  store::Contact c;
  c.name = "Анна";
  c.phones = {"077 123456"};
  const auto saved = a->contacts().Save(c);
  if (!saved) return state.SkipWithError(saved.error().Message().c_str());
  const app::Actor reader{"101", false, store::FullPerms()};
  std::size_t calls = 0;
  for (auto _ : state) calls = a->contactCard(*saved, reader).calls.size();
  state.SetLabel(fmt::format("{} calls", calls));
  state.SetItemsProcessed(state.iterations() * 250'000);
  a->Close();
}
BENCHMARK(BM_ContactCardHistory)->Unit(benchmark::kMillisecond);

}  // namespace
