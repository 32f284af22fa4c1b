// UTF-8 text helpers with the rules the stored documents and peers rely on: invalid bytes are
// counted and kept byte by byte, never thrown on; case mapping and white space follow Unicode.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orbalt::base {

inline constexpr char32_t kRuneError = 0xFFFD;

struct Rune {
  char32_t cp;        // kRuneError for an invalid or cut sequence
  std::size_t size;   // bytes taken: 1 for an invalid byte, 0 only at the end of the text
};

// The code point at byte offset `pos`.
Rune DecodeRune(std::string_view s, std::size_t pos = 0);
// Appends the UTF-8 form of `cp` (U+FFFD for a surrogate or a value past U+10FFFF).
void AppendRune(std::string& out, char32_t cp);

bool ValidUTF8(std::string_view s);
// Code points in `s`; each invalid byte counts as one.
std::size_t RuneCount(std::string_view s);
// The first `n` code points of `s` (all of it when it is shorter); never splits a sequence.
std::string_view CutRunes(std::string_view s, std::size_t n);
// Every run of invalid bytes replaced by `replacement` (an empty one removes them).
std::string ToValidUTF8(std::string_view s, std::string_view replacement = "\xEF\xBF\xBD");

// Simple (one code point to one) Unicode case mapping; invalid bytes are kept as they are.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// Unicode white space (the White_Space property), which includes NBSP and U+0085.
bool IsSpace(char32_t cp);
std::string_view TrimSpace(std::string_view s);
// `s` without control characters (C0, DEL and C1), so that outside text cannot break a log
// line or forge another one; with `keepLineFeeds` a LF stays (a SIP message traced as it came).
// Invalid UTF-8 is kept as it is: it is no control character.
std::string StripControls(std::string_view s, bool keepLineFeeds = false);
// The same appended to `out`.
void AppendWithoutControls(std::string& out, std::string_view s, bool keepLineFeeds = false);
// Equal under simple Unicode case folding ("Straße" is not "STRASSE"; "K" with Kelvin sign is "k").
bool EqualFold(std::string_view a, std::string_view b);
// Printable: letters, marks, numbers, punctuation, symbols and the ASCII space (other spaces,
// controls and unassigned code points are not).
bool IsPrint(char32_t cp);
// Double-quoted, with '"' and '\' escaped, \n and the other C escapes where a control has one,
// \xNN for other controls and invalid bytes, and \u or \U for other unprintable code points:
// the form error texts use for outside input, so that nothing in it can pass for the message's
// own text.
std::string Quote(std::string_view s);

}  // namespace orbalt::base
