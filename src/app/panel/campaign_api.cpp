// The panel's campaign sections: SMS campaigns below "sms/campaigns" and voice campaigns below
// "dial". Both make a campaign from an uploaded sheet, list the campaigns, show one, send its
// report as a spreadsheet and pass the control actions on to the campaign manager.
#include <cmath>
#include <functional>

#include "app/app.h"
#include "app/panel/journal.h"
#include "app/panel/sheet.h"
#include "app/panel/web.h"
#include "base/utf8.h"

namespace orbalt::app {

namespace {

// The sheet's columns that may be filled from the contacts, in the order they are added.
constexpr std::string_view kContactColumns[] = {"обращение", "имя"};

// The body of a request to create an SMS campaign. The first four fields pick the uploaded sheet
// and its column of numbers; the rest goes to the campaign manager. A key the body leaves out
// keeps the default given here.
struct smsCampaignBody {
  std::string token;
  std::int64_t sheet = 0;
  bool header = false;
  std::int64_t number_col = 0;
  std::string name;
  std::string tmpl;
  base::List<std::string> modems;
  std::int64_t delay_min = 0;
  std::int64_t delay_max = 0;
  bool report = false;
  campaign::Window window;
  bool start = false;

  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("token", &smsCampaignBody::token), base::json::Field("sheet", &smsCampaignBody::sheet),
      base::json::Field("header", &smsCampaignBody::header), base::json::Field("number_col", &smsCampaignBody::number_col),
      base::json::Field("name", &smsCampaignBody::name), base::json::Field("template", &smsCampaignBody::tmpl),
      base::json::Field("modems", &smsCampaignBody::modems),
      base::json::Field("delay_min", &smsCampaignBody::delay_min),
      base::json::Field("delay_max", &smsCampaignBody::delay_max),
      base::json::Field("report", &smsCampaignBody::report), base::json::Field("window", &smsCampaignBody::window),
      base::json::Field("start", &smsCampaignBody::start));
};

// The answer of both sections to a created campaign. "count" is the number of items in the
// campaign made, not of rows in the sheet, and "skipped" counts the left-out numbers by reason,
// such as {"дубль":1,"неверный номер":1}.
struct createAnswer {
  std::string id;
  std::int64_t count = 0;
  campaign::Stats skipped = campaign::Stats::Empty();

  static constexpr auto kJsonFields =
      base::json::Fields(base::json::Field("id", &createAnswer::id), base::json::Field("count", &createAnswer::count),
                         base::json::Field("skipped", &createAnswer::skipped));
};

// The rows of the chosen sheet whose numbers pass the check, and the numbers left out.
struct keptRows {
  sourceTable table;
  // Positions in table.rows rather than copies, so that the other cells of a kept row stay within
  // reach.
  std::vector<std::size_t> kept;
  campaign::Stats skipped;
};

// What a section does for each of its routes.
struct section {
  // The handlers for list, create, show and report write their own answers; control only returns
  // its result, and route() answers for it.
  std::function<void()> list;
  std::function<void()> create;
  std::function<void(const std::string& id)> show;
  std::function<void(const std::string& id)> report;
  std::function<base::Result<>(const std::string& id, const std::string& action)> control;
};

// The routes shared by both sections, over the segments after the section's own.
void route(http::Response& w, http::Request& r, const std::vector<std::string>& seg, const section& s) {
  const std::string& method = r.Method();
  if (seg.empty()) {
    // A method other than these two falls through to the 404 at the end, so PUT on the list gives
    // 404 and not 405.
    if (method == "GET") return s.list();
    if (method == "POST") return s.create();
  } else if (seg.size() == 1) {
    if (method == "GET") return s.show(seg[0]);
  } else if (seg.size() == 2) {
    // Tested before the method, so the report is sent for any method and "xlsx" cannot be the name
    // of a control action.
    if (seg[1] == "xlsx") return s.report(seg[0]);
    // Every action changes the campaign.
    if (method != "POST") return failMethod(w);
    // Every refusal becomes 400, an unknown campaign included, while show and report answer 404
    // for one.
    if (auto done = s.control(seg[0], seg[1]); !done) return fail(w, 400, done.error().Message());
    return writeOK(w);
  }
  fail(w, 404, "нет такого действия");
}

// "DD.MM.YYYY HH:MM:SS" at the time's own offset; empty for the zero time.
std::string reportTime(const base::Time& t) { return t.IsZero() ? "" : sheetDate(t) + " " + sheetTime(t); }

// The name with its first letter in upper case.
std::string upperFirst(std::string_view name) {
  // Cut by characters, not bytes: the "и" of "имя" takes two bytes in UTF-8, and substr() below
  // must start after both to give "Имя".
  const std::string_view first = base::CutRunes(name, 1);
  return base::ToUpper(first) + std::string(name.substr(first.size()));
}

// The chosen sheet, and which of its rows have numbers to keep.
base::Result<keptRows> campaignRows(const App& app, const listSource& src) {
  auto table = app.sourceRows(src);
  if (!table) return base::Fail(table.error());
  const auto col = static_cast<std::size_t>(src.number_col);
  // One entry per row, blank or not, so that an index into numbers is also an index into
  // table->rows. Leaving a row out here would shift the kept positions after it.
  std::vector<std::string> numbers;
  numbers.reserve(table->rows.size());
  // number_col has to be a valid index in each row that sourceRows() returns: it is used as it is
  // here and again in both create handlers.
  for (const auto& row : table->rows) numbers.push_back(row[col]);
  campaign::Cleaned cleaned = campaign::CleanNumbers(numbers, app.store()->Get());
  return keptRows{std::move(*table), std::move(cleaned.kept), std::move(cleaned.dropped)};
}

}  // namespace

