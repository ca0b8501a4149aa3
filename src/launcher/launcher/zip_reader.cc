#include "launcher/zip_reader.h"

#include <fcntl.h>
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "base/os_error.h"
#include "base/sys_path.h"

namespace morvena {
namespace {

constexpr uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr uint32_t kCentralHeaderSignature = 0x02014b50;
constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kEnd64Signature = 0x06064b50;
constexpr uint32_t kEnd64LocatorSignature = 0x07064b50;
constexpr uint32_t kDataDescriptorSignature = 0x08074b50;

constexpr size_t kLocalHeaderSize = 30;
constexpr size_t kCentralHeaderSize = 46;
constexpr size_t kEndSize = 22;
constexpr size_t kEnd64LocatorSize = 20;
constexpr size_t kEnd64Size = 56;
constexpr size_t kMaxCommentSize = 0xffff;
constexpr uint16_t kZip64ExtraTag = 0x0001;
constexpr uint32_t kMax32 = 0xffffffff;

// Raw data is read in pieces of at most this size, whatever an entry claims.
constexpr size_t kReadBufferSize = 256 * 1024;

constexpr char kNotZip[] = "zip: not a valid zip file";
constexpr char kUnsupportedMethod[] = "zip: unsupported compression algorithm";
constexpr char kChecksumError[] = "zip: checksum error";
constexpr char kUnexpectedEof[] = "unexpected EOF";

// Little-endian fields over a byte span; every read fails on short input
// instead of running past it.
class ByteReader {
 public:
  explicit ByteReader(std::string_view in) : in_(in) {}

  size_t remaining() const { return in_.size(); }

  bool U16(uint16_t* v) {
    uint64_t x = 0;
    if (!Fixed(2, &x)) return false;
    *v = uint16_t(x);
    return true;
  }
  bool U32(uint32_t* v) {
    uint64_t x = 0;
    if (!Fixed(4, &x)) return false;
    *v = uint32_t(x);
    return true;
  }
  bool U64(uint64_t* v) { return Fixed(8, v); }
  bool Skip(size_t n) {
    if (in_.size() < n) return false;
    in_.remove_prefix(n);
    return true;
  }
  bool Bytes(size_t n, std::string_view* out) {
    if (in_.size() < n) return false;
    *out = in_.substr(0, n);
    in_.remove_prefix(n);
    return true;
  }

 private:
  bool Fixed(size_t n, uint64_t* v) {
    if (in_.size() < n) return false;
    uint64_t x = 0;
    for (size_t i = 0; i < n; ++i) {
      x |= uint64_t(static_cast<unsigned char>(in_[i])) << (8 * i);
    }
    in_.remove_prefix(n);
    *v = x;
    return true;
  }

  std::string_view in_;
};

// The checksum and the decompressor sit behind these two so that another
// implementation can be measured in one place. ISA-L's inflate is about
// twice as fast as zlib's on our archives, its CRC-32 three times.
uint32_t Crc32(uint32_t crc, const char* data, size_t n) {
  return crc32_gzip_refl(crc, reinterpret_cast<const unsigned char*>(data),
                         uint64_t(n));
}

// Raw deflate (no zlib or gzip wrapper), fed in pieces.
class Inflater {
 public:
  enum class Status { kOk, kEnd, kStalled, kError };

  Inflater() { isal_inflate_init(&state_); }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  size_t pending_input() const { return state_.avail_in; }
  // Input handed over but not yet decoded, the whole bytes the decoder holds
  // in its bit buffer included: where the damage lies, counted from the end.
  size_t undecoded_input() const {
    return state_.avail_in + size_t(state_.read_in_length) / 8;
  }
  void SetInput(const char* data, size_t n) {
    input_ = data;
    input_size_ = n;
    state_.next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(data));
    state_.avail_in = uint32_t(n);
  }
  // kStalled: nothing could be done without more input.
  Status Inflate(char* out, size_t n, size_t* produced) {
    state_.next_out = reinterpret_cast<uint8_t*>(out);
    state_.avail_out = uint32_t(std::min<size_t>(n, 1u << 30));
    const uint32_t before_out = state_.avail_out;
    const uint32_t before_in = state_.avail_in;
    error_ = isal_inflate(&state_);
    *produced = before_out - state_.avail_out;
    if (error_ < 0) return Status::kError;
    if (state_.block_state == ISAL_BLOCK_FINISH) return Status::kEnd;
    if (*produced == 0 && state_.avail_in == before_in) {
      return Status::kStalled;
    }
    return Status::kOk;
  }
  // Our words on the last failure.
  std::string message() const {
    switch (error_) {
      case ISAL_INVALID_BLOCK:
        return BadBlockType() ? "invalid block type" : "invalid block header";
      case ISAL_INVALID_SYMBOL:
        return "invalid code";
      case ISAL_INVALID_LOOKBACK:
        return "invalid distance too far back";
      default:
        return "error " + std::to_string(error_);
    }
  }

