// One run of the launcher: stop the application, look for a pending update,
// verify it against the published checksum and install it. Everything the run
// has to say goes to standard output; it always ends with status 0.
#pragma once

namespace morvena {

int RunLauncher();

}  // namespace morvena