// The handlers hold w, r and this method's locals by reference. That works because route() runs
// the chosen one before this method returns; a handler kept for later would refer to objects
// already gone.
void App::apiSMSCampaigns(http::Response& w, http::Request& r, const std::vector<std::string>& seg) {
  section s;
  s.list = [&] {
    const auto list = camp_->SMSList();
    writeJSON(w, base::List<campaign::SMSSummary>(list.begin(), list.end()));
  };
  s.create = [&] {
    smsCampaignBody b;
    if (auto read = readJSON(r, b); !read) return fail(w, 400, read.error().Message());
    auto rows = campaignRows(*this, {b.token, b.sheet, b.header, b.number_col});
    if (!rows) return fail(w, 400, rows.error().Message());

    // Greetings from the contacts: a placeholder of a contact column that the sheet lacks adds
    // that column, filled per number.
    const std::string lowered = base::ToLower(b.tmpl);
    // The contact columns to add. The template is searched in lower case, so "{Имя}" asks for the
    // column just as "{имя}" does.
    std::vector<std::string> extra;
    for (const std::string_view name : kContactColumns) {
      // Compared without regard to case: a sheet with its own "ИМЯ" column keeps it, and the
      // contacts are not asked for that value.
      const bool inSheet = std::any_of(rows->table.names.begin(), rows->table.names.end(),
                                       [&](const std::string& n) { return base::EqualFold(n, name); });
      if (!inSheet && lowered.find("{" + std::string(name) + "}") != std::string::npos) extra.emplace_back(name);
    }

    campaign::SMSCampaign c;
    c.Columns = base::List<std::string>(rows->table.names.begin(), rows->table.names.end());
    // Columns and each item's Vars are matched by position. The added names go after the sheet's
    // own, and the loop below must append the values in the same order of extra.
    for (const auto& e : extra) c.Columns.push_back(e);
    const auto col = static_cast<std::size_t>(b.number_col);
    c.Items.reserve(rows->kept.size());
    for (const std::size_t i : rows->kept) {
      const auto& row = rows->table.rows[i];
      campaign::SMSItem item;
      item.Number = std::string(base::TrimSpace(row[col]));
      item.Vars = base::List<std::string>(row.begin(), row.end());
      if (!extra.empty()) {
        const auto who = contacts_->Lookup(item.Number);
        for (const auto& e : extra) {
          if (!who) {
            // An empty value, not a missing one: a shorter Vars would no longer line up with
            // Columns. The greeting is then blank, as in ", ! Город: Ванадзор."
            item.Vars.emplace_back();
          } else {
            // For a contact with a blank salutation SalutationOf() gives the name, so both
            // placeholders then read alike.
            item.Vars.push_back(e == "имя" ? who->name : store::SalutationOf(*who));
          }
        }
      }
      c.Items.push_back(std::move(item));
    }
    // "{Имя}" is filled like "{имя}"; other spellings stay as they are.
    c.Template = b.tmpl;
    // Only for the columns added above. A placeholder for the sheet's own column keeps its
    // spelling, since Render() fills only the exact name.
    for (const auto& e : extra) {
      const std::string from = fmt::format("{{{}}}", upperFirst(e));
      const std::string to = fmt::format("{{{}}}", e);
      // The search goes on after the text just put in, so each place is replaced once and the loop
      // ends.
      for (auto at = c.Template.find(from); at != std::string::npos; at = c.Template.find(from, at + to.size())) {
        c.Template.replace(at, from.size(), to);
      }
    }
    c.Name = b.name;
    if (c.Name.empty()) {
      // The clock is read once, so the date and the time in the name belong to the same moment, as
      // in "Рассылка 03.03 09:05".
      const base::Time t = now();
      c.Name = fmt::format("Рассылка {:02}.{:02} {}", t.Day(), t.Month(), t.HourMinute());
    }
    c.Modems = b.modems;
    c.DelayMin = b.delay_min;
    c.DelayMax = b.delay_max;
    c.Report = b.report;
    c.Window = b.window;

    // c is moved from here, so the lines below read the campaign that the manager returned. A
    // sheet with no number left is refused at this point with "нет номеров".
    auto made = camp_->CreateSMS(std::move(c));
    if (!made) return fail(w, 400, made.error().Message());
    // A refused start does not fail the request: the campaign exists by now, and its id still has
    // to reach the page.
    if (b.start) (void)camp_->SMSControl(made->ID, "start");
    Logf("✉ Создана рассылка «{}», номеров: {}", made->Name, made->Items.size());
    writeJSON(w, createAnswer{made->ID, static_cast<std::int64_t>(made->Items.size()), std::move(rows->skipped)});
  };
  s.show = [&](const std::string& id) {
    auto c = camp_->SMSGet(id);
    if (!c) return fail(w, 404, "не найдено");
    writeJSON(w, *c);
  };
  s.report = [&](const std::string& id) {
    auto c = camp_->SMSGet(id);
    if (!c) return fail(w, 404, "не найдено");
    const std::vector<std::string> columns(c->Columns.begin(), c->Columns.end());
    std::vector<std::vector<std::string>> rows{{"Номер", "Текст", "Статус", "Модем", "Время", "Ошибка"}};
    rows.reserve(c->Items.size() + 1);
    for (const auto& item : c->Items) {
      // The text is put together now from the template and the item's values; an item with no time
      // yet gets an empty cell.
      rows.push_back({item.Number, campaign::Render(c->Template, columns, {item.Vars.begin(), item.Vars.end()}),
                      campaign::StatusText(item.Status), item.Modem, reportTime(item.Time), item.Error});
    }
    sendXLSX(w, "Рассылка", "sms-report.xlsx", rows, {16, 60, 16, 14, 20, 30});
  };
  s.control = [&](const std::string& id, const std::string& action) { return camp_->SMSControl(id, action); };
  route(w, r, seg, s);
}

