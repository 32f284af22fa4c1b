/*
 * Turns the rows of an uploaded spreadsheet into contacts or orders and hands them to the contacts
 * store in one call. Both handlers take the same path: the JSON request names the upload and the
 * column of each field, sourceRows yields the rows, and small parsers turn cells into dates,
 * amounts and phones. A row without a usable phone is skipped, and an unreadable date or amount
 * becomes empty or zero, so one bad cell does not stop an import. A bad request or source answers
 * 400 and a store failure 500; the audit entry is written only after the store has succeeded.
 */
#include "app/crm/imports.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <map>
#include <vector>

#include "app/app.h"
#include "app/audit.h"
#include "app/panel/uploads.h"
#include "app/panel/web.h"
#include "base/time.h"
#include "base/utf8.h"
#include "store/contacts.h"

namespace orbalt::app {

namespace {

// Spreadsheet serial days count from here (the day 0 of the 1900 date system, corrected for its
// leap year 1900 that never was).
constexpr int kSerialYear = 1899, kSerialMonth = 12, kSerialDay = 30;
// Serial numbers outside this range are amounts or counts rather than dates.
constexpr double kMinSerial = 1000, kMaxSerial = 80000;
// A number cell with fewer digits is an extension, a code or a count, not a client's phone.
constexpr int kMinPhoneDigits = 6;

// Both bounds are inclusive and only ASCII digits count. With a minimum of 0 the empty text
// passes, which plainDecimal needs for ".5" and "5.".
bool digits(std::string_view s, std::size_t min, std::size_t max) {
  return s.size() >= min && s.size() <= max &&
         std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

// Callers check the text with digits first, for at most four digits, so the value cannot overflow
// an int. Text that does not start with a number would give 0.
int number(std::string_view s) {
  int n = 0;
  std::from_chars(s.data(), s.data() + s.size(), n);
  return n;
}

// Three fields separated by `sep`, or nothing.
std::optional<std::array<std::string_view, 3>> split3(std::string_view s, char sep) {
  const auto a = s.find(sep);
  if (a == std::string_view::npos) return std::nullopt;
  const auto b = s.find(sep, a + 1);
  if (b == std::string_view::npos || s.find(sep, b + 1) != std::string_view::npos) return std::nullopt;
  return std::array{s.substr(0, a), s.substr(a + 1, b - a - 1), s.substr(b + 1)};
}

// "YYYY-MM-DD" when the parts make a real calendar day.
std::string calendarDay(int year, int month, int day) {
  // The parts are formatted and then parsed back: 31.02.2024 becomes "2024-02-31", which is no
  // day, and the empty result lets the caller try the next form.
  std::string text = fmt::format("{:04d}-{:02d}-{:02d}", year, month, day);
  return base::ParseDate(text) ? text : std::string();
}

// Day, month and year in that order with the given separator and year width.
std::string dayFirst(std::string_view s, char sep, std::size_t minDM, std::size_t yearDigits) {
  // A minDM of 1 admits "5.3.2024", while 2 insists on "05.03.24". The year must have exactly
  // yearDigits digits.
  const auto f = split3(s, sep);
  if (!f || !digits((*f)[0], minDM, 2) || !digits((*f)[1], minDM, 2) || !digits((*f)[2], yearDigits, yearDigits)) {
    return {};
  }
  int year = number((*f)[2]);
  // Two-digit years from 69 to 99 fall in the 1900s and those from 00 to 68 in the 2000s:
  // "12.04.69" is 1969 and "12.04.68" is 2068.
  if (yearDigits == 2) year += year >= 69 ? 1900 : 2000;
  return calendarDay(year, number((*f)[1]), number((*f)[0]));
}

std::string isoDay(std::string_view s) {
  const auto f = split3(s, '-');
  // The widths are strict, so "2024-3-5" is refused, unlike the day-first forms, which accept
  // single digits.
  if (!f || !digits((*f)[0], 4, 4) || !digits((*f)[1], 2, 2) || !digits((*f)[2], 2, 2)) return {};
  return calendarDay(number((*f)[0]), number((*f)[1]), number((*f)[2]));
}

// Seconds are required, so "9:05" is no time but "9:05:00" is. A third colon would end up in the
// seconds and fail the digit check, which runs before the values are compared.
bool timeOfDay(std::string_view s) {
  const auto a = s.find(':');
  if (a == std::string_view::npos) return false;
  const auto b = s.find(':', a + 1);
  if (b == std::string_view::npos) return false;
  const std::string_view h = s.substr(0, a), m = s.substr(a + 1, b - a - 1), sec = s.substr(b + 1);
  return digits(h, 1, 2) && digits(m, 2, 2) && digits(sec, 2, 2) && number(h) <= 23 && number(m) <= 59 &&
         number(sec) <= 59;
}

// The forms differ in separator or year width, so a text fits one of them at most. A time of day
// is accepted only after an ISO day: "2024-03-05 10:00:00" gives "2024-03-05".
std::string writtenDate(std::string_view s) {
  if (std::string d = isoDay(s); !d.empty()) return d;
  if (std::string d = dayFirst(s, '.', 1, 4); !d.empty()) return d;
  if (std::string d = dayFirst(s, '/', 1, 4); !d.empty()) return d;
  if (const auto sp = s.find(' '); sp != std::string_view::npos && timeOfDay(s.substr(sp + 1))) {
    if (std::string d = isoDay(s.substr(0, sp)); !d.empty()) return d;
  }
  return dayFirst(s, '.', 2, 2);
}

// Digits are counted wherever they stand, so brackets, spaces and dashes in a phone do not matter.
int asciiDigits(std::string_view s) {
  return static_cast<int>(std::ranges::count_if(s, [](char c) { return c >= '0' && c <= '9'; }));
}

// The trimmed cell of a column; a column that is not used or lies outside the row is empty.
std::string cell(const std::vector<std::string>& row, std::int64_t col) {
  // The comparison is made on signed values before the cast, as -1 turned into a size_t would be a
  // huge index. Rows may also be shorter than the chosen column.
  if (col < 0 || col >= static_cast<std::int64_t>(row.size())) return {};
  return std::string(base::TrimSpace(row[static_cast<std::size_t>(col)]));
}

// A request of the contacts import: the upload's sheet and the column of every field. Absent
// keys take these defaults; the pages send every key, -1 for a field left out.
struct contactsImport {
  std::string token;
  std::int64_t sheet = 0;
  bool header = false;
  // Columns count from zero, so a default of 0 reads the first column, while -1 makes cell return
  // the empty text.
  std::int64_t number_col = 0;
  std::int64_t name_col = 0;
  std::int64_t salutation_col = -1;
  std::int64_t company_col = 0;
  std::int64_t phone2_col = 0;
  std::int64_t email_col = -1;
  std::int64_t address_col = 0;
  std::int64_t birthday_col = -1;
  std::int64_t tags_col = -1;
  std::int64_t notes_col = 0;

  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("token", &contactsImport::token), base::json::Field("sheet", &contactsImport::sheet),
      base::json::Field("header", &contactsImport::header),
      base::json::Field("number_col", &contactsImport::number_col),
      base::json::Field("name_col", &contactsImport::name_col),
      base::json::Field("salutation_col", &contactsImport::salutation_col),
      base::json::Field("company_col", &contactsImport::company_col),
      base::json::Field("phone2_col", &contactsImport::phone2_col),
      base::json::Field("email_col", &contactsImport::email_col),
      base::json::Field("address_col", &contactsImport::address_col),
      base::json::Field("birthday_col", &contactsImport::birthday_col),
      base::json::Field("tags_col", &contactsImport::tags_col),
      base::json::Field("notes_col", &contactsImport::notes_col));
};

// Only the phone's column has a usable default. A request that names no order number, description
// or amount column yields no orders, because importOrders drops rows without all three.
struct ordersImport {
  std::string token;
  std::int64_t sheet = 0;
  bool header = false;
  std::int64_t number_col = 0;
  std::int64_t date_col = -1;
  std::int64_t order_col = -1;
  std::int64_t desc_col = -1;
  std::int64_t amount_col = -1;
  std::int64_t status_col = -1;

  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("token", &ordersImport::token), base::json::Field("sheet", &ordersImport::sheet),
      base::json::Field("header", &ordersImport::header), base::json::Field("number_col", &ordersImport::number_col),
      base::json::Field("date_col", &ordersImport::date_col), base::json::Field("order_col", &ordersImport::order_col),
      base::json::Field("desc_col", &ordersImport::desc_col),
      base::json::Field("amount_col", &ordersImport::amount_col),
      base::json::Field("status_col", &ordersImport::status_col));
};

// Rows skipped for want of a phone are in neither count, so the two may add up to less than the
// rows of the sheet.
struct contactsAnswer {
  std::int64_t added = 0;
  std::int64_t updated = 0;

