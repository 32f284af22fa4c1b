/*
 * Splits a multipart/form-data body into its parts while it arrives, keeping a sliding stretch of
 * it in memory rather than the whole. formBoundary takes the boundary from the content type, and a
 * multipartReader is built from it and a byte source. Next then moves to a part and parses its
 * headers, and Read hands out its content until it returns 0. Both work at pos_ in one buffer that
 * more() refills, so no view or offset into it may be kept across that call. readForm drives this
 * loop, collecting text fields and passing one file to a sink under size caps.
 */
#include "app/panel/multipart.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "base/escape.h"
#include "base/utf8.h"

namespace orbalt::app {

namespace {

// Serves three times: as the size of one read from the source, as the amount of used-up bytes
// worth erasing, and as the largest piece readForm handles.
constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kHeaderMax = 16 * 1024;  // one part's header block
constexpr std::size_t kPaddingMax = 1024;       // white space after a delimiter

// Strips spaces and tabs only, and returns a view into the caller's text.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "type; a=b; c="d e"" into the lower-cased type and its parameters (names lower-cased, the
// first of each kept; a quoted value with its backslash escapes undone).
struct mediaType {
  std::string type;
  std::vector<std::pair<std::string, std::string>> params;
  // The stored names are in lower case, so `name` must be as well. The pointer leads into this
  // object and ends with it.
  const std::string* get(std::string_view name) const {
    for (const auto& [k, v] : params) {
      if (k == name) return &v;
    }
    return nullptr;
  }
};

// Walks the value once, with i on a ";" or at the end each time the loop is tested. 'Form-Data;
// name="a;b"' gives the type "form-data" and name = a;b, because a quoted value is read to its
// closing quote and not to the next ";".
mediaType parseMediaType(std::string_view v) {
  mediaType m;
  std::size_t i = v.find(';');
  m.type = base::ToLower(trim(v.substr(0, i)));
  while (i != std::string_view::npos && i < v.size()) {
    ++i;  // past ";"
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
    const std::size_t eq = v.find_first_of("=;", i);
    // A parameter without "=" is dropped: i moves to its ";" or to npos, which ends the loop.
    if (eq == std::string_view::npos || v[eq] == ';') {
      i = eq;
      continue;
    }
    std::string name = base::ToLower(trim(v.substr(i, eq - i)));
    i = eq + 1;
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
    std::string value;
    if (i < v.size() && v[i] == '"') {
      ++i;
      while (i < v.size() && v[i] != '"') {
        // Skips the backslash and takes the next character as it is, so \" does not close the
        // value. A backslash that ends the text is kept.
        if (v[i] == '\\' && i + 1 < v.size()) ++i;
        value += v[i++];
      }
      if (i < v.size()) ++i;  // the closing quote
      // Whatever stands between the closing quote and the next ";" is ignored.
      i = v.find(';', i);
    } else {
      const std::size_t end = v.find(';', i);
      value = std::string(trim(v.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i)));
      i = end;
    }
    bool seen = false;
    for (const auto& p : m.params) seen = seen || p.first == name;
    if (!name.empty() && !seen) m.params.emplace_back(std::move(name), std::move(value));
  }
  return m;
}

// "UTF-8''%D0%90.txt": the name in UTF-8; nothing for another charset or a bad escape.
std::optional<std::string> extValue(std::string_view v) {
  // Two single quotes divide the charset, a language and the encoded name. The language is not
  // used.
  const auto q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  const auto q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos || !base::EqualFold(v.substr(0, q1), "utf-8")) return std::nullopt;
  return base::PercentDecode(v.substr(q2 + 1), false);
}

// The last element of a path as a browser may send it, with either separator.
std::string baseName(std::string_view name) {
  // "C:\docs\a.txt" gives "a.txt"; a name that ends in a separator gives an empty text.
  const auto cut = name.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? name : name.substr(cut + 1));
}

}  // namespace

// A boundary is required and may have at most 70 characters, the limit of RFC 2046.
base::Result<std::string> formBoundary(std::string_view contentType) {
  const mediaType m = parseMediaType(contentType);
  if (m.type != "multipart/form-data") return base::Fail("запрос не является формой");
  const std::string* b = m.get("boundary");
  if (b == nullptr || b->empty() || b->size() > 70) return base::Fail("у формы нет границы частей");
  return *b;
}

