// Addresses as the HTTP client takes them: checked whole before any C library
// sees them, and split or resolved with libcurl's URL parser (no network).
// Checks return an Error naming the first control character found; parsing
// returns the parser's own text.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace morvena {

// Fails when `text` holds a byte below 0x20 or 0x7f: a C string would end at
// a NUL and see a shorter address, and no other control byte belongs in an
// address or header value.
[[nodiscard]] Result<void> CheckNoControl(std::string_view text);

// `text` with every control byte written as \xNN, fit for an error line.
std::string Printable(std::string_view text);

// The parts of an address we decide on: its scheme in lower case, and the
// form it takes as a Referer (no fragment, no user name or password).
struct UrlParts {
  std::string scheme;
  std::string referer;
};

// Parses an absolute address. Schemes that libcurl was built without still
// parse, so the caller can name them.
[[nodiscard]] Result<UrlParts> ParseUrl(std::string_view url);

// `location` (a Location value) resolved against the absolute `base`.
[[nodiscard]] Result<std::string> ResolveLocation(std::string_view base,
                                                  std::string_view location);

}  // namespace morvena
