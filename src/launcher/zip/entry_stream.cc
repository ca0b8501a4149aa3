#include "zip/entry_stream.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "zip/coding.h"
#include "zip/format.h"
#include "zip/inflater.h"

namespace morvena {
namespace {

constexpr uint32_t kDataDescriptorSignature = 0x08074b50;
constexpr char kChecksumError[] = "zip: checksum error";

// Raw data is read in pieces of at most this size, whatever an entry claims.
constexpr size_t kReadBufferSize = 256 * 1024;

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

}  // namespace

std::unique_ptr<ZipEntryStream> NewZipEntryStream(RandomAccessFile* file,
                                                  const ZipEntry& entry,
                                                  uint64_t data_offset) {
  return std::make_unique<EntryStream>(file, entry, data_offset);
}

}  // namespace morvena