// The boundary is kept in two forms because a delimiter at the very start of the body has no line
// end before it. Everywhere else that line end belongs to the delimiter, not to the content.
multipartReader::multipartReader(std::string_view boundary, byteSource source)
    : dashBoundary_("--" + std::string(boundary)),
      delimiter_("\r\n--" + std::string(boundary)),
      source_(std::move(source)) {}

// Appends up to one chunk to the buffer. True means that bytes were added; false means the source
// has ended, after which it is not asked again.
base::Result<bool> multipartReader::more() {
  if (eof_) return false;
  // Drops what was already read, but only when a whole chunk or everything has been, so that a
  // short remainder is not moved at each call. This shifts every offset, and callers must start
  // again from pos_.
  if (pos_ > 0 && (pos_ >= kChunk || pos_ == buf_.size())) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  const std::size_t old = buf_.size();
  buf_.resize(old + kChunk);
  auto n = source_(std::span<char>(buf_.data() + old, kChunk));
  if (!n) {
    buf_.resize(old);
    return base::Fail(n.error());
  }
  buf_.resize(old + *n);
  if (*n == 0) eof_ = true;
  return *n > 0;
}

// Expects pos_ at the "--" of a delimiter and moves past its line. True means the closing
// delimiter, after which no part follows.
base::Result<bool> multipartReader::passDelimiter() {
  // "--boundary", then "--" for the last one, else white space and a line end.
  while (buf_.size() - pos_ < dashBoundary_.size() + 2) {
    auto got = more();
    if (!got) return base::Fail(got.error());
    if (!*got) return base::Fail("форма оборвалась");
  }
  pos_ += dashBoundary_.size();
  if (buf_.compare(pos_, 2, "--") == 0) {
    pos_ += 2;
    return true;
  }
  // A carriage return counts as white space here, so CRLF and a bare LF both end the line. The
  // limit keeps a delimiter followed by endless blanks from being read forever.
  for (std::size_t skipped = 0;; ++skipped) {
    if (pos_ == buf_.size()) {
      auto got = more();
      if (!got) return base::Fail(got.error());
      if (!*got) return base::Fail("форма оборвалась");
    }
    const char c = buf_[pos_];
    if (c == '\n') {
      ++pos_;
      return false;
    }
    if ((c != ' ' && c != '\t' && c != '\r') || skipped > kPaddingMax) return base::Fail("неверная граница части формы");
    ++pos_;
  }
}

