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
#include "zip/reader.h"

namespace morvena {

// Installs the archive read through `archive`, the file the run digested.
// `progress`, when given, counts the bytes written against the archive's
// recorded total.
[[nodiscard]] Result<void> unzip(std::unique_ptr<RandomAccessFile> archive,
                                 const std::string& dest,
                                 Progress* progress = nullptr);

// The same, opening `src` first ("open SRC: ...").
[[nodiscard]] Result<void> unzip(const std::string& src,
                                 const std::string& dest,
                                 Progress* progress = nullptr);

}  // namespace morvena
