# Writes the C++ table of embedded files for orbalt_embed (run with cmake -P): BASE, LISTING
# (one path below BASE a line, sorted), OUT, NAMESPACE, FUNCTION.
file(STRINGS ${LISTING} paths)
set(body "")
set(entries "")
set(i 0)
foreach(rel IN LISTS paths)
  file(READ ${BASE}/${rel} hex HEX)
  string(LENGTH "${hex}" n)
  math(EXPR size "${n} / 2")
  # Every byte as a hexadecimal escape: each is followed by another backslash or the closing
  # quote, so no escape runs into the next byte.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
  string(APPEND body "constexpr char f${i}[] = \"${escaped}\";\n")
  string(APPEND entries "    {\"${rel}\", std::string_view(f${i}, ${size})},\n")
  math(EXPR i "${i} + 1")
endforeach()
file(WRITE ${OUT}.tmp "// Generated from the files below ${BASE}; do not edit.
#include <span>
#include <string_view>

#include \"base/embed.h\"

namespace ${NAMESPACE} {
namespace {
${body}
constexpr orbalt::base::EmbeddedFile kFiles[] = {
${entries}};
}  // namespace

std::span<const orbalt::base::EmbeddedFile> ${FUNCTION}() { return kFiles; }

}  // namespace ${NAMESPACE}
")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
