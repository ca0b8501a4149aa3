// A test-only ZIP writer: builds archive bytes in memory from a list of
// entries, with knobs to record wrong CRCs and sizes, data descriptors, ZIP64
// records and damaged directories. Returns the bytes; writing them to a file
// reports failure as false.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvena::ziptest {

struct TestEntry {
  std::string name;
  std::string data;  // The entry's content, before compression.
  // 8 deflates `data`; any other value stores it as is under that number.
  uint16_t method = 0;
  uint8_t creator = 3;  // Upper byte of "version made by" (3: Unix).
  uint32_t external_attributes = 0;
  uint16_t flags = 0;  // Bit 3 is added when `data_descriptor` is set.

  // Overrides of what the headers record; by default the true values.
  std::optional<uint32_t> crc32;
  std::optional<uint64_t> compressed_size;
  std::optional<uint64_t> uncompressed_size;
  // Bytes written as the entry's data in place of `data` compressed (sizes
  // and CRC-32 are still those of `data` unless overridden).
  std::optional<std::string> raw_data;

  // A data descriptor after the data; the local header then records 0 for
  // CRC-32 and sizes (ZIP64 placeholders stay).
  bool data_descriptor = false;
  bool descriptor_signature = true;
  std::optional<uint32_t> descriptor_crc32;  // Default: the recorded CRC-32.

  // With ZipOptions::zip64: keep the 0xFFFFFFFF placeholders in the central
  // header but leave out its ZIP64 extra field.
  bool omit_zip64_extra = false;
  // Appended to the central header's extra field (after any ZIP64 field).
  std::string central_extra;
};

struct ZipOptions {
  std::string comment;
  // ZIP64 end record and locator, and every entry's sizes and offset moved to
  // ZIP64 extra fields behind 0xFFFFFFFF placeholders, even when small.
  bool zip64 = false;
  // Overrides of the end record(s): entry count, directory offset and size.
  std::optional<uint64_t> entry_count;
  std::optional<uint64_t> directory_offset;
  std::optional<uint64_t> directory_size;
};

// Shorthands; adjust the other fields after.
inline TestEntry StoredEntry(std::string name, std::string data) {
  TestEntry e;
  e.name = std::move(name);
  e.data = std::move(data);
  return e;
}
inline TestEntry DeflatedEntry(std::string name, std::string data) {
  TestEntry e = StoredEntry(std::move(name), std::move(data));
  e.method = 8;
  return e;
}
inline TestEntry DirectoryEntry(std::string name) {
  return StoredEntry(std::move(name), "");
}

// Where the builder put things, for tests that damage bytes afterwards.
struct ZipLayout {
  std::vector<uint64_t> local_header_offsets;
  std::vector<uint64_t> central_header_offsets;
  uint64_t directory_offset = 0;
  uint64_t end_record_offset = 0;  // The classic 22-byte end record.
};

inline uint32_t Crc32Of(std::string_view data) {
  uLong crc = crc32(0L, Z_NULL, 0);
  // Feed in chunks that fit uInt.
  while (!data.empty()) {
    uInt n = data.size() > (1u << 30) ? (1u << 30) : uInt(data.size());
    crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data()), n);
    data.remove_prefix(n);
  }
  return uint32_t(crc);
}