namespace {

// The body of a request to create a voice campaign. It has no template: of the sheet's cells, only
// the numbers go into the campaign.
struct dialCampaignBody {
  std::string token;
  std::int64_t sheet = 0;
  bool header = false;
  std::int64_t number_col = 0;
  std::string name;
  std::string sound;
  std::int64_t repeats = 0;
  // Zero, when the body leaves it out, is not the final value: the campaign made then has 40.
  std::int64_t ring_timeout = 0;
  std::int64_t pause = 0;
  base::List<std::string> modems;
  std::int64_t retry_noanswer = 0;
  std::int64_t retry_busy = 0;
  std::int64_t retry_failed = 0;
  std::int64_t retry_minutes = 0;
  campaign::Window window;
  bool start = false;

  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("token", &dialCampaignBody::token), base::json::Field("sheet", &dialCampaignBody::sheet),
      base::json::Field("header", &dialCampaignBody::header), base::json::Field("number_col", &dialCampaignBody::number_col),
      base::json::Field("name", &dialCampaignBody::name), base::json::Field("sound", &dialCampaignBody::sound),
      base::json::Field("repeats", &dialCampaignBody::repeats),
      base::json::Field("ring_timeout", &dialCampaignBody::ring_timeout),
      base::json::Field("pause", &dialCampaignBody::pause), base::json::Field("modems", &dialCampaignBody::modems),
      base::json::Field("retry_noanswer", &dialCampaignBody::retry_noanswer),
      base::json::Field("retry_busy", &dialCampaignBody::retry_busy),
      base::json::Field("retry_failed", &dialCampaignBody::retry_failed),
      base::json::Field("retry_minutes", &dialCampaignBody::retry_minutes),
      base::json::Field("window", &dialCampaignBody::window), base::json::Field("start", &dialCampaignBody::start));
};

}  // namespace

