#include "launcher/zip_reader.h"

namespace morvena {

Result<std::unique_ptr<RandomAccessFile>> OpenRandomAccessFile(
    const std::string&) {
  return Fail("not implemented");
}

std::unique_ptr<RandomAccessFile> MemoryFile(std::string) { return nullptr; }

bool ZipEntry::IsDirectory() const { return false; }

struct ZipReader::Impl {};

ZipReader::ZipReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ZipReader::~ZipReader() = default;

Result<std::unique_ptr<ZipReader>> ZipReader::Open(
    std::unique_ptr<RandomAccessFile>) {
  return Fail("zip: not a valid zip file");
}

uint64_t ZipReader::entry_count() const { return 0; }

Result<bool> ZipReader::NextEntry(ZipEntry*) { return false; }

Result<std::unique_ptr<ZipEntryStream>> ZipReader::OpenEntry(const ZipEntry&) {
  return Fail("not implemented");
}

}  // namespace morvena
