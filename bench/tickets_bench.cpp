// Tickets at the size of a busy call centre's year: 10,000 tickets listed in work order, as every
// ticket page and card asks; and one attachment of the largest size stored with a data key.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "app_start.h"
#include "base/json.h"
#include "base/time.h"
#include "folder.h"
#include "http/request.h"
#include "store/tickets.h"
#include "vault/file.h"
#include "vault/key.h"

namespace {

using namespace orbalt;
using base::Time;

constexpr int kTickets = 10000;

std::shared_ptr<store::Tickets> TenThousand(const Folder& dir, Time now) {
  const char* const priorities[] = {"low", "medium", "high", "critical"};
  const char* const statuses[] = {"new", "work", "work", "done"};
  base::List<store::Ticket> list;
  for (int i = 0; i < kTickets; ++i) {
    store::Ticket t;
    t.id = "t" + std::to_string(1000000 + i);
    t.num = i + 1;
    t.title = "Не проходит оплата по договору " + std::to_string(i);
    t.text = "Клиент звонил дважды, просит перезвонить после обеда";
    t.phone = "+374 91 " + std::to_string(100000 + i);
    t.priority = priorities[i % 4];
    t.status = statuses[(i / 4) % 4];
    t.assignee = std::to_string(101 + i % 20);
    t.created = now - std::chrono::minutes(kTickets - i);
    if (i % 3 != 0) t.due = now + std::chrono::hours((i % 97) - 48);
    if (t.status == "done") t.resolved = t.created + std::chrono::hours(2);
    t.history = {{t.created, "", "Заявка создана, приоритет: средний"}};
    list.push_back(std::move(t));
  }
  (void)vault::WriteFileAtomic(dir.Path() / "tickets.json", base::json::Encode(list));
  return store::OpenTickets(dir.Path() / "tickets.json", [now] { return now; }).value();
}

void BM_TicketListWorkOrder(benchmark::State& state) {
  Folder dir;
  const Time now = Time::Date(2026, 5, 10, 12, 0, 0, 0, 4 * 3600);
  auto tickets = TenThousand(dir, now);
  for (auto _ : state) {
    auto list = tickets->List({});
    benchmark::DoNotOptimize(list.data());
  }
  state.SetItemsProcessed(state.iterations() * kTickets);
}
BENCHMARK(BM_TicketListWorkOrder)->Unit(benchmark::kMillisecond);

void BM_TicketListQuery(benchmark::State& state) {
  Folder dir;
  const Time now = Time::Date(2026, 5, 10, 12, 0, 0, 0, 4 * 3600);
  auto tickets = TenThousand(dir, now);
  store::TicketFilter f;
  f.query = "договору 99";
  f.status = "open";
  for (auto _ : state) {
    auto list = tickets->List(f);
    benchmark::DoNotOptimize(list.data());
  }
  state.SetItemsProcessed(state.iterations() * kTickets);
}
BENCHMARK(BM_TicketListQuery)->Unit(benchmark::kMillisecond);

// An upload of exactly the largest size into a ticket's folder, encrypted as it is written.
void BM_AttachmentUpload50MiB(benchmark::State& state) {
  Folder dir;
  vault::SetActive(vault::RandomKey());
  auto app = StartApp(state, dir, store::Default(), 54000);
  if (!app) return;
  store::Ticket t;
  t.title = "Скан договора";
  (void)app->tickets().Create("", t);
  const std::string body(50 * 1024 * 1024, 'x');
  for (auto _ : state) {
    state.PauseTiming();
    http::TestRequest req("POST", "/");
    req.body = body;
    auto r = http::Request::ForTest(std::move(req));
    state.ResumeTiming();
    auto saved = app->saveContactFile(t.id, "scan.pdf", r, "администратор");
    state.PauseTiming();
    if (!saved) {
      state.SkipWithError(saved.error().Message().c_str());
      break;
    }
    (void)app->deleteContactFile(t.id, saved->name);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
  app->Close();
}
BENCHMARK(BM_AttachmentUpload50MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
