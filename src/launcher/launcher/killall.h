// Stopping the application: the PATH search for the system's killall and a
// quiet, waited-for child run. Nothing here reports failure; a missing or
// failing killall leaves the run to go on.
#pragma once

#include <sys/resource.h>

#include <optional>
#include <string>
#include <string_view>

namespace morvena {

// The program that the PATH search picks for `name`, or nothing when it runs
// nothing: `path_env` unset or empty, no match, or a first match through an
// entry that is not absolute (the empty entry, the current folder, included).
std::optional<std::string> FindInPath(std::string_view name,
                                      const char* path_env);

// Runs `killall PROCESS` found through PATH, with standard streams on
// /dev/null and the open-file limit `child_nofile`, and waits for it.
void StopApplication(std::string_view process, const rlimit& child_nofile);

}  // namespace morvena
