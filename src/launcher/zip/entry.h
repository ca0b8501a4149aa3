// What the ZIP reader hands out for one entry: its central-directory record
// and the stream of its data. Internal to src/launcher/zip: callers include
// zip/reader.h, which brings these along. The stream's failures are Error
// values; nothing here fails by itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.h"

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

}  // namespace morvena
