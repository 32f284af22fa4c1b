#include "vault/line.h"

#include <array>
#include <utility>
#include <vector>

#include "base/random.h"
#include "vault/detail.h"
#include "vault/key.h"

namespace orbalt::vault {

namespace {

constexpr std::string_view kLineAad = "line";
constexpr std::size_t kMinSealed = detail::kNonceSize + detail::kTagSize;

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Decoding tables that give a character's six bits already shifted to their place in the
// 24 bits of a four-character group, so a group is four look-ups joined by OR. A character
// outside the alphabet gives kBad, a bit no valid group sets.
constexpr std::uint32_t kBad = 0x80000000;
constexpr std::array<std::uint32_t, 256> DecodeTable(int shift) {
  std::array<std::uint32_t, 256> t{};
  t.fill(kBad);
  for (int i = 0; i < 64; ++i) {
    t[static_cast<std::uint8_t>(kAlphabet[i])] = static_cast<std::uint32_t>(i) << shift;
  }
  return t;
}
constexpr auto kDecode1 = DecodeTable(18);
constexpr auto kDecode2 = DecodeTable(12);
constexpr auto kDecode3 = DecodeTable(6);
constexpr auto kDecode4 = DecodeTable(0);

using detail::Bytes;

}  // namespace

namespace detail {

void Base64RawEncodeTo(std::string& out, std::span<const std::uint8_t> data) {
  const std::size_t from = out.size();
  out.resize(from + (data.size() * 4 + 2) / 3);
  char* o = out.data() + from;
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = kAlphabet[v & 63];
  }
  if (const std::size_t rest = data.size() - i; rest > 0) {
    std::uint32_t v = data[i] << 16;
    if (rest == 2) v |= data[i + 1] << 8;
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    if (rest == 2) *o++ = kAlphabet[(v >> 6) & 63];
  }
}

std::string Base64RawEncode(std::span<const std::uint8_t> data) {
  std::string out;
  Base64RawEncodeTo(out, data);
  return out;
}

std::optional<std::string> Base64RawDecode(std::string_view text) {
  // One character left over carries only 6 bits: no byte ends there.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out(text.size() * 3 / 4, '\0');
  char* o = out.data();
  const auto* in = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t whole = text.size() / 4 * 4;
  for (std::size_t i = 0; i < whole; i += 4) {
    const std::uint32_t v =
        kDecode1[in[i]] | kDecode2[in[i + 1]] | kDecode3[in[i + 2]] | kDecode4[in[i + 3]];
    if (v & kBad) return std::nullopt;
    *o++ = static_cast<char>(v >> 16);
    *o++ = static_cast<char>(v >> 8 & 0xff);
    *o++ = static_cast<char>(v & 0xff);
  }
  // Two or three characters left: one or two more bytes; the bits past them are ignored.
  if (const std::size_t rest = text.size() - whole; rest > 0) {
    const std::uint32_t v = kDecode1[in[whole]] | kDecode2[in[whole + 1]] |
                            (rest == 3 ? kDecode3[in[whole + 2]] : 0);
    if (v & kBad) return std::nullopt;
    *o++ = static_cast<char>(v >> 16);
    if (rest == 3) *o++ = static_cast<char>(v >> 8 & 0xff);
  }
  return out;
}

}  // namespace detail

void Key::AppendSealedLine(std::string& out, std::string_view line) const {
  // Nonce, ciphertext and tag are put together in a buffer the thread keeps (it never holds the
  // plaintext once sealed): the debug log seals two lines per SIP exchange, and fresh buffers per
  // line were a good part of its cost. One that a long line made large is given back.
  constexpr std::size_t kKeep = 64 * 1024;
  thread_local std::vector<std::uint8_t> sealed;
  sealed.resize(detail::kNonceSize + line.size() + detail::kTagSize);
  std::uint8_t* p = sealed.data();
  std::span<std::uint8_t, detail::kNonceSize> nonce(p, detail::kNonceSize);
  base::MustRandomBytes(nonce);
  std::copy(line.begin(), line.end(), p + detail::kNonceSize);
  detail::SealInPlace(*this, nonce, Bytes(kLineAad),
                      std::span(p + detail::kNonceSize, line.size()),
                      std::span<std::uint8_t, detail::kTagSize>(
                          p + detail::kNonceSize + line.size(), detail::kTagSize));
  // The marker, the encoding and the line break a caller may add, without growing twice.
  out.reserve(out.size() + 2 + (sealed.size() * 4 + 2) / 3);
  out.push_back('~');
  detail::Base64RawEncodeTo(out, sealed);
  if (sealed.capacity() > kKeep) std::vector<std::uint8_t>().swap(sealed);
}

std::string Key::SealLine(std::string_view line) const {
  std::string out;
  AppendSealedLine(out, line);
  return out;
}

base::Result<std::string> Key::OpenLine(std::string_view line) const {
  if (!IsSealedLine(line)) return base::Fail(ErrCorrupt);
  auto raw = detail::Base64RawDecode(line.substr(1));
  if (!raw || raw->size() < kMinSealed) return base::Fail(ErrCorrupt);
  auto* p = reinterpret_cast<std::uint8_t*>(raw->data());
  const std::size_t len = raw->size() - kMinSealed;
  if (!detail::OpenInPlace(*this, std::span<const std::uint8_t, detail::kNonceSize>(p, detail::kNonceSize),
                           Bytes(kLineAad), std::span(p + detail::kNonceSize, len),
                           std::span<const std::uint8_t, detail::kTagSize>(
                               p + detail::kNonceSize + len, detail::kTagSize))) {
    return base::Fail(ErrCorrupt);
  }
  // The plaintext is cut out of the buffer it was decrypted in, without a second allocation.
  raw->resize(detail::kNonceSize + len);
  raw->erase(0, detail::kNonceSize);
  return std::move(*raw);
}

bool IsSealedLine(std::string_view line) { return line.starts_with('~'); }

std::string SealLine(std::string_view line) {
  if (auto key = Active()) return key->SealLine(line);
  return std::string(line);
}

base::Result<std::string> OpenLine(std::string_view line) {
  if (!IsSealedLine(line)) return std::string(line);
  auto key = Active();
  if (!key) return base::Fail(ErrNoKey);
  return key->OpenLine(line);
}

void AppendLine(std::string& out, std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (auto key = Active()) {
    key->AppendSealedLine(out, line);
  } else {
    out.append(line);
  }
  out.push_back('\n');
}

base::Result<std::size_t> LineWriter::Write(std::span<const std::uint8_t> data) {
  std::string out;
  AppendLine(out, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  if (auto r = W->Write(out); !r) return base::Fail(r.error());
  return data.size();
}

}  // namespace orbalt::vault
