#include "gsm/pdu.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <span>

#include "base/utf8.h"
#include "gsm/alphabet.h"
#include "gsm/detail.h"

namespace orbalt::gsm {

using detail::Alphabet;

namespace {

constexpr int kMaxParts = 10;
constexpr std::string_view kShort = "PDU слишком короткий";
constexpr std::string_view kBadUDH = "неверный заголовок UDH";

// A cursor over a PDU whose first shortfall sticks: every later read gives zeros, so a decoder
// reads a whole section and looks at `failed` once.
class reader {
 public:
  explicit reader(std::span<const std::uint8_t> data) : data_(data) {}

  std::uint8_t byte() {
    if (failed_ || pos_ >= data_.size()) {
      failed_ = true;
      return 0;
    }
    return data_[pos_++];
  }
  std::span<const std::uint8_t> bytes(std::size_t n) {
    if (failed_ || data_.size() - pos_ < n) {
      failed_ = true;
      return {};
    }
    auto out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  std::span<const std::uint8_t> rest() { return failed_ ? std::span<const std::uint8_t>() : data_.subspan(pos_); }
  bool failed() const { return failed_; }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
  bool failed_ = false;
};

// ---- sending

std::vector<std::uint8_t> concatUDH(std::uint8_t reference, int total, int number) {
  return {0x05, 0x00, 0x03, reference, static_cast<std::uint8_t>(total),
          static_cast<std::uint8_t>(number)};
}

// One part's user data before framing.
struct chunk {
  std::vector<std::uint8_t> ud;
  int udl = 0;  // septets for GSM 7-bit, octets for UCS-2
  bool hasUDH = false;
};

base::Error TooLong(std::size_t parts) {
  // The count follows its noun: "частей" would be wrong for 21 or 22.
  return base::Error(
      fmt::format("текст слишком длинный (частей: {}, максимум {})", parts, kMaxParts));
}

void AppendUCS2(std::vector<std::uint8_t>& out, std::span<const char16_t> units) {
  for (char16_t u : units) {
    out.push_back(static_cast<std::uint8_t>(u >> 8));
    out.push_back(static_cast<std::uint8_t>(u));
  }
}

base::Result<std::vector<chunk>> UCS2Chunks(std::string_view text, std::uint8_t reference) {
  const auto units = detail::utf16Units(text);
  const auto parts = detail::splitUCS2(units);
  if (parts.size() > kMaxParts) return base::Fail(TooLong(parts.size()));
  std::vector<chunk> out(parts.size());
  const bool long_ = parts.size() > 1;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    chunk& c = out[i];
    if (long_) c.ud = concatUDH(reference, static_cast<int>(parts.size()), static_cast<int>(i + 1));
    AppendUCS2(c.ud, parts[i]);
    c.udl = static_cast<int>(c.ud.size());
    c.hasUDH = long_;
  }
  return out;
}

base::Result<std::vector<chunk>> GSM7Chunks(std::string_view text, std::uint8_t reference) {
  const auto septets = ToSeptets(text);
  const auto parts = detail::splitSeptets(septets);
  if (parts.size() > kMaxParts) return base::Fail(TooLong(parts.size()));
  std::vector<chunk> out(parts.size());
  if (parts.size() == 1) {
    out[0].ud = Pack(septets, 0);
    out[0].udl = static_cast<int>(septets.size());
    return out;
  }
  for (std::size_t i = 0; i < parts.size(); ++i) {
    chunk& c = out[i];
    // One fill bit after the six header octets, so that the text starts on a septet boundary.
    c.ud = concatUDH(reference, static_cast<int>(parts.size()), static_cast<int>(i + 1));
    const auto packed = Pack(parts[i], 1);
    c.ud.insert(c.ud.end(), packed.begin(), packed.end());
    c.udl = 7 + static_cast<int>(parts[i].size());
    c.hasUDH = true;
  }
  return out;
}

// ---- receiving

std::string readAddress(reader& r) {
  const std::uint8_t digits = r.byte();
  const std::uint8_t type = r.byte();
  const auto octets = r.bytes((digits + 1) / 2);
  if (r.failed()) return {};
  if ((type & 0x70) == 0x50) return FromSeptets(Unpack(octets, digits * 4 / 7, 0));
  std::string out;
  if ((type & 0x70) == 0x10) out.push_back('+');
  constexpr char kDigit[] = "0123456789*#abc";
  for (std::size_t i = 0; i < digits; ++i) {
    const std::uint8_t o = octets[i / 2];
    const int nib = i % 2 == 0 ? o & 0xF : o >> 4;
    if (nib == 0xF) break;
    out.push_back(kDigit[nib]);
  }
  return out;
}

base::Time readTime(reader& r) {
  const auto o = r.bytes(7);
  if (r.failed()) return {};
  const auto bcd = [&](int i) { return (o[i] & 0xF) * 10 + (o[i] >> 4); };
  const int month = bcd(1), day = bcd(2);
  if (month < 1 || month > 12 || day < 1 || day > 31) return {};
  const std::uint8_t zone = o[6];
  int quarters = (zone & 7) * 10 + (zone >> 4);
  if (zone & 0x08) quarters = -quarters;
  return base::Time::Date(2000 + bcd(0), month, day, bcd(3), bcd(4), bcd(5), 0, quarters * 900);
}

void parseUDH(std::span<const std::uint8_t> h, Message& m) {
  std::size_t i = 0;
  while (h.size() - i >= 2) {
    const std::uint8_t id = h[i], len = h[i + 1];
    if (h.size() - i - 2 < len) break;
    const auto d = h.subspan(i + 2, len);
    if (id == 0x00 && len == 3) {
      m.Ref = d[0];
      m.Total = d[1];
      m.Seq = d[2];
    } else if (id == 0x08 && len == 4) {
      m.Ref = d[0] << 8 | d[1];
      m.Total = d[2];
      m.Seq = d[3];
    }
    i += 2 + len;
  }
}

base::Result<Message> decodeDeliver(reader& r, std::uint8_t first) {
  Message m;
  m.Kind = KindDeliver;
  m.Ref = -1;
  m.Total = 1;
  m.Seq = 1;
  m.From = readAddress(r);
  r.byte();  // TP-PID
  const std::uint8_t dcs = r.byte();
  m.Time = readTime(r);
  const std::uint8_t udl = r.byte();
  if (r.failed()) return base::Fail(std::string(kShort));

  const auto ud = r.rest();
  std::size_t h = 0;
  if ((first & 0x40) != 0 && !ud.empty()) {
    h = std::size_t{ud[0]} + 1;
    if (h > ud.size()) return base::Fail(std::string(kBadUDH));
    parseUDH(ud.subspan(1, h - 1), m);
  }
  const Alphabet alphabet = detail::dcsAlphabet(dcs);
  if (alphabet == Alphabet::kGSM7) {
    const std::size_t fill = (7 - (8 * h) % 7) % 7;
    const int headerSeptets = static_cast<int>((8 * h + fill) / 7);
    m.Text = FromSeptets(Unpack(ud.subspan(h), std::max(udl - headerSeptets, 0), static_cast<int>(fill)));
    return m;
  }
  // TP-UDL counts octets here: one smaller than the header it announces means a broken PDU,
  // and an empty part would join silently into a message with a hole.
  if (udl < h) return base::Fail(std::string(kBadUDH));
  const auto text = ud.subspan(h, std::min<std::size_t>(udl, ud.size()) - h);
  m.Text = alphabet == Alphabet::kUCS2 ? detail::decodeUCS2(text) : detail::upperHex(text);
  return m;
}

base::Result<Message> decodeStatus(reader& r) {
  Message m;
  m.Kind = KindStatus;
  m.Ref = -1;
  m.Total = 1;
  m.Seq = 1;
  m.MR = r.byte();
  m.From = readAddress(r);
  m.Time = readTime(r);
  readTime(r);  // TP-DT: when the final state was reached; nobody shows it
  m.Status = r.byte();
  if (r.failed()) return base::Fail(std::string(kShort));
  return m;
}

}  // namespace

namespace detail {

base::Result<std::vector<std::uint8_t>> encodeAddress(std::string_view number) {
  std::string digits;
  for (char c : base::TrimSpace(number)) {
    if (c != ' ' && c != '-' && c != '(' && c != ')') digits.push_back(c);
  }
  std::uint8_t type = 0x81;
  if (!digits.empty() && digits[0] == '+') {
    digits.erase(0, 1);
    type = 0x91;
  } else if (digits.size() > 6 && digits.starts_with("00")) {
    digits.erase(0, 2);
    type = 0x91;
  }
  if (digits.empty()) return base::Fail("пустой номер");
  const auto bad = [&] { return base::Fail("неверный номер: " + base::Quote(number)); };
  // The address length is one octet: a longer "number" would wrap it and corrupt the PDU.
  if (digits.size() > 255) return bad();
  if (!std::ranges::all_of(digits, [](char c) { return (c >= '0' && c <= '9') || c == '*' || c == '#'; })) {
    return bad();
  }
  const auto nib = [](char c) -> std::uint8_t {
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    if (c == '*') return 0xA;
    if (c == '#') return 0xB;
    return 0xF;
  };
  std::vector<std::uint8_t> out;
  out.reserve(2 + (digits.size() + 1) / 2);
  out.push_back(static_cast<std::uint8_t>(digits.size()));
  out.push_back(type);
  if (digits.size() % 2 != 0) digits.push_back('F');
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(nib(digits[i]) | nib(digits[i + 1]) << 4));
  }
  return out;
}

}  // namespace detail

