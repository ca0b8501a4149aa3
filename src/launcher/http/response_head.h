// What the header lines of an answer tell the client: where a redirect
// points and how the body is encoded. Values are kept with their length, as
// sent, never as C strings. Nothing here fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace morvena {

struct ResponseHead {
  // The Content-Encoding values joined by ",", "" when there are none.
  std::string content_encoding;
  // The first Location value, without the white space around it.
  std::optional<std::string> location;

  // Takes one line as libcurl hands it over ("Name: value\r\n"); a status
  // line begins a new header block, so what a 1xx answer said is dropped.
  void Take(std::string_view line);
};

// Whether `line` is the empty line that ends a header block.
bool EndsHeaderBlock(std::string_view line);

}  // namespace morvena
