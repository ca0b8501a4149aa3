// Positioned reads on a file of fixed size: the ZIP reader's only view of the
// archive, on disk or in memory. Internal to src/launcher/zip: callers reach
// it through zip/reader.h. Opening fails with "open PATH: ...", reading
// with "read PATH: ..."; ReadFull returns the caller's text where the file
// ends too soon.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"

namespace morvena {

// Tests hand it bytes in memory.
class RandomAccessFile {
 public:
  virtual ~RandomAccessFile() = default;
  virtual uint64_t Size() const = 0;
  // Reads up to `n` bytes at `offset`; fewer only where the file ends.
  [[nodiscard]] virtual Result<size_t> ReadAt(uint64_t offset, char* buf,
                                              size_t n) = 0;
};

// Opens `path` for positioned reads ("open PATH: ...", "read PATH: ...").
[[nodiscard]] Result<std::unique_ptr<RandomAccessFile>> OpenRandomAccessFile(
    const std::string& path);

// Reads through `fd`, which it takes and closes, as a file of its first
// `size` bytes: whatever the file grows to later is never read. `path` names
// it in errors. For a file that was read whole before (the digested archive),
// so the reader sees the extent that was checked.
std::unique_ptr<RandomAccessFile> FileFromDescriptor(std::string path, int fd,
                                                     uint64_t size);

// Bytes held in memory, for tests and fuzzing.
std::unique_ptr<RandomAccessFile> MemoryFile(std::string bytes);

// Reads exactly `n` bytes at `offset`; `short_message` when the file ends
// first.
[[nodiscard]] Result<void> ReadFull(RandomAccessFile& file, uint64_t offset,
                                    char* buf, size_t n,
                                    const char* short_message);

}  // namespace morvena
