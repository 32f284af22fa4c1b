# Writes the C++ table of embedded files for orbalt_embed (run with cmake -P): BASE, LISTING
# (one path below BASE a line, sorted), OUT, NAMESPACE, FUNCTION.
file(STRINGS ${LISTING} paths)
set(body "")
set(entries "")
set(i 0)
# The one table of content types by name; text types carry their charset, and anything unknown
# is sent as bytes, so that "nosniff" keeps a browser from running it.
function(embed_type rel out)
  string(TOLOWER "${rel}" low)
  if(low MATCHES "\\.html?$")
    set(t "text/html; charset=utf-8")
  elseif(low MATCHES "\\.m?js$")
    set(t "text/javascript; charset=utf-8")
  elseif(low MATCHES "\\.css$")
    set(t "text/css; charset=utf-8")
  elseif(low MATCHES "\\.png$")
    set(t "image/png")
  elseif(low MATCHES "\\.svg$")
    set(t "image/svg+xml")
  elseif(low MATCHES "\\.ico$")
    set(t "image/x-icon")
  elseif(low MATCHES "\\.json$")
    set(t "application/json")
  else()
    set(t "application/octet-stream")
  endif()
  set(${out} "${t}" PARENT_SCOPE)
endfunction()
foreach(rel IN LISTS paths)
  file(READ ${BASE}/${rel} hex HEX)
  embed_type("${rel}" type)
  file(SHA256 ${BASE}/${rel} sum)
  string(SUBSTRING "${sum}" 0 32 sum)
  string(LENGTH "${hex}" n)
  math(EXPR size "${n} / 2")
  # Every byte as a hexadecimal escape: each is followed by another backslash or the closing
  # quote, so no escape runs into the next byte.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
  string(APPEND body "constexpr char f${i}[] = \"${escaped}\";\n")
  string(APPEND entries "    {\"${rel}\", std::string_view(f${i}, ${size}), \"${type}\", \"\\\"${sum}\\\"\"},\n")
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
