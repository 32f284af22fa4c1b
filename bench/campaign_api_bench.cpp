// Creating an SMS campaign through the panel's API from an uploaded sheet of 10,000 rows whose
// template greets with both contact placeholders, against 5,000 contacts: the numbers' check,
// a contact lookup per row, the campaign's first save.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "app_start.h"
#include "campaign/campaign.h"
#include "http/recorder.h"
#include "vault/key.h"
#include "xlsx/xlsx.h"

namespace {

namespace app = orbalt::app;
constexpr int kRows = 10'000;
constexpr int kContacts = 5'000;

// Every second number of the sheet is a contact's.
void WriteContacts(const Folder& dir) {
  std::string json = "[";
  for (int i = 0; i < kContacts; ++i) {
    if (i > 0) json += ',';
    json += fmt::format(R"({{"id":"c{}","name":"Клиент {}","salutation":"{}","phones":["+3749{}"]}})", i, i,
                        i % 2 ? "" : fmt::format("Уважаемый клиент {}", i), 1000000 + 2 * i);
  }
  json += "]";
  (void)orbalt::base::MakeDirs(dir.Path());
  (void)orbalt::vault::WriteFileAtomic(dir.Path() / "contacts.json", json);
}

// The sheet as the panel gets it: a workbook written by our own writer and read back as an upload.
orbalt::base::Result<std::vector<orbalt::xlsx::Sheet>> Sheet() {
  std::vector<std::vector<std::string>> rows{{"Телефон", "Заказ"}};
  rows.reserve(kRows + 1);
  for (int i = 0; i < kRows; ++i) rows.push_back({"+3749" + std::to_string(1000000 + i), std::to_string(i)});
  auto book = orbalt::xlsx::Write("Клиенты", rows, {});
  if (!book) return orbalt::base::Fail(book.error());
  return orbalt::xlsx::Read(*book, "list.xlsx");
}

struct posted {
  int status = 0;
  std::string body;
};

posted Post(app::App& a, const std::string& session, const std::string& target, std::string body) {
  orbalt::http::Recorder rec;
  auto req = orbalt::http::Request::ForTest(orbalt::http::TestRequest("POST", target)
                                                .With("Cookie", "orbalt_session=" + session)
                                                .With("X-Orbalt", "1")
                                                .Body(std::move(body)),
                                            rec);
  a.Handler()(rec.Writer(), req);
  return {rec.Status(), rec.Body()};
}

// The first campaign's messages, outside the timing: every row kept, and the even rows (the
// contacts' numbers) greeted by salutation or name.
struct created {
  std::string id;
  std::int64_t count = 0;
  static constexpr auto kJsonFields = orbalt::base::json::Fields(orbalt::base::json::Field("id", &created::id),
                                                                 orbalt::base::json::Field("count", &created::count));
};

bool Checked(app::App& a, const std::string& answer) {
  created got;
  if (!orbalt::base::json::Decode(answer, got) || got.count != kRows) return false;
  const auto c = a.camp().SMSGet(got.id);
  if (!c || c->Items.size() != kRows) return false;
  const std::vector<std::string> columns(c->Columns.begin(), c->Columns.end());
  const auto text = [&](int i) {
    const auto& v = c->Items[i].Vars;
    return orbalt::campaign::Render(c->Template, columns, {v.begin(), v.end()});
  };
  return text(0) == "Уважаемый клиент 0, Клиент 0! Заказ 0 готов." && text(1) == ", ! Заказ 1 готов." &&
         text(2) == "Клиент 1, Клиент 1! Заказ 2 готов.";
}

void BM_CreateSMSCampaignWithContacts(benchmark::State& state) {
  orbalt::vault::SetActive(orbalt::vault::RandomKey());
  Folder dir;
  WriteContacts(dir);
  auto cfg = orbalt::store::Default();
  cfg.network.country = "374";
  auto a = StartApp(state, dir, std::move(cfg), 53000);
  if (!a) return;
  const std::string session = a->sessions().Start();
  auto sheets = Sheet();
  if (!sheets) return state.SkipWithError(sheets.error().Message().c_str());
  orbalt::http::Recorder up;
  a->respondUpload(up.Writer(), std::move(*sheets), "list.xlsx");
  app::uploadAnswer answer;
  if (!orbalt::base::json::Decode(up.Body(), answer)) return state.SkipWithError("no upload");
  const std::string body =
      fmt::format(R"({{"token":"{}","sheet":0,"header":true,"number_col":0,)"
                  R"("template":"{{Обращение}}, {{Имя}}! Заказ {{Заказ}} готов."}})",
                  answer.token);
  const auto first = Post(*a, session, "/api/sms/campaigns", body);
  if (first.status != 200 || !Checked(*a, first.body)) return state.SkipWithError("not created as expected");
  for (auto _ : state) {
    if (Post(*a, session, "/api/sms/campaigns", body).status != 200) return state.SkipWithError("not created");
  }
  a->Close();
}
BENCHMARK(BM_CreateSMSCampaignWithContacts)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
