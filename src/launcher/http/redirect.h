// Redirect decisions over what a server sends: whether an answer sends us on,
// where to, and which Referer goes with the next request. Pure: the address
// parser is the only thing consulted. An error names what was wrong with the
// Location; the caller adds which request it came from.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace morvena {

bool IsRedirect(long status);

// Whether an answer with `status` and Location value `location` ("" when it
// has none) sends us on; FollowRedirect may still find the Location unusable.
bool WillFollow(long status, std::string_view location);

struct NextRequest {
  std::string url;
  std::string referer;  // empty: none
};

// What an answer with `status` and Location value `location` ("" when it has
// none) to a request for the absolute `from` asks for: nothing (the answer
// stands), another request, or an error for a Location we cannot follow
// whole.
[[nodiscard]] Result<std::optional<NextRequest>> FollowRedirect(
    long status, std::string_view from, std::string_view location);

// The Referer a request for `to` carries after `from`: `from` without
// fragment and credentials, and none at all from https to http.
std::string RefererFor(std::string_view from, std::string_view to);

}  // namespace morvena
