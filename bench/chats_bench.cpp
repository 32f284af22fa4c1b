// The staff chat at the size of a long-lived call centre, with a data key: a page of 80 from a
// chat of 50,000 sealed messages (the first read of the log, and the next ones); the unread
// badge over 1,000 chats while pages are read beside it; messages added with 1,000 chats in
// the index, which is rewritten with every message.
#include <benchmark/benchmark.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "base/json.h"
#include "base/time.h"
#include "folder.h"
#include "store/chats.h"
#include "vault/file.h"
#include "vault/key.h"
#include "vault/line.h"

namespace {

using namespace orbalt;
using base::Time;

constexpr int kMessages = 50000;
constexpr int kChats = 1000;
const Time kNow = Time::Date(2026, 5, 10, 12, 0, 0, 0, 4 * 3600);

// A data folder with `chats` group chats of ten members each, 101 in every one of them; the
// first holds `messages` sealed messages.
std::string Fill(const Folder& dir, int chats, int messages) {
  vault::SetActive(vault::RandomKey());
  base::List<store::Chat> list;
  for (int i = 0; i < chats; ++i) {
    store::Chat c;
    c.id = "g-" + std::to_string(1000000000 + i);
    c.kind = "group";
    c.name = "Смена " + std::to_string(i);
    for (int m = 0; m < 10; ++m) c.members.push_back(std::to_string(101 + (i + m) % 40));
    if (!c.IsMember("101")) c.members.push_back("101");
    c.admins = {c.members.front()};
    c.created = kNow - std::chrono::hours(24 * 365);
    for (const auto& m : c.members) c.unread[m] = i % 7;
    c.read.SetEmpty();
    list.push_back(std::move(c));
  }
  std::filesystem::create_directories(dir.Path() / "chat");
  std::ofstream log(dir.Path() / "chat" / (list[0].id + ".jsonl"), std::ios::binary);
  for (int i = 1; i <= messages; ++i) {
    store::ChatMsg m;
    m.id = std::to_string(1000000000 + i);
    m.seq = i;
    m.from = std::to_string(101 + i % 10);
    m.time = kNow - std::chrono::minutes(messages - i);
    m.text = "Клиент из заявки " + std::to_string(i) +
             " перезвонил, соедините его с бухгалтерией, пожалуйста";
    log << vault::SealLine(base::json::Encode(m)) << '\n';
  }
  list[0].seq = messages;
  (void)vault::WriteFileAtomic(dir.Path() / "chats.json", base::json::Encode(list));
  return list[0].id;
}

std::shared_ptr<store::Chats> Open(const Folder& dir) {
  return store::OpenChats(dir.Path(), [] { return kNow; }).value();
}

// Every iteration a store opened afresh: the whole log is read, opened and decoded.
void BM_ChatPageFirstRead(benchmark::State& state) {
  Folder dir;
  const std::string id = Fill(dir, 1, kMessages);
  for (auto _ : state) {
    auto chats = Open(dir);
    auto page = chats->Messages(id, 0, 80);
    benchmark::DoNotOptimize(page.data());
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_ChatPageFirstRead)->Unit(benchmark::kMillisecond);

// The pages after the first: older pages of the same log, as a member scrolls up.
void BM_ChatPageNextRead(benchmark::State& state) {
  Folder dir;
  const std::string id = Fill(dir, 1, kMessages);
  auto chats = Open(dir);
  (void)chats->Messages(id, 0, 80);
  std::int64_t before = 0;
  for (auto _ : state) {
    auto page = chats->Messages(id, before, 80);
    before = page.empty() || page.front().seq <= 1 ? 0 : page.front().seq;
    benchmark::DoNotOptimize(page.data());
  }
}
BENCHMARK(BM_ChatPageNextRead)->Unit(benchmark::kMicrosecond);

// The unread badge of the operators' one-second snapshots while another thread reads pages.
void BM_UnreadTotalBesidePageReads(benchmark::State& state) {
  Folder dir;
  const std::string id = Fill(dir, kChats, kMessages);
  auto chats = Open(dir);
  (void)chats->Messages(id, 0, 80);
  std::atomic<bool> done = false;
  std::thread reader([&] {
    while (!done.load()) benchmark::DoNotOptimize(chats->Messages(id, 0, 500).data());
  });
  for (auto _ : state) benchmark::DoNotOptimize(chats->UnreadTotal("101"));
  done = true;
  reader.join();
}
BENCHMARK(BM_UnreadTotalBesidePageReads)->Unit(benchmark::kMicrosecond);

// One message stored: its sealed line appended and the index of 1,000 chats encoded, encrypted
// and written atomically.
void BM_ChatAddWithThousandChats(benchmark::State& state) {
  Folder dir;
  const std::string id = Fill(dir, kChats, 0);
  auto chats = Open(dir);
  for (auto _ : state) {
    store::ChatMsg m;
    m.from = "101";
    m.text = "Соедините с бухгалтерией";
    auto r = chats->Add(id, m);
    benchmark::DoNotOptimize(r.has_value());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChatAddWithThousandChats)->Unit(benchmark::kMillisecond);

}  // namespace