 private:
  // A bad block type is found right after its three header bits (final
  // flag, then two type bits, low bit first), so those are the last bits
  // taken from the input, when they lie in the piece at hand.
  bool BadBlockType() const {
    const int64_t taken =
        int64_t(input_size_ - state_.avail_in) * 8 - state_.read_in_length;
    if (taken < 3) return false;
    auto bit = [&](int64_t i) {
      return (uint8_t(input_[i / 8]) >> (i % 8)) & 1;
    };
    return bit(taken - 2) && bit(taken - 1);
  }

  inflate_state state_;  // isal_inflate_init sets what is read
  const char* input_ = nullptr;
  size_t input_size_ = 0;
  int error_ = 0;
};

bool Add(uint64_t a, uint64_t b, uint64_t* sum) {
  return !__builtin_add_overflow(a, b, sum);
}

// Reads exactly `n` bytes at `offset`; `short_message` when the file ends
// first.
Result<void> ReadFull(RandomAccessFile& file, uint64_t offset, char* buf,
                      size_t n, const char* short_message) {
  while (n > 0) {
    Result<size_t> got = file.ReadAt(offset, buf, n);
    if (!got) return std::unexpected(got.error());
    if (*got == 0 || *got > n) return Fail(short_message);
    offset += *got;
    buf += *got;
    n -= *got;
  }
  return {};
}

std::string Damaged(uint64_t index, std::string_view what) {
  return "zip: damaged central directory: entry " + std::to_string(index + 1) +
         " " + std::string(what);
}

// Reads the central header at `*pos`, which must lie whole before `end`, and
// moves `*pos` past it. `index` counts from 0 and only names the entry in
// errors.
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
    if (tag != kZip64ExtraTag || seen_zip64) continue;
    seen_zip64 = true;
    ByteReader z(data);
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

class EntryStream : public ZipEntryStream {
 public:
  EntryStream(RandomAccessFile* file, const ZipEntry& entry,
              uint64_t data_offset)
      : file_(file), entry_(entry), data_offset_(data_offset) {}

  Result<size_t> Read(char* buf, size_t n) override {
    if (error_) return std::unexpected(*error_);
    if (done_ || n == 0) return 0;
    Result<size_t> got = entry_.method == 8 ? Inflate(buf, n) : Copy(buf, n);
    if (got && *got == 0) got = Finish();
    if (!got) {
      error_ = got.error();
      Release();
      return got;
    }
    produced_ += *got;
    if (produced_ > entry_.uncompressed_size) {
      error_ = Error{kNotZip};
      Release();
      return Fail(kNotZip);
    }
    crc_ = Crc32(crc_, buf, *got);
    return got;
  }

 private:
  uint64_t raw_left() const { return entry_.compressed_size - raw_read_; }

  // Reads the next piece of raw data into the buffer; 0 once all of it is
  // read.
  Result<size_t> ReadRaw() {
    if (raw_left() == 0) return 0;
    if (buffer_.empty()) {
      buffer_.resize(std::min<uint64_t>(kReadBufferSize, raw_left()));
    }
    const size_t want = std::min<uint64_t>(buffer_.size(), raw_left());
    uint64_t at = 0;
    if (!Add(data_offset_, raw_read_, &at)) return Fail(kUnexpectedEof);
    Result<size_t> got = file_->ReadAt(at, buffer_.data(), want);
    if (!got) return got;
    if (*got == 0) return Fail(kUnexpectedEof);
    *got = std::min(*got, want);
    raw_read_ += *got;
    return got;
  }

  Result<size_t> Copy(char* buf, size_t n) {
    const size_t want = std::min<uint64_t>(n, raw_left());
    if (want == 0) return 0;
    uint64_t at = 0;
    if (!Add(data_offset_, raw_read_, &at)) return Fail(kUnexpectedEof);
    Result<size_t> got = file_->ReadAt(at, buf, want);
    if (!got) return got;
    if (*got == 0) return Fail(kUnexpectedEof);
    *got = std::min(*got, want);
    raw_read_ += *got;
    return got;
  }

