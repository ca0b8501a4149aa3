#include "zip/reader.h"

#include <string_view>
#include <utility>

#include "zip/coding.h"
#include "zip/directory.h"
#include "zip/entry_stream.h"
#include "zip/format.h"

namespace morvena {
namespace {

constexpr uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr char kUnsupportedMethod[] = "zip: unsupported compression algorithm";

}  // namespace

struct ZipReader::Impl {
  std::unique_ptr<RandomAccessFile> file;
  ZipDirectory directory;
  // The walk of NextEntry.
  uint64_t next_offset = 0;
  uint64_t next_index = 0;
};

ZipReader::ZipReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ZipReader::~ZipReader() = default;

// One pass over the whole directory, so that a damaged one fails before
// anything is extracted.
Result<std::unique_ptr<ZipReader>> ZipReader::Open(
    std::unique_ptr<RandomAccessFile> file) {
  Result<ZipDirectory> directory = CheckCentralDirectory(*file);
  if (!directory) return std::unexpected(directory.error());
  auto impl = std::make_unique<Impl>();
  impl->file = std::move(file);
  impl->directory = *directory;
  impl->next_offset = directory->offset;
  return std::unique_ptr<ZipReader>(new ZipReader(std::move(impl)));
}

uint64_t ZipReader::entry_count() const { return impl_->directory.entry_count; }

uint64_t ZipReader::total_size() const { return impl_->directory.total_size; }

Result<bool> ZipReader::NextEntry(ZipEntry* entry) {
  if (impl_->next_index >= impl_->directory.entry_count) return false;
  if (auto r =
          ReadCentralHeader(*impl_->file, &impl_->next_offset,
                            impl_->directory.end, impl_->next_index, entry);
      !r) {
    return std::unexpected(r.error());
  }
  ++impl_->next_index;
  return true;
}

// The local header is checked before the method, so a missing header reads as
// no archive at all whatever method the directory claims.
Result<std::unique_ptr<ZipEntryStream>> ZipReader::OpenEntry(
    const ZipEntry& entry) {
  RandomAccessFile& file = *impl_->file;
  char header[kLocalHeaderSize];
  if (auto r = ReadFull(file, entry.local_header_offset, header, sizeof(header),
                        kNotZip);
      !r) {
    return std::unexpected(r.error());
  }
  ByteReader h(std::string_view(header, sizeof(header)));
  uint32_t signature = 0;
  uint16_t name_size = 0, extra_size = 0;
  (void)(h.U32(&signature) && h.Skip(22) && h.U16(&name_size) &&
         h.U16(&extra_size));
  if (signature != kLocalHeaderSignature) return Fail(kNotZip);
  if (entry.method != 0 && entry.method != 8) return Fail(kUnsupportedMethod);
  uint64_t data_offset = 0;
  if (!Add(entry.local_header_offset,
           kLocalHeaderSize + uint64_t(name_size) + extra_size, &data_offset)) {
    return Fail(kNotZip);
  }
  return NewZipEntryStream(impl_->file.get(), entry, data_offset);
}

}  // namespace morvena
