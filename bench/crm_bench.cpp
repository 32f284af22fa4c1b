// The CRM's work that runs without a request: the engine asks crmCaller once per inbound call
// (before anybody's phone rings), and the CRM loop's pass every 30 s goes over every due
// client and every overdue ticket.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <memory>
#include <string>

#include "app/app.h"
#include "app_start.h"
#include "base/json.h"
#include "folder.h"
#include "store/config.h"
#include "store/contacts.h"
#include "store/tickets.h"
#include "vault/file.h"

namespace {

namespace app = orbalt::app;
namespace store = orbalt::store;
using orbalt::base::Time;

constexpr int kContacts = 100000;
constexpr int kTickets = 10000;
constexpr int kExtensions = 500;

// 100,000 contacts (every 100th due for a next contact, every 97th black-listed, every 20th VIP
// with a manager), 10,000 tickets (every 10th overdue) and 500 extensions, written before the
// start; an application that sends no SMS.
std::shared_ptr<app::App> Start(benchmark::State& state, const Folder& dir) {
  const Time now = Time::Now();
  orbalt::base::List<store::Contact> contacts;
  for (int i = 0; i < kContacts; ++i) {
    store::Contact c;
    c.id = "c" + std::to_string(1000000 + i);
    c.name = "Клиент " + std::to_string(i);
    c.phones = {"+374 91 " + std::to_string(100000 + i), "0" + std::to_string(77000000 + i)};
    c.vip = i % 20 == 0;
    c.black = i % 97 == 0;
    c.manager = c.vip ? std::to_string(1000 + i % kExtensions) : "";
    c.next_at = i % 100 == 0 ? now.DateString() + " 00:00" : "";
    c.birthday = "1980-01-01";
    c.created = c.updated = Time::Date(2024, 1, 1);
    contacts.push_back(std::move(c));
  }
  orbalt::base::List<store::Ticket> tickets;
  for (int i = 0; i < kTickets; ++i) {
    store::Ticket t;
    t.id = "t" + std::to_string(1000000 + i);
    t.num = i + 1;
    t.title = "Заявка " + std::to_string(i);
    t.priority = "medium";
    t.status = i % 3 == 0 ? "done" : "work";
    t.assignee = std::to_string(1000 + i % kExtensions);
    t.due = i % 10 == 1 ? now - std::chrono::hours(1) : now + std::chrono::hours(48);
    t.created = t.updated = Time::Date(2024, 1, 1);
    tickets.push_back(std::move(t));
  }
  (void)orbalt::base::MakeDirs(dir.Path());
  (void)orbalt::vault::WriteFileAtomic(dir.Path() / "orgs.json", "[]");
  (void)orbalt::vault::WriteFileAtomic(dir.Path() / "contacts.json", orbalt::base::json::EncodeIndent(contacts, "", " "));
  (void)orbalt::vault::WriteFileAtomic(dir.Path() / "tickets.json", orbalt::base::json::EncodeIndent(tickets, "", " "));

  store::Config cfg = store::Default();
  cfg.extensions = orbalt::base::List<store::Extension>::Empty();
  for (int i = 0; i < kExtensions; ++i) {
    store::Extension e;
    e.number = std::to_string(1000 + i);
    e.name = "Оператор " + std::to_string(i);
    e.password = "Secret-" + e.number;
    e.mobile = "+374 91 " + std::to_string(500000 + i);
    cfg.extensions.push_back(std::move(e));
  }
  cfg.crm.vip_first = true;
  cfg.crm.manager_first = true;
  cfg.crm.ticket_sms = true;
  app::Options opts;
  opts.sendOne = [](std::string_view, std::string_view, std::string_view, bool,
                    std::string_view) -> orbalt::base::Result<std::string> { return std::string("sms"); };
  return StartApp(state, dir, std::move(cfg), 52000, std::move(opts));
}

// One inbound caller's facts, numbers spread over the whole list (most of them VIP-free
// clients, some unknown).
void BM_CRMCaller(benchmark::State& state) {
  Folder dir;
  auto a = Start(state, dir);
  if (!a) return;
  std::int64_t i = 0;
  for (auto _ : state) {
    const int n = static_cast<int>((i++ * 7919) % (kContacts + kContacts / 10));
    benchmark::DoNotOptimize(a->crmCaller("0" + std::to_string(77000000 + n)));
  }
  a->Close();
}
BENCHMARK(BM_CRMCaller)->Unit(benchmark::kMicrosecond);

// One pass of the loop once the due clients are reminded and the overdue tickets warned: what
// every 30 s costs in a running exchange.
void BM_CRMLoopPass(benchmark::State& state) {
  Folder dir;
  auto a = Start(state, dir);
  if (!a) return;
  a->checkOverdue();
  a->checkReminders();
  for (auto _ : state) {
    a->checkOverdue();
    a->checkReminders();
    a->checkBirthdays();
  }
  a->Close();
}
BENCHMARK(BM_CRMLoopPass)->Unit(benchmark::kMillisecond);

// The first pass after a start: 1,000 overdue tickets warned (two notices and an SMS each) and
// 1,000 due clients reminded. The start itself is not timed.
void BM_CRMLoopFirstPass(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = std::make_unique<Folder>();
    auto a = Start(state, *dir);
    if (!a) return;
    state.ResumeTiming();
    a->checkOverdue();
    a->checkReminders();
    a->checkBirthdays();
    state.PauseTiming();
    a->Close();
    a.reset();
    dir.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CRMLoopFirstPass)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