  // 0 only once the deflate stream has ended.
  Result<size_t> Inflate(char* buf, size_t n) {
    if (stream_ended_) return 0;
    if (!inflater_) inflater_ = std::make_unique<Inflater>();
    while (true) {
      if (inflater_->pending_input() == 0) {
        Result<size_t> got = ReadRaw();
        if (!got) return got;
        inflater_->SetInput(buffer_.data(), *got);
      }
      size_t produced = 0;
      switch (inflater_->Inflate(buf, n, &produced)) {
        case Inflater::Status::kEnd:
          stream_ended_ = true;
          return produced;
        case Inflater::Status::kError:
          return Fail("zip: corrupt deflate data (" + inflater_->message() +
                      ") before offset " +
                      std::to_string(raw_read_ - inflater_->undecoded_input()) +
                      " of the compressed data");
        case Inflater::Status::kStalled:
          // Stuck with input in hand: nothing valid could be that.
          if (produced == 0 && inflater_->pending_input() > 0) {
            return Fail(
                "zip: corrupt deflate data before offset " +
                std::to_string(raw_read_ - inflater_->undecoded_input()) +
                " of the compressed data");
          }
          [[fallthrough]];
        case Inflater::Status::kOk:
          if (produced > 0) return produced;
          if (inflater_->pending_input() == 0 && raw_left() == 0) {
            return Fail(kUnexpectedEof);
          }
          break;
      }
    }
  }

  // All data is delivered: the size, the data descriptor and the CRC-32.
  Result<size_t> Finish() {
    if (produced_ < entry_.uncompressed_size) return Fail(kUnexpectedEof);
    if (entry_.HasDataDescriptor()) {
      // Only the descriptor's CRC-32 is compared, which comes before the
      // sizes, so their width (32 or 64 bits) does not matter here.
      uint64_t at = 0;
      if (!Add(data_offset_, entry_.compressed_size, &at)) {
        return Fail(kUnexpectedEof);
      }
      char raw[8];
      if (auto r = ReadFull(*file_, at, raw, 4, kUnexpectedEof); !r) {
        return std::unexpected(r.error());
      }
      ByteReader d(std::string_view(raw, 4));
      uint32_t crc = 0;
      (void)d.U32(&crc);
      if (crc == kDataDescriptorSignature) {
        if (auto r = ReadFull(*file_, at + 4, raw + 4, 4, kUnexpectedEof); !r) {
          return std::unexpected(r.error());
        }
        ByteReader d2(std::string_view(raw + 4, 4));
        (void)d2.U32(&crc);
      }
      if (crc != entry_.crc32) return Fail(kChecksumError);
    }
    if ((entry_.crc32 != 0 || entry_.HasDataDescriptor()) &&
        crc_ != entry_.crc32) {
      return Fail(kChecksumError);
    }
    done_ = true;
    Release();
    return 0;
  }

  // The archive's streams stay open until the extraction ends, so a finished
  // stream gives back its buffer and decompressor at once.
  void Release() {
    inflater_.reset();
    std::string().swap(buffer_);
  }

  RandomAccessFile* file_;
  const ZipEntry entry_;
  const uint64_t data_offset_;
  uint64_t raw_read_ = 0;
  uint64_t produced_ = 0;
  uint32_t crc_ = 0;
  std::string buffer_;
  // Only deflated entries need one, and it is large.
  std::unique_ptr<Inflater> inflater_;
  bool stream_ended_ = false;
  bool done_ = false;
  std::optional<Error> error_;
};

class PosixFile : public RandomAccessFile {
 public:
  PosixFile(std::string path, int fd, uint64_t size)
      : path_(std::move(path)), fd_(fd), size_(size) {}
  ~PosixFile() override { close(fd_); }

  uint64_t Size() const override { return size_; }

  Result<size_t> ReadAt(uint64_t offset, char* buf, size_t n) override {
    size_t done = 0;
    while (done < n) {
      uint64_t at = 0;
      if (!Add(offset, done, &at) || at > uint64_t(INT64_MAX)) break;
      const ssize_t got = pread(fd_, buf + done, n - done, off_t(at));
      if (got < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(OsError("read", path_, errno));
      }
      if (got == 0) break;
      done += size_t(got);
    }
    return done;
  }

 private:
  const std::string path_;
  const int fd_;
  const uint64_t size_;
};

class StringFile : public RandomAccessFile {
 public:
  explicit StringFile(std::string bytes) : bytes_(std::move(bytes)) {}

  uint64_t Size() const override { return bytes_.size(); }

  Result<size_t> ReadAt(uint64_t offset, char* buf, size_t n) override {
    if (offset >= bytes_.size()) return 0;
    const size_t got = std::min<uint64_t>(n, bytes_.size() - offset);
    std::memcpy(buf, bytes_.data() + offset, got);
    return got;
  }

 private:
  const std::string bytes_;
};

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
  const size_t tail_size = std::min<uint64_t>(size, kEndSize + kMaxCommentSize);
  const uint64_t tail_offset = size - tail_size;
  std::string tail(tail_size, '\0');
  if (auto r = ReadFull(file, tail_offset, tail.data(), tail.size(), kNotZip);
      !r) {
    return std::unexpected(r.error());
  }

