// Texts for failures of the operating system, in the one form the launcher
// prints: "OP PATH: description", the description being the system's text for
// the error number with its first letter in lower case.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace morvena {

// "no such file or directory" for ENOENT.
std::string ErrnoText(int err);

// Error{"open /x/y: permission denied"} for OsError("open", "/x/y", EACCES).
Error OsError(std::string_view op, std::string_view path, int err);

}  // namespace morvena
