// Installs an update archive into a folder: the top folder is stripped,
// entries landing outside the folder are refused, "start.sh" is left alone
// and the launcher's own executables are written under ".updated" names.
// Before it returns success, what it wrote is flushed to disk, so the archive
// may then go. Returns the reader's, the file system's, the flush's ("sync
// PATH: ...") or the containment error.
#pragma once

#include <string>

#include "base/error.h"
#include "base/progress.h"

namespace morvena {

// `progress`, when given, counts the bytes written against the archive's
// recorded total.
[[nodiscard]] Result<void> unzip(const std::string& src,
                                 const std::string& dest,
                                 Progress* progress = nullptr);

}  // namespace morvena
