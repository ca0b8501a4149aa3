/*
 * Locates a ZIP archive's central directory and walks its headers without trusting the archive's
 * own numbers. CheckCentralDirectory first has FindEndRecord search the file's tail for the end
 * record, then follow a ZIP64 locator if one sits directly before it. The resulting offset, size
 * and count bound a loop of ReadCentralHeader calls, which share one position that moves forward
 * only after a header has been accepted. One ZipEntry is reused throughout, so memory does not
 * grow with the number of entries, and only totals and bounds are returned.
 */
#include "zip/directory.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "zip/coding.h"
#include "zip/format.h"

namespace morvena {
namespace {

constexpr uint32_t kCentralHeaderSignature = 0x02014b50;
constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kEnd64Signature = 0x06064b50;
constexpr uint32_t kEnd64LocatorSignature = 0x07064b50;

// These sizes cover the fixed parts only; names, extra fields and comments come on top.
constexpr size_t kCentralHeaderSize = 46;
constexpr size_t kEndSize = 22;
constexpr size_t kEnd64LocatorSize = 20;
constexpr size_t kEnd64Size = 56;
constexpr size_t kMaxCommentSize = 0xffff;
constexpr uint16_t kZip64ExtraTag = 0x0001;
constexpr uint32_t kMax32 = 0xffffffff;

// Turns the zero-based index into a one-based number for the message, so index 0 is reported as
// entry 1.
std::string Damaged(uint64_t index, std::string_view what) {
  return "zip: damaged central directory: entry " + std::to_string(index + 1) +
         " " + std::string(what);
}

// The fields are 64 bits wide so that the classic record's 16-bit and 32-bit values and their
// ZIP64 replacements fit the same struct.
struct EndRecord {
  uint64_t entry_count = 0;
  uint64_t directory_size = 0;
  uint64_t directory_offset = 0;
  // Where the end records start: the directory must end before.
  uint64_t limit = 0;
};

// Finds the end-of-central-directory record in the file's last 64 KiB and,
// when a ZIP64 locator precedes it, the ZIP64 record that supersedes it.
Result<EndRecord> FindEndRecord(RandomAccessFile& file) {
  const uint64_t size = file.Size();
  if (size < kEndSize) return Fail(kNotZip);
  // At most 22 + 65535 = 65557 bytes are needed, because the comment's length is a 16-bit field. A
  // smaller file is read whole.
  const size_t tail_size = std::min<uint64_t>(size, kEndSize + kMaxCommentSize);
  const uint64_t tail_offset = size - tail_size;
  std::string tail(tail_size, '\0');
  if (auto r = ReadFull(file, tail_offset, tail.data(), tail.size(), kNotZip);
      !r) {
    return std::unexpected(r.error());
  }

  // The last record whose comment fits in the file; junk may follow it.
  std::optional<size_t> found;
  // Starts at the last position that leaves room for 22 bytes and goes down to 0. Testing before
  // decrementing keeps the unsigned index from wrapping; a 22-byte file gets exactly one pass,
  // with i = 0. The room left also means the reads below cannot come up short.
  for (size_t i = tail_size - kEndSize + 1; i-- > 0;) {
    ByteReader r(std::string_view(tail).substr(i));
    uint32_t signature = 0;
    uint16_t comment_size = 0;
    (void)(r.U32(&signature) && r.Skip(16) && r.U16(&comment_size));
    // The signature alone could occur by chance in other bytes, so the comment must fit too. A
    // candidate claiming a 10-byte comment with only 4 bytes after it is passed over and the
    // search goes on towards the start.
    if (signature == kEndSignature &&
        i + kEndSize + comment_size <= tail_size) {
      found = i;
      break;
    }
  }
  if (!found) return Fail(kNotZip);

  ByteReader r(std::string_view(tail).substr(*found + 4));
  uint16_t disk = 0, directory_disk = 0, disk_entries = 0, entries = 0;
  uint32_t directory_size = 0, directory_offset = 0;
  (void)(r.U16(&disk) && r.U16(&directory_disk) && r.U16(&disk_entries) &&
         r.U16(&entries) && r.U32(&directory_size) && r.U32(&directory_offset));
  EndRecord end;
  end.entry_count = entries;
  end.directory_size = directory_size;
  end.directory_offset = directory_offset;
  // Converts the position within the tail into a file offset, which the checks on the directory's
  // end rely on.
  end.limit = tail_offset + *found;

  // Without this test the subtraction below would wrap for a record within the first 20 bytes of
  // the file.
  if (end.limit < kEnd64LocatorSize) return end;
  const uint64_t locator_offset = end.limit - kEnd64LocatorSize;
  char locator[kEnd64LocatorSize];
  if (auto rr =
          ReadFull(file, locator_offset, locator, sizeof(locator), kNotZip);
      !rr) {
    return std::unexpected(rr.error());
  }
  ByteReader l(std::string_view(locator, sizeof(locator)));
  uint32_t signature = 0, record_disk = 0, disks = 0;
  uint64_t record_offset = 0;
  (void)(l.U32(&signature) && l.U32(&record_disk) && l.U64(&record_offset) &&
         l.U32(&disks));
  // Having no locator is the ordinary case, so the values already read stand. Once a locator is
  // found, any fault in what it points to is an error, with no falling back to them.
  if (signature != kEnd64LocatorSignature) return end;

  uint64_t record_end = 0;
  // The ZIP64 record must lie whole before its locator. This also keeps the read below inside the
  // file, since the locator itself was read from there.
  if (!Add(record_offset, kEnd64Size, &record_end) ||
      record_end > locator_offset) {
    return Fail(kNotZip);
  }
  char record[kEnd64Size];
  if (auto rr = ReadFull(file, record_offset, record, sizeof(record), kNotZip);
      !rr) {
    return std::unexpected(rr.error());
  }
  ByteReader z(std::string_view(record, sizeof(record)));
  uint64_t record_size, disk_entries64;
  uint16_t made_by = 0, needed = 0;
  uint32_t disk64, directory_disk64;
  (void)(z.U32(&signature) && z.U64(&record_size) && z.U16(&made_by) &&
         z.U16(&needed) && z.U32(&disk64) && z.U32(&directory_disk64) &&
         z.U64(&disk_entries64) && z.U64(&end.entry_count) &&
         z.U64(&end.directory_size) && z.U64(&end.directory_offset));
  if (signature != kEnd64Signature) return Fail(kNotZip);
  // The directory now has to end before the ZIP64 record, which comes earlier in the file than the
  // classic one.
  end.limit = record_offset;
  return end;
}

}  // namespace

// The caller must keep `*pos` at or below `end`, or the unsigned subtraction below wraps and the
// bound is lost. On failure `*pos` stays where it was, but `*entry` may already be partly
// overwritten.
Result<void> ReadCentralHeader(RandomAccessFile& file, uint64_t* pos,
                               uint64_t end, uint64_t index, ZipEntry* entry) {
  if (end - *pos < kCentralHeaderSize) {
    return Fail(Damaged(index, "runs past the end of the directory"));
  }
  char fixed[kCentralHeaderSize];
  if (auto r = ReadFull(file, *pos, fixed, sizeof(fixed), kUnexpectedEof); !r) {
    return r;
  }
  ByteReader h(std::string_view(fixed, sizeof(fixed)));
  uint32_t signature = 0, crc = 0, csize = 0, usize = 0, external = 0,
           offset = 0;
  uint16_t made_by = 0, needed = 0, flags = 0, method = 0, time = 0, date = 0,
           name_size = 0, extra_size = 0, comment_size = 0, disk = 0,
           internal = 0;
  // The header is complete in `fixed`, so these reads cannot fail.
  (void)(h.U32(&signature) && h.U16(&made_by) && h.U16(&needed) &&
         h.U16(&flags) && h.U16(&method) && h.U16(&time) && h.U16(&date) &&
         h.U32(&crc) && h.U32(&csize) && h.U32(&usize) && h.U16(&name_size) &&
         h.U16(&extra_size) && h.U16(&comment_size) && h.U16(&disk) &&
         h.U16(&internal) && h.U32(&external) && h.U32(&offset));
  if (signature != kCentralHeaderSignature) {
    return Fail(Damaged(index, "does not begin with its signature"));
  }
  // Widened before adding; the sum is at most 3 * 65535 = 196605. The comment is counted here so
  // that it gets skipped, but it is never read.
  const uint64_t variable = uint64_t(name_size) + extra_size + comment_size;
  if (end - *pos - kCentralHeaderSize < variable) {
    return Fail(Damaged(index, "runs past the end of the directory"));
  }
  // Name and extra field are at most 64 KiB each by their 16-bit lengths.
  std::string name_and_extra(size_t(name_size) + extra_size, '\0');
  if (auto r = ReadFull(file, *pos + kCentralHeaderSize, name_and_extra.data(),
                        name_and_extra.size(), kUnexpectedEof);
      !r) {
    return r;
  }

  entry->name = name_and_extra.substr(0, name_size);
  entry->creator = uint8_t(made_by >> 8);
  entry->external_attributes = external;
  entry->flags = flags;
  entry->method = method;
  entry->crc32 = crc;
  // Provisional values: a saturated one is replaced from the ZIP64 field below, or the header is
  // refused.
  entry->compressed_size = csize;
  entry->uncompressed_size = usize;
  entry->local_header_offset = offset;

  // The ZIP64 field holds only the values whose 32-bit field is saturated,
  // in this order.
  bool need_usize = usize == kMax32;
  bool need_csize = csize == kMax32;
  bool need_offset = offset == kMax32;
  bool seen_zip64 = false;
  ByteReader extra(std::string_view(name_and_extra).substr(name_size));
  // Fewer than four bytes left is padding, not a field.
  while (extra.remaining() >= 4) {
    uint16_t tag = 0, size = 0;
    std::string_view data;
    (void)(extra.U16(&tag) && extra.U16(&size));
    if (!extra.Bytes(size, &data)) {
      return Fail(Damaged(index, "has an extra field running past its header"));
    }
    // Only the first ZIP64 field counts; later ones and other tags are stepped over, their bytes
    // having been consumed already.
    if (tag != kZip64ExtraTag || seen_zip64) continue;
    seen_zip64 = true;
    ByteReader z(data);
    // Values are packed without gaps for those absent. If only the uncompressed size and the
    // offset are saturated, bytes 0-7 are the size and bytes 8-15 the offset. With just 8 bytes
    // present, the size is taken, the offset's read fails and `need_offset` stays set.
    if (need_usize && z.U64(&entry->uncompressed_size)) need_usize = false;
    if (!need_usize && need_csize && z.U64(&entry->compressed_size)) {
      need_csize = false;
    }
    if (!need_usize && !need_csize && need_offset &&
        z.U64(&entry->local_header_offset)) {
      need_offset = false;
    }
  }
  if (need_usize || need_csize || need_offset) {
    return Fail(Damaged(index, "lacks the ZIP64 size or offset it refers to"));
  }
  *pos += kCentralHeaderSize + variable;
  return {};
}

Result<ZipDirectory> CheckCentralDirectory(RandomAccessFile& file) {
  Result<EndRecord> end = FindEndRecord(file);
  if (!end) return std::unexpected(end.error());
  uint64_t directory_end = 0;
  // A gap between the directory's end and the end records is accepted, an overlap is not.
  if (!Add(end->directory_offset, end->directory_size, &directory_end) ||
      directory_end > end->limit) {
    return Fail(kNotZip);
  }

  // Each header takes at least 46 bytes of the directory, so a huge claimed
  // count ends at the directory's end.
  const uint64_t size = file.Size();
  uint64_t pos = end->directory_offset;
  ZipEntry entry;
  uint64_t total_size = 0;
  for (uint64_t i = 0; i < end->entry_count; ++i) {
    // With a count of 5 and a directory of 3 headers, this stops at i = 3 and reports that the
    // directory ends after 3.
    if (pos == directory_end) {
      return Fail("zip: damaged central directory: the end record counts " +
                  std::to_string(end->entry_count) +
                  " entries but the directory ends after " + std::to_string(i));
    }
    if (auto r = ReadCentralHeader(file, &pos, directory_end, i, &entry); !r) {
      return std::unexpected(r.error());
    }
    uint64_t local_end = 0;
    // Only the fixed 30 bytes of the local header are checked against the file's size; its
    // contents are not read here.
    if (!Add(entry.local_header_offset, kLocalHeaderSize, &local_end) ||
        local_end > size) {
      return Fail(Damaged(i, "has its local header past the end of the file"));
    }
    // On overflow Add has stored the wrapped sum, so it must be replaced. From then on the total
    // stays at the maximum, as adding any nonzero size overflows again.
    if (!Add(total_size, entry.uncompressed_size, &total_size)) {
      total_size = UINT64_MAX;
    }
  }
  // Bytes after the last counted header are allowed (a directory signature
  // record may follow), but not another header.
  if (directory_end - pos >= 4) {
    char word[4];
    if (auto r = ReadFull(file, pos, word, sizeof(word), kUnexpectedEof); !r) {
      return std::unexpected(r.error());
    }
    ByteReader w(std::string_view(word, sizeof(word)));
    uint32_t signature = 0;
    (void)w.U32(&signature);
    if (signature == kCentralHeaderSignature) {
      return Fail(
          "zip: damaged central directory: more entries than the end "
          "record's count of " +
          std::to_string(end->entry_count));
    }
  }

  ZipDirectory directory;
  directory.entry_count = end->entry_count;
  directory.total_size = total_size;
  directory.offset = end->directory_offset;
  directory.end = directory_end;
  return directory;
}

}  // namespace morvena
