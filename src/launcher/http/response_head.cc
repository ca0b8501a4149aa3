/*
 * Gathers two values from header lines fed to Take in order, starting afresh at each status line,
 * while EndsHeaderBlock spots the line that closes a block.
 */
#include "http/response_head.h"

#include <cstddef>

#include "base/ascii.h"

namespace morvena {
namespace {

bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         EqualsIgnoringAsciiCase(text.substr(0, prefix.size()), prefix);
}

// The value after a header's name, without the white space around it.
std::string_view ValueAfter(std::string_view line, std::string_view name) {
  // Take matches the name first, so substr cannot start past the end; the result still points into
  // `line`.
  std::string_view value = line.substr(name.size());
  const auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
  };
  while (!value.empty() && space(value.front())) value.remove_prefix(1);
  while (!value.empty() && space(value.back())) value.remove_suffix(1);
  return value;
}

}  // namespace

void ResponseHead::Take(std::string_view line) {
  constexpr std::string_view kEncoding = "content-encoding:";
  constexpr std::string_view kLocation = "location:";
  if (line.starts_with("HTTP/")) {
    content_encoding.clear();
    location.reset();
  } else if (StartsWithIgnoringCase(line, kEncoding)) {
    // An empty first value leaves no stray comma: "" then "gzip" gives "gzip", while "gzip" then
    // "br" gives "gzip,br".
    if (!content_encoding.empty()) content_encoding += ',';
    content_encoding += ValueAfter(line, kEncoding);
  } else if (StartsWithIgnoringCase(line, kLocation) && !location) {
    // An empty value still counts as set, so a later Location in the same block is ignored.
    location = std::string(ValueAfter(line, kLocation));
  }
}

bool EndsHeaderBlock(std::string_view line) {
  return line == "\r\n" || line == "\n";
}

}  // namespace morvena
