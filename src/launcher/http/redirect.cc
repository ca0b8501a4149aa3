/*
 * Decides whether an answer leads to another request, and builds that request's address and
 * referer. An answer that is no redirect, or has no location, gives an empty optional, while a
 * location that cannot be used gives an error.
 */
#include "http/redirect.h"

#include "http/address.h"

namespace morvena {

bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 ||
         status == 308;
}

bool WillFollow(long status, std::string_view location) {
  return IsRedirect(status) && !location.empty();
}

Result<std::optional<NextRequest>> FollowRedirect(long status,
                                                  std::string_view from,
                                                  std::string_view location) {
  if (!WillFollow(status, location)) return std::optional<NextRequest>();
  if (Result<void> whole = CheckNoControl(location); !whole) {
    return Fail("redirect Location " + Printable(location) + ": " +
                whole.error().message);
  }
  Result<std::string> to = ResolveLocation(from, location);
  if (!to) {
    // The location has passed the control byte check by now, so it is quoted as it is.
    return Fail("redirect Location " + std::string(location) + ": " +
                to.error().message);
  }
  NextRequest next;
  // Must come before the move below, which empties the address it reads.
  next.referer = RefererFor(from, *to);
  next.url = std::move(*to);
  return std::optional<NextRequest>(std::move(next));
}

std::string RefererFor(std::string_view from, std::string_view to) {
  Result<UrlParts> source = ParseUrl(from);
  if (!source) return "";
  Result<UrlParts> target = ParseUrl(to);
  // An https address never leaks to a plain http one.
  if (source->scheme == "https" && target && target->scheme == "http") {
    return "";
  }
  return source->referer;
}

}  // namespace morvena