void App::apiDial(http::Response& w, http::Request& r, const std::vector<std::string>& seg) {
  // "dial/campaigns/..." is the same as "dial/...".
  std::vector<std::string> rest = seg;
  // Only the first segment goes, so {"campaigns", id, "pause"} becomes {id, "pause"}. The copy is
  // needed because seg is const.
  if (!rest.empty() && rest[0] == "campaigns") rest.erase(rest.begin());

  section s;
  s.list = [&] {
    const auto list = camp_->DialList();
    writeJSON(w, base::List<campaign::DialSummary>(list.begin(), list.end()));
  };
  s.create = [&] {
    dialCampaignBody b;
    if (auto read = readJSON(r, b); !read) return fail(w, 400, read.error().Message());
    auto rows = campaignRows(*this, {b.token, b.sheet, b.header, b.number_col});
    if (!rows) return fail(w, 400, rows.error().Message());

    campaign::DialCampaign c;
    const auto col = static_cast<std::size_t>(b.number_col);
    c.Items.reserve(rows->kept.size());
    for (const std::size_t i : rows->kept) {
      campaign::DialItem item;
      item.Number = std::string(base::TrimSpace(rows->table.rows[i][col]));
      c.Items.push_back(std::move(item));
    }
    c.Name = b.name;
    if (c.Name.empty()) {
      const base::Time t = now();
      c.Name = fmt::format("Обзвон {:02}.{:02} {}", t.Day(), t.Month(), t.HourMinute());
    }
    c.Sound = b.sound;
    c.Repeats = b.repeats;
    c.RingTimeout = b.ring_timeout;
    c.Pause = b.pause;
    c.Modems = b.modems;
    c.RetryNoAns = b.retry_noanswer;
    c.RetryBusy = b.retry_busy;
    c.RetryFailed = b.retry_failed;
    c.RetryMinutes = b.retry_minutes;
    c.Window = b.window;

    auto made = camp_->CreateDial(std::move(c));
    if (!made) return fail(w, 400, made.error().Message());
    if (b.start) (void)camp_->DialControl(made->ID, "start");
    Logf("☏ Создан обзвон «{}», номеров: {}", made->Name, made->Items.size());
    writeJSON(w, createAnswer{made->ID, static_cast<std::int64_t>(made->Items.size()), std::move(rows->skipped)});
  };
  s.show = [&](const std::string& id) {
    auto c = camp_->DialGet(id);
    if (!c) return fail(w, 404, "не найдено");
    writeJSON(w, *c);
  };
  s.report = [&](const std::string& id) {
    auto c = camp_->DialGet(id);
    if (!c) return fail(w, 404, "не найдено");
    std::vector<std::vector<std::string>> rows{
        {"Номер", "Статус", "Попыток", "Последний звонок", "Прослушал, с", "Модем"}};
    rows.reserve(c->Items.size() + 1);
    for (const auto& item : c->Items) {
      // Whole seconds, the fraction cut off.
      const auto listened = static_cast<std::int64_t>(std::trunc(item.Listened));
      // The rows are all text, so numbers are converted: 12.9 seconds listened becomes "12", and a
      // call not yet made shows 0 attempts and an empty time.
      rows.push_back({item.Number, campaign::StatusText(item.Status), std::to_string(item.Attempts),
                      reportTime(item.LastTry), std::to_string(listened), item.Modem});
    }
    sendXLSX(w, "Обзвон", "dial-report.xlsx", rows, {16, 16, 10, 20, 14, 14});
  };
  s.control = [&](const std::string& id, const std::string& action) { return camp_->DialControl(id, action); };
  // Here rest is passed, not seg: with seg, "campaigns" would be taken for a campaign id.
  route(w, r, rest, s);
}

}  // namespace orbalt::app
