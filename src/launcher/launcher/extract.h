// Installs an update archive into a folder: the top folder is stripped,
// entries landing outside the folder are refused (IsWithin, launcher/paths.h),
// a "start.sh" at any depth is left alone, the launcher's own executables at
// any depth are written under ".updated" names, and every other file is
// written over in place. Before it returns success, what it wrote is flushed
// to disk, so the archive may then go. Returns the reader's, the file
// system's, the flush's ("sync PATH: ...") or the containment error.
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
