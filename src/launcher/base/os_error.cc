/*
 * Builds failure messages: OsError puts the operation and path before the text that ErrnoText
 * returns.
 */
#include "base/os_error.h"

#include <cctype>
#include <cstring>

namespace morvena {

std::string ErrnoText(int err) {
  std::string text = strerrordesc_np(err) ? strerrordesc_np(err) : "";
  // Unknown numbers have no description; this fallback also guarantees that text[0] exists below.
  if (text.empty()) text = "errno " + std::to_string(err);
  text[0] =
      static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error OsError(std::string_view op, std::string_view path, int err) {
  std::string message(op);
  message += ' ';
  message += path;
  message += ": ";
  message += ErrnoText(err);
  return Error{std::move(message)};
}

}  // namespace morvena