std::pair<int, bool> Parts(std::string_view text) {
  if (IsGSM7(text)) return {static_cast<int>(detail::splitSeptets(ToSeptets(text)).size()), false};
  return {static_cast<int>(detail::splitUCS2(detail::utf16Units(text)).size()), true};
}

base::Result<std::vector<SubmitPart>> EncodeSubmit(std::string_view number, std::string_view text,
                                                   bool report, std::uint8_t reference, bool ucs2) {
  auto address = detail::encodeAddress(number);
  if (!address) return base::Fail(address.error());
  ucs2 = ucs2 || !IsGSM7(text);
  auto chunks = ucs2 ? UCS2Chunks(text, reference) : GSM7Chunks(text, reference);
  if (!chunks) return base::Fail(chunks.error());

  std::vector<SubmitPart> parts;
  parts.reserve(chunks->size());
  std::vector<std::uint8_t> tpdu;
  for (const chunk& c : *chunks) {
    tpdu.clear();
    // SMS-SUBMIT with a relative validity period; status report and header flags as needed.
    tpdu.push_back(static_cast<std::uint8_t>(0x11 | (report ? 0x20 : 0) | (c.hasUDH ? 0x40 : 0)));
    tpdu.push_back(0x00);  // TP-MR: the modem fills it in
    tpdu.insert(tpdu.end(), address->begin(), address->end());
    tpdu.push_back(0x00);                 // TP-PID
    tpdu.push_back(ucs2 ? 0x08 : 0x00);   // TP-DCS
    tpdu.push_back(0xAA);                 // TP-VP: 4 days
    tpdu.push_back(static_cast<std::uint8_t>(c.udl));
    tpdu.insert(tpdu.end(), c.ud.begin(), c.ud.end());
    parts.push_back({"00" + detail::upperHex(tpdu), static_cast<int>(tpdu.size())});
  }
  return parts;
}

base::Result<Message> Decode(std::string_view hex, bool withSMSC) {
  auto octets = detail::fromHex(base::TrimSpace(hex));
  if (!octets) return base::Fail(octets.error().Wrap("неверный hex"));
  reader r(*octets);
  if (withSMSC) r.bytes(r.byte());
  const std::uint8_t first = r.byte();
  if (r.failed()) return base::Fail(std::string(kShort));
  switch (first & 0x03) {
    case 0: return decodeDeliver(r, first);
    case 2: return decodeStatus(r);
    default: {
      Message m;
      m.Kind = KindOther;
      return m;
    }
  }
}

std::string StatusText(std::uint8_t status) {
  if (status < 0x20) return "доставлено";
  if (status < 0x40) return "ожидает доставки";
  return fmt::format("не доставлено (код {:02X})", status);
}

}  // namespace orbalt::gsm
