// Console lines on standard output: each line goes out in one unbuffered
// write. Failed writes are dropped, except a broken pipe, which ends the
// process by SIGPIPE at once, whatever the inherited disposition of SIGPIPE.
#pragma once

#include <string_view>

namespace morvena {

void PrintLine(std::string_view line);

}  // namespace morvena
