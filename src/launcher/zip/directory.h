// The ZIP central directory: the end-of-central-directory record (ZIP64
// included) that places it, and its headers read one by one. Failures are
// "zip: not a valid zip file" where no end record is found or it points
// outside the file, "zip: damaged central directory: ..." for a header that
// does not hold together, and the file's own read errors.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "zip/entry.h"
#include "zip/file.h"

namespace morvena {

// Where the directory lies and what it holds, once checked whole.
struct ZipDirectory {
  uint64_t entry_count = 0;
  // The entries' recorded uncompressed sizes, summed saturating.
  uint64_t total_size = 0;
  uint64_t offset = 0;
  uint64_t end = 0;
};

// Finds the end records and reads every central header in one bounded pass,
// checking that each local header starts inside the file and that the count
// agrees with the headers.
[[nodiscard]] Result<ZipDirectory> CheckCentralDirectory(
    RandomAccessFile& file);

// Reads the central header at `*pos`, which must lie whole before `end`, and
// moves `*pos` past it. `index` counts from 0 and only names the entry in
// errors.
[[nodiscard]] Result<void> ReadCentralHeader(RandomAccessFile& file,
                                             uint64_t* pos, uint64_t end,
                                             uint64_t index, ZipEntry* entry);

}  // namespace morvena
