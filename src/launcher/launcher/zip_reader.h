// A ZIP container reader: the end-of-central-directory record (ZIP64
// included), the central directory walked entry by entry, and each entry's
// data as a stream that checks its size and CRC-32 while it is read. Failures
// are the Error texts "zip: not a valid zip file", "zip: unsupported
// compression algorithm", "zip: checksum error", "unexpected EOF", or a clear
// text of ours for other damage. The archive is read through
// RandomAccessFile, which this header brings along for callers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "launcher/random_access_file.h"

namespace morvena {

struct ZipEntry {
  std::string name;     // As stored, no character-set conversion.
  uint8_t creator = 0;  // Upper byte of "version made by".
  uint32_t external_attributes = 0;
  uint16_t flags = 0;  // General-purpose bit flags.
  uint16_t method = 0;
  uint32_t crc32 = 0;
  uint64_t compressed_size = 0;
  uint64_t uncompressed_size = 0;
  uint64_t local_header_offset = 0;

  // A trailing "/" in the name, or the creator's attributes: bit 0x10 for
  // MS-DOS (0), NTFS (11) and VFAT (14); the Unix file type for Unix (3) and
  // OS X (19). Other creators' attributes are not read.
  bool IsDirectory() const;
  bool HasDataDescriptor() const { return flags & 0x8; }
};

// One entry's decompressed data.
class ZipEntryStream {
 public:
  virtual ~ZipEntryStream() = default;
  // Reads up to `n` bytes; 0 means the entry ended and passed its size and
  // CRC-32 checks.
  [[nodiscard]] virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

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
