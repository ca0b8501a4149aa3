// Opens arbitrary bytes as a ZIP archive and reads every entry to its end.
// Work per input is capped (entries and decompressed bytes) so a zip bomb
// only costs the cap. An entry read to its end must have produced exactly its
// recorded size and, where a CRC-32 is recorded, data of that CRC-32.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz_check.h"
#include "zip/reader.h"

namespace {

constexpr int kMaxEntries = 256;
constexpr uint64_t kMaxBytes = 4 << 20;

char buffer[64 << 10];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using morvena::Result;
  Result<std::unique_ptr<morvena::ZipReader>> reader =
      morvena::ZipReader::Open(morvena::MemoryFile(
          std::string(reinterpret_cast<const char*>(data), size)));
  if (!reader) {
    FUZZ_CHECK(!reader.error().message.empty());
    return 0;
  }

  uint64_t budget = kMaxBytes;
  morvena::ZipEntry entry;
  for (int i = 0; i < kMaxEntries && budget > 0; ++i) {
    Result<bool> more = (*reader)->NextEntry(&entry);
    if (!more || !*more) break;
    (void)entry.IsDirectory();
    Result<std::unique_ptr<morvena::ZipEntryStream>> stream =
        (*reader)->OpenEntry(entry);
    if (!stream) continue;

    uint64_t total = 0;
    uLong crc = crc32(0L, Z_NULL, 0);
    while (budget > 0) {
      size_t want = budget < sizeof(buffer) ? size_t(budget) : sizeof(buffer);
      Result<size_t> n = (*stream)->Read(buffer, want);
      if (!n) break;
      FUZZ_CHECK(*n <= want);
      if (*n == 0) {
        FUZZ_CHECK(total == entry.uncompressed_size);
        FUZZ_CHECK(entry.crc32 == 0 || crc == entry.crc32);
        break;
      }
      total += *n;
      budget -= *n;
      crc = crc32(crc, reinterpret_cast<const Bytef*>(buffer), uInt(*n));
    }
  }
  return 0;
}
