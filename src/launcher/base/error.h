// Error values shared by every part of the launcher. An operation returns
// Result<T>: the value, or an Error whose message is built where the failure
// happened and wrapped once, by prefixing context, at the caller's boundary.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace morvena {

struct Error {
  std::string message;
};

template <typename T>
using Result = std::expected<T, Error>;

// Shorthand for `return Fail("...")` in functions returning Result<T>.
[[nodiscard]] inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error{std::move(message)});
}

// Prefixes context to an error: Wrap("failed to fetch releases", e).
[[nodiscard]] inline std::unexpected<Error> Wrap(std::string_view context,
                                                 const Error& inner) {
  return Fail(std::string(context) + ": " + inner.message);
}

}  // namespace morvena