  // The last record whose comment fits in the file; junk may follow it.
  std::optional<size_t> found;
  for (size_t i = tail_size - kEndSize + 1; i-- > 0;) {
    ByteReader r(std::string_view(tail).substr(i));
    uint32_t signature = 0;
    uint16_t comment_size = 0;
    (void)(r.U32(&signature) && r.Skip(16) && r.U16(&comment_size));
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
  end.limit = tail_offset + *found;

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
  if (signature != kEnd64LocatorSignature) return end;

  uint64_t record_end = 0;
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
  end.limit = record_offset;
  return end;
}

}  // namespace

Result<std::unique_ptr<RandomAccessFile>> OpenRandomAccessFile(
    const std::string& path) {
  // A FIFO in the archive's place must not hold the open.
  const int fd = OpenPath(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(OsError("open", path, errno));
  struct stat st;
  if (fstat(fd, &st) != 0) {
    const int err = errno;
    close(fd);
    return std::unexpected(OsError("read", path, err));
  }
  posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return std::make_unique<PosixFile>(path, fd, uint64_t(st.st_size));
}

std::unique_ptr<RandomAccessFile> MemoryFile(std::string bytes) {
  return std::make_unique<StringFile>(std::move(bytes));
}

bool ZipEntry::IsDirectory() const {
  if (!name.empty() && name.back() == '/') return true;
  switch (creator) {
    case 0:   // MS-DOS and OS/2
    case 11:  // Windows NTFS
    case 14:  // VFAT
      return (external_attributes & 0x10) != 0;
    case 3:   // Unix
    case 19:  // OS X
      return ((external_attributes >> 16) & 0170000) == 0040000;
    default:
      return false;
  }
}

struct ZipReader::Impl {
  std::unique_ptr<RandomAccessFile> file;
  uint64_t entry_count = 0;
  uint64_t total_size = 0;
  uint64_t directory_offset = 0;
  uint64_t directory_end = 0;
  // The walk of NextEntry.
  uint64_t next_offset = 0;
  uint64_t next_index = 0;
};

ZipReader::ZipReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ZipReader::~ZipReader() = default;

Result<std::unique_ptr<ZipReader>> ZipReader::Open(
    std::unique_ptr<RandomAccessFile> file) {
  Result<EndRecord> end = FindEndRecord(*file);
  if (!end) return std::unexpected(end.error());
  uint64_t directory_end = 0;
  if (!Add(end->directory_offset, end->directory_size, &directory_end) ||
      directory_end > end->limit) {
    return Fail(kNotZip);
  }

  // One pass over the whole directory, so that a damaged one fails before
  // anything is extracted. Each header takes at least 46 bytes of the
  // directory, so a huge claimed count ends at the directory's end.
  const uint64_t size = file->Size();
  uint64_t pos = end->directory_offset;
  ZipEntry entry;
  uint64_t total_size = 0;
  for (uint64_t i = 0; i < end->entry_count; ++i) {
    if (pos == directory_end) {
      return Fail("zip: damaged central directory: the end record counts " +
                  std::to_string(end->entry_count) +
                  " entries but the directory ends after " + std::to_string(i));
    }
    if (auto r = ReadCentralHeader(*file, &pos, directory_end, i, &entry); !r) {
      return std::unexpected(r.error());
    }
    uint64_t local_end = 0;
    if (!Add(entry.local_header_offset, kLocalHeaderSize, &local_end) ||
        local_end > size) {
      return Fail(Damaged(i, "has its local header past the end of the file"));
    }
    if (!Add(total_size, entry.uncompressed_size, &total_size)) {
      total_size = UINT64_MAX;
    }
  }
  // Bytes after the last counted header are allowed (a directory signature
  // record may follow), but not another header.
  if (directory_end - pos >= 4) {
    char word[4];
    if (auto r = ReadFull(*file, pos, word, sizeof(word), kUnexpectedEof); !r) {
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

  auto impl = std::make_unique<Impl>();
  impl->file = std::move(file);
  impl->entry_count = end->entry_count;
  impl->total_size = total_size;
  impl->directory_offset = end->directory_offset;
  impl->directory_end = directory_end;
  impl->next_offset = end->directory_offset;
  return std::unique_ptr<ZipReader>(new ZipReader(std::move(impl)));
}

uint64_t ZipReader::entry_count() const { return impl_->entry_count; }

uint64_t ZipReader::total_size() const { return impl_->total_size; }

Result<bool> ZipReader::NextEntry(ZipEntry* entry) {
  if (impl_->next_index >= impl_->entry_count) return false;
  if (auto r =
          ReadCentralHeader(*impl_->file, &impl_->next_offset,
                            impl_->directory_end, impl_->next_index, entry);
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
  return std::make_unique<EntryStream>(impl_->file.get(), entry, data_offset);
}

}  // namespace morvena