// Returns the next part's headers and leaves pos_ at its first content byte, or nothing after the
// closing delimiter, however often it is called then.
base::Result<std::optional<multipartReader::Part>> multipartReader::Next() {
  if (state_ == State::Body) {
    // The caller may leave a part unread; its remainder is read and thrown away here, since the
    // next delimiter can only be found by passing it.
    char scratch[4096];
    while (true) {
      auto n = Read(scratch);
      if (!n) return base::Fail(n.error());
      if (*n == 0) break;
    }
  }
  if (state_ == State::Done) return std::nullopt;
  if (state_ == State::Start) {
    // Anything before the first delimiter is a preamble, read past and dropped.
    bool dropped = false;
    while (true) {
      const std::string_view rest = std::string_view(buf_).substr(pos_);
      // The form without a line end counts only at the very start of the body. Once bytes were
      // dropped, pos_ is somewhere inside the preamble, and the full delimiter is required.
      if (!dropped && rest.starts_with(dashBoundary_)) break;
      // Too few bytes to decide, but they agree so far: read on. At the end of the source eof_
      // stops this from looping, and the search below reports the failure.
      if (!dropped && rest.size() < dashBoundary_.size() && dashBoundary_.starts_with(rest) && !eof_) {
        auto got = more();
        if (!got) return base::Fail(got.error());
        continue;
      }
      const auto at = rest.find(delimiter_);
      if (at != std::string_view::npos) {
        // Skips the CRLF, since passDelimiter starts at the dashes.
        pos_ += at + 2;
        break;
      }
      if (rest.size() >= delimiter_.size()) {
        // The delimiter may be cut by the end of the buffer, so all but one byte of its length is
        // kept. For the boundary "X" it has 5 bytes and 4 stay.
        pos_ = buf_.size() - (delimiter_.size() - 1);
        dropped = true;
      }
      auto got = more();
      if (!got) return base::Fail(got.error());
      if (!*got) return base::Fail("в форме нет частей");
    }
  } else {
    pos_ += 2;  // the line end before the delimiter, which Read stopped at
  }
  auto last = passDelimiter();
  if (!last) return base::Fail(last.error());
  if (*last) {
    state_ = State::Done;
    return std::nullopt;
  }

  // The header block, up to the first empty line (a line end alone: CRLF or LF).
  std::size_t end = 0;   // the block's length, its last line end included
  std::size_t skip = 0;  // and the empty line's
  while (true) {
    const std::string_view rest = std::string_view(buf_).substr(pos_);
    std::size_t best = std::string_view::npos;
    auto consider = [&](std::size_t at, std::size_t blockLen, std::size_t lineLen) {
      if (at == std::string_view::npos || (best != std::string_view::npos && blockLen + lineLen >= best)) return;
      best = blockLen + lineLen;
      end = blockLen;
      skip = lineLen;
    };
    if (rest.starts_with("\r\n")) consider(0, 0, 2);
    if (rest.starts_with("\n")) consider(0, 0, 1);
    if (auto at = rest.find("\r\n\r\n"); at != std::string_view::npos) consider(at, at + 2, 2);
    if (auto at = rest.find("\n\n"); at != std::string_view::npos) consider(at, at + 1, 1);
    if (best != std::string_view::npos && best <= kHeaderMax) break;
    if (rest.size() >= kHeaderMax) return base::Fail("заголовок части формы слишком длинный");
    auto got = more();
    if (!got) return base::Fail(got.error());
    if (!*got) return base::Fail("форма оборвалась");
  }
  // A view into the buffer: more() must not be called until the fields wanted from it have been
  // copied into the part.
  std::string_view block = std::string_view(buf_).substr(pos_, end);
  Part part;
  while (!block.empty()) {
    const auto nl = block.find('\n');
    std::string_view line = block.substr(0, nl);
    block = nl == std::string_view::npos ? std::string_view() : block.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = trim(line.substr(0, colon));
    const std::string_view value = trim(line.substr(colon + 1));
    if (base::EqualFold(name, "Content-Type")) {
      part.type = std::string(value);
    } else if (base::EqualFold(name, "Content-Disposition")) {
      const mediaType m = parseMediaType(value);
      if (const auto* n = m.get("name")) part.name = *n;
      std::optional<std::string> file;
      // The encoded name goes first; the plain "filename" is used when it is absent or does not
      // decode.
      if (const auto* f = m.get("filename*")) file = extValue(*f);
      if (!file) {
        if (const auto* f = m.get("filename")) file = *f;
      }
      // As the browsers mean it: an empty file name is a file input left empty.
      if (file && !file->empty()) {
        part.file = true;
        part.fileName = baseName(*file);
      }
    }
  }
  pos_ += end + skip;
  state_ = State::Body;
  return std::optional<Part>(std::move(part));
}