// Raw deflate (no zlib header), as stored in ZIP entries of method 8.
inline std::string RawDeflate(std::string_view data) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    return {};
  }
  std::string out(deflateBound(&zs, uLong(data.size())) + 16, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = uInt(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = uInt(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

namespace internal {

inline void Put16(std::string* s, uint64_t v) {
  s->push_back(char(v & 0xff));
  s->push_back(char((v >> 8) & 0xff));
}
inline void Put32(std::string* s, uint64_t v) {
  Put16(s, v & 0xffff);
  Put16(s, (v >> 16) & 0xffff);
}
inline void Put64(std::string* s, uint64_t v) {
  Put32(s, v & 0xffffffff);
  Put32(s, v >> 32);
}

}  // namespace internal

inline std::string BuildZip(const std::vector<TestEntry>& entries,
                            const ZipOptions& options = {},
                            ZipLayout* layout = nullptr) {
  using internal::Put16;
  using internal::Put32;
  using internal::Put64;
  constexpr uint32_t kMax32 = 0xffffffff;
  const uint16_t needed = options.zip64 ? 45 : 20;

  std::string out;
  std::string directory;
  ZipLayout where;
  for (const TestEntry& e : entries) {
    const std::string body = e.raw_data      ? *e.raw_data
                             : e.method == 8 ? RawDeflate(e.data)
                                             : e.data;
    const uint32_t crc = e.crc32 ? *e.crc32 : Crc32Of(e.data);
    const uint64_t csize = e.compressed_size ? *e.compressed_size : body.size();
    const uint64_t usize =
        e.uncompressed_size ? *e.uncompressed_size : e.data.size();
    const uint16_t flags = e.flags | (e.data_descriptor ? 0x8 : 0);
    const uint64_t offset = out.size();
    where.local_header_offsets.push_back(offset);

    // Local header.
    std::string local_extra;
    if (options.zip64) {
      Put16(&local_extra, 0x0001);
      Put16(&local_extra, 16);
      Put64(&local_extra, e.data_descriptor ? 0 : usize);
      Put64(&local_extra, e.data_descriptor ? 0 : csize);
    }
    Put32(&out, 0x04034b50);
    Put16(&out, needed);
    Put16(&out, flags);
    Put16(&out, e.method);
    Put16(&out, 0);     // Time.
    Put16(&out, 0x21);  // Date: 1980-01-01.
    Put32(&out, e.data_descriptor ? 0 : crc);
    if (options.zip64) {
      Put32(&out, kMax32);
      Put32(&out, kMax32);
    } else {
      Put32(&out, e.data_descriptor ? 0 : csize);
      Put32(&out, e.data_descriptor ? 0 : usize);
    }
    Put16(&out, e.name.size());
    Put16(&out, local_extra.size());
    out += e.name;
    out += local_extra;
    out += body;

    if (e.data_descriptor) {
      if (e.descriptor_signature) Put32(&out, 0x08074b50);
      Put32(&out, e.descriptor_crc32 ? *e.descriptor_crc32 : crc);
      if (options.zip64) {
        Put64(&out, csize);
        Put64(&out, usize);
      } else {
        Put32(&out, csize);
        Put32(&out, usize);
      }
    }

    // Central header.
    std::string extra;
    if (options.zip64 && !e.omit_zip64_extra) {
      Put16(&extra, 0x0001);
      Put16(&extra, 24);
      Put64(&extra, usize);
      Put64(&extra, csize);
      Put64(&extra, offset);
    }
    extra += e.central_extra;
    std::string& d = directory;
    where.central_header_offsets.push_back(d.size());
    Put32(&d, 0x02014b50);
    Put16(&d, (uint16_t(e.creator) << 8) | 63);
    Put16(&d, needed);
    Put16(&d, flags);
    Put16(&d, e.method);
    Put16(&d, 0);
    Put16(&d, 0x21);
    Put32(&d, crc);
    Put32(&d, options.zip64 ? kMax32 : csize);
    Put32(&d, options.zip64 ? kMax32 : usize);
    Put16(&d, e.name.size());
    Put16(&d, extra.size());
    Put16(&d, 0);  // Comment length.
    Put16(&d, 0);  // Disk number.
    Put16(&d, 0);  // Internal attributes.
    Put32(&d, e.external_attributes);
    Put32(&d, options.zip64 ? kMax32 : offset);
    d += e.name;
    d += extra;
  }

  // Central headers were placed relative to the directory's start.
  where.directory_offset = out.size();
  for (uint64_t& pos : where.central_header_offsets) {
    pos += where.directory_offset;
  }
  out += directory;

  const uint64_t count =
      options.entry_count ? *options.entry_count : entries.size();
  const uint64_t dir_offset = options.directory_offset
                                  ? *options.directory_offset
                                  : where.directory_offset;
  const uint64_t dir_size =
      options.directory_size ? *options.directory_size : directory.size();
  if (options.zip64) {
    const uint64_t record_offset = out.size();
    Put32(&out, 0x06064b50);
    Put64(&out, 44);
    Put16(&out, (3 << 8) | 63);
    Put16(&out, needed);
    Put32(&out, 0);
    Put32(&out, 0);
    Put64(&out, count);
    Put64(&out, count);
    Put64(&out, dir_size);
    Put64(&out, dir_offset);
    Put32(&out, 0x07064b50);
    Put32(&out, 0);
    Put64(&out, record_offset);
    Put32(&out, 1);
  }
  where.end_record_offset = out.size();
  Put32(&out, 0x06054b50);
  Put16(&out, 0);
  Put16(&out, 0);
  Put16(&out, options.zip64 ? 0xffff : count);
  Put16(&out, options.zip64 ? 0xffff : count);
  Put32(&out, options.zip64 ? kMax32 : dir_size);
  Put32(&out, options.zip64 ? kMax32 : dir_offset);
  Put16(&out, options.comment.size());
  out += options.comment;
  if (layout != nullptr) *layout = where;
  return out;
}

// Writes `bytes` to `path`, replacing any file there; false on failure.
inline bool WriteZipFile(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool written =
      std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && written;
}

}  // namespace morvena::ziptest
