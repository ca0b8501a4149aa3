// A ZIP container reader: the end-of-central-directory record (ZIP64
// included), the central directory walked entry by entry, and each entry's
// data as a stream that checks its size and CRC-32 while it is read. Failures
// are the Error texts "zip: not a valid zip file", "zip: unsupported
// compression algorithm", "zip: checksum error", "unexpected EOF", or a clear
// text of ours for other damage. The one header of src/launcher/zip that
// other folders include: it brings along the entries and their streams
// (zip/entry.h) and RandomAccessFile, the file the archive is read through
// (zip/file.h).
#pragma once

#include <cstdint>
#include <memory>

#include "base/error.h"
#include "zip/entry.h"
#include "zip/file.h"

namespace morvena {

class ZipReader {
 public:
  // Finds the end records and checks the whole central directory in one
  // bounded pass, so a damaged directory fails here, before anything is
  // extracted.
  [[nodiscard]] static Result<std::unique_ptr<ZipReader>> Open(
      std::unique_ptr<RandomAccessFile> file);
  ~ZipReader();

  uint64_t entry_count() const;
  // The sum of the entries' recorded uncompressed sizes (saturating); for
  // progress only, never for allocation.
  uint64_t total_size() const;

  // Walks the central directory in its order: true with `entry` filled, false
  // after the last entry.
  [[nodiscard]] Result<bool> NextEntry(ZipEntry* entry);

  // Checks the entry's local header and method, then streams its data. The
  // stream must not outlive the reader.
  [[nodiscard]] Result<std::unique_ptr<ZipEntryStream>> OpenEntry(
      const ZipEntry& entry);

 private:
  struct Impl;
  explicit ZipReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace morvena
