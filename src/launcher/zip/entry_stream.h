// One ZIP entry's data, stored or deflated, as a stream that checks the
// entry's size and CRC-32 (and its data descriptor's) while it is read.
// Failures are "zip: checksum error", "unexpected EOF", "zip: not a valid zip
// file" for more data than recorded, "zip: corrupt deflate data ..." and the
// file's own read errors; the stream repeats its first failure.
#pragma once

#include <cstdint>
#include <memory>

#include "zip/entry.h"
#include "zip/file.h"

namespace morvena {

// `data_offset` is where the entry's raw data starts, past its local header.
// The stream reads `file` as it goes, so it must not outlive it.
std::unique_ptr<ZipEntryStream> NewZipEntryStream(RandomAccessFile* file,
                                                  const ZipEntry& entry,
                                                  uint64_t data_offset);

}  // namespace morvena