  static constexpr auto kJsonFields = base::json::Fields(base::json::Field("added", &contactsAnswer::added),
                                                         base::json::Field("updated", &contactsAnswer::updated));
};

// Both counts come from the store; rows that importOrders itself skips appear in neither.
struct ordersAnswer {
  std::int64_t added = 0;
  std::int64_t unknown = 0;

  static constexpr auto kJsonFields = base::json::Fields(base::json::Field("added", &ordersAnswer::added),
                                                         base::json::Field("unknown", &ordersAnswer::unknown));
};

}  // namespace

// The grammar is checked by hand because from_chars alone would also take "inf" and "nan". An
// optional sign, digits with at most one point and an optional exponent pass: "-12.5", ".5", "5."
// and "1e3".
std::optional<double> plainDecimal(std::string_view text) {
  std::string_view s = text;
  if (s.starts_with('+') || s.starts_with('-')) s.remove_prefix(1);
  const std::size_t e = s.find_first_of("eE");
  const std::string_view mantissa = s.substr(0, e);
  const std::size_t point = mantissa.find('.');
  const std::string_view whole = mantissa.substr(0, point);
  const std::string_view fraction = point == std::string_view::npos ? "" : mantissa.substr(point + 1);
  // At least one digit is needed on either side of the point, which refuses "", "+", "." and "e5".
  // A second point lands in the fraction and fails the digit check, as in "1.2.3".
  if (whole.size() + fraction.size() == 0 || !digits(whole, 0, whole.size()) ||
      !digits(fraction, 0, fraction.size())) {
    return std::nullopt;
  }
  if (e != std::string_view::npos) {
    std::string_view x = s.substr(e + 1);
    if (x.starts_with('+') || x.starts_with('-')) x.remove_prefix(1);
    if (!digits(x, 1, x.size())) return std::nullopt;
  }
  // from_chars takes no plus sign; the grammar is checked, so it reads the whole text.
  const std::string_view num = text.starts_with('+') ? text.substr(1) : text;
  double v = 0;
  const auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
  // Well-formed text can still be out of range: "1e999" sets ec and gives nothing instead of
  // infinity.
  if (ec != std::errc() || end != num.data() + num.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// Spaces are dropped and a comma becomes the point: "1 250,50" is read as "1250.50" and gives
// 1250.5. Text that is no number gives 0, which importOrders treats as no amount.
double parseAmount(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  for (char c : text) {
    if (c == ' ') continue;
    s.push_back(c == ',' ? '.' : c);
  }
  return plainDecimal(s).value_or(0);
}

std::string parseDate(std::string_view text) {
  const std::string_view s = base::TrimSpace(text);
  if (s.empty()) return {};
  // Written dates are tried before serial numbers; only text that fits none of those forms is read
  // as a number.
  if (std::string d = writtenDate(s); !d.empty()) return d;
  const auto serial = plainDecimal(s);
  if (!serial || *serial <= kMinSerial || *serial >= kMaxSerial) return {};
  // The fraction of a serial is the time of day and is dropped: 45000.75 becomes 45000. The range
  // check above keeps the cast within an int.
  const int days = static_cast<int>(std::floor(*serial));
  // The day number runs far past the end of December and Date carries it over: 30 + 45000 days
  // from December 1899 is 2023-03-15.
  return base::Time::Date(kSerialYear, kSerialMonth, kSerialDay + days).DateString();
}

void App::importContacts(http::Response& w, http::Request& r) {
  contactsImport req;
  if (auto read = readJSON(r, req); !read) return fail(w, 400, read.error().Message());
  auto table = sourceRows({req.token, req.sheet, req.header, req.number_col});
  if (!table) return fail(w, 400, table.error().Message());

  // The contacts are gathered first and saved with a single SaveMany, so nothing is stored while
  // rows are still being read.
  std::vector<store::Contact> rows;
  rows.reserve(table->rows.size());
  for (const auto& row : table->rows) {
    store::Contact c;
    for (const std::int64_t col : {req.number_col, req.phone2_col}) {
      // Both columns, even when they are the same: the store's list clean-up drops repeats.
      std::string phone = cell(row, col);
      // A cell holding just an extension such as "105" has three digits and is left out, while the
      // row may still count through its other phone column.
      if (asciiDigits(phone) >= kMinPhoneDigits) c.phones.push_back(std::move(phone));
    }
    if (c.phones.empty()) continue;
    c.name = cell(row, req.name_col);
    c.salutation = cell(row, req.salutation_col);
    c.company = cell(row, req.company_col);
    c.notes = cell(row, req.notes_col);
    c.birthday = parseDate(cell(row, req.birthday_col));
    // A cell without "@" is ignored, and the contact is imported without an email.
    if (std::string email = cell(row, req.email_col); email.find('@') != std::string::npos) {
      c.emails.push_back(std::move(email));
    }
    if (std::string address = cell(row, req.address_col); !address.empty()) c.addresses.push_back(std::move(address));
    const std::string tags = cell(row, req.tags_col);
    // "vip, , new" gives "vip" and "new", as blank pieces are dropped. After the last tag find
    // returns npos, which min turns into the size, so from becomes size + 1 and the loop ends.
    for (std::size_t from = 0; from <= tags.size() && !tags.empty();) {
      const std::size_t comma = std::min(tags.find(',', from), tags.size());
      const std::string_view tag = base::TrimSpace(std::string_view(tags).substr(from, comma - from));
      if (!tag.empty()) c.tags.emplace_back(tag);
      from = comma + 1;
    }
    rows.push_back(std::move(c));
  }
  auto saved = contacts().SaveMany(std::move(rows));
  if (!saved) return fail(w, 500, saved.error().Message());
  audit(adminActor(), "импортировал клиентов: новых {}, обновлено {}", saved->added, saved->updated);
  writeJSON(w, contactsAnswer{saved->added, saved->updated});
}

void App::importOrders(http::Response& w, http::Request& r) {
  ordersImport req;
  if (auto read = readJSON(r, req); !read) return fail(w, 400, read.error().Message());
  auto table = sourceRows({req.token, req.sheet, req.header, req.number_col});
  if (!table) return fail(w, 400, table.error().Message());

  store::Contacts::OrderBatch batch;
  for (const auto& row : table->rows) {
    std::string phone = cell(row, req.number_col);
    if (asciiDigits(phone) < kMinPhoneDigits) continue;
    store::Order o;
    o.amount = parseAmount(cell(row, req.amount_col));
    o.date = parseDate(cell(row, req.date_col));
    o.number = cell(row, req.order_col);
    o.description = cell(row, req.desc_col);
    o.status = cell(row, req.status_col);
    // A date or a status alone does not make an order. An unreadable amount counts as 0 here, so
    // such a row is kept only for its number or description.
    if (o.number.empty() && o.description.empty() && o.amount == 0) continue;
    // Orders are grouped under the phone as the cell spells it, and rows sharing it keep the order
    // of the sheet. The phone is moved from here, so it must not be read afterwards.
    batch[std::move(phone)].push_back(std::move(o));
  }
  auto stored = contacts().ImportOrders(batch);
  if (!stored) return fail(w, 500, stored.error().Message());
  audit(adminActor(), "импортировал заказы: {}", stored->added);
  writeJSON(w, ordersAnswer{stored->added, stored->unknown});
}

}  // namespace orbalt::app