// Copies the next content bytes into `out` and returns their count; 0 means that the part is over.
// An empty `out` gives 0 too, so callers that loop need a buffer with room.
base::Result<std::size_t> multipartReader::Read(std::span<char> out) {
  if (state_ != State::Body || out.empty()) return 0;
  std::size_t from = pos_;  // where the delimiter is looked for
  while (true) {
    const std::string_view rest = std::string_view(buf_).substr(from);
    const auto at = rest.find(delimiter_);
    if (at != std::string_view::npos) {
      const std::size_t d = from + at;
      // A delimiter is followed by "--", white space or a line end; otherwise it is content.
      if (buf_.size() - d < delimiter_.size() + 1 && !eof_) {
        // Content before the possible delimiter can be handed out at once, without waiting for the
        // byte that decides about it.
        if (d > pos_) {
          const std::size_t n = std::min(out.size(), d - pos_);
          std::memcpy(out.data(), buf_.data() + pos_, n);
          pos_ += n;
          return n;
        }
        // The delimiter begins the unread bytes: read on until what follows it is known.
        auto got = more();
        if (!got) return base::Fail(got.error());
        from = pos_;
        continue;
      }
      // When the source ends right after the delimiter, a "-" is assumed: the content ends here,
      // and the next call of Next reports the form as broken off.
      const char next = d + delimiter_.size() < buf_.size() ? buf_[d + delimiter_.size()] : '-';
      if (next == '-' || next == ' ' || next == '\t' || next == '\r' || next == '\n') {
        if (d == pos_) {
          state_ = State::Between;
          return 0;
        }
        const std::size_t n = std::min(out.size(), d - pos_);
        std::memcpy(out.data(), buf_.data() + pos_, n);
        pos_ += n;
        return n;
      }
      // With the boundary "X", a line "--XY" is content. The search goes on one byte further,
      // while pos_ stays, so the skipped bytes are still handed out.
      from = d + 1;
      continue;
    }
    // No delimiter: all but a tail that could begin one is content.
    const std::size_t avail = buf_.size() - pos_;
    // With the boundary "X" and 10 unread bytes, 4 are held back and at most 6 returned.
    const std::size_t hold = std::min(avail, delimiter_.size() - 1);
    if (avail > hold) {
      const std::size_t n = std::min(out.size(), avail - hold);
      std::memcpy(out.data(), buf_.data() + pos_, n);
      pos_ += n;
      return n;
    }
    auto got = more();
    if (!got) return base::Fail(got.error());
    // Content must be closed by a delimiter, so the held tail is not handed out when the source
    // ends.
    if (!*got) return base::Fail("форма оборвалась");
    from = pos_;
  }
}

namespace {

// Hands every piece of the current part to `take`, in order, until the part ends.
base::Result<> eachPiece(multipartReader& reader, std::string& buf,
                         const std::function<base::Result<>(std::string_view)>& take) {
  // The whole length of buf is offered to Read, so it must not be empty. An error from `take`
  // stops at once and leaves the rest of the part unread.
  while (true) {
    auto n = reader.Read(buf);
    if (!n) return base::Fail(n.error());
    if (*n == 0) return {};
    if (auto done = take(std::string_view(buf.data(), *n)); !done) return done;
  }
}

}  // namespace

// Returns the form only when the closing delimiter was reached. On a failure the sink may already
// have received part of the file, which the caller has to discard.
base::Result<formData> readForm(multipartReader& reader, std::string_view fileField,
                                const std::function<base::Result<>(std::string_view)>& sink, std::uint64_t fileCap,
                                std::uint64_t textCap) {
  formData form;
  // Counts the content of all text fields together, so textCap limits their sum and not each one.
  std::uint64_t text = 0;
  std::string buf(kChunk, '\0');
  while (true) {
    auto part = reader.Next();
    if (!part) return base::Fail(part.error());
    if (!*part) return form;
    const auto& p = **part;
    if (p.file) {
      // A file under another field name, or a second one, is passed over without counting against
      // fileCap.
      if (p.name != fileField || form.hasFile) continue;  // skipped by the next Next
      form.hasFile = true;
      form.fileName = p.fileName;
      auto done = eachPiece(reader, buf, [&](std::string_view piece) -> base::Result<> {
        // Checked before the piece is passed on, so the sink never receives more than fileCap
        // bytes.
        if (form.fileSize + piece.size() > fileCap) return base::Fail(ErrPartTooLarge);
        form.fileSize += piece.size();
        return sink(piece);
      });
      if (!done) return base::Fail(done.error());
      continue;
    }
    std::string value;
    auto done = eachPiece(reader, buf, [&](std::string_view piece) -> base::Result<> {
      text += piece.size();
      if (text > textCap) return base::Fail(ErrPartTooLarge);
      value += piece;
      return {};
    });
    if (!done) return base::Fail(done.error());
    form.fields.emplace(p.name, std::move(value));
  }
}

}  // namespace orbalt::app
