/*
 * Decodes gzip data through one zlib stream that lives across calls, so input may be cut anywhere.
 * Add splits its input into pieces zlib can count, and Decode runs each through a fixed buffer to
 * the sink. member_ended_ carries over between calls and lets Finish tell a whole stream from a
 * cut one.
 */
#include "http/gzip_decoder.h"

#include <zlib.h>

#include <array>
#include <string>

namespace morvena {
namespace {

constexpr std::size_t kChunk = 64 * 1024;

// zlib's texts for the trailer checks say little to a reader of our lines.
std::string DataError(const z_stream& z, bool after_member) {
  const std::string msg = z.msg != nullptr ? z.msg : "damaged data";
  if (msg == "incorrect data check") {
    return "gzip: CRC-32 in the trailer does not match the data";
  }
  if (msg == "incorrect length check") {
    return "gzip: length in the trailer does not match the data";
  }
  if (after_member && msg == "incorrect header check") {
    return "gzip: data after the end of the stream is not a gzip member";
  }
  return "gzip: " + msg;
}

}  // namespace

GzipDecoder::GzipDecoder() : stream_(std::make_unique<z_stream>()) {
  // 16 + MAX_WBITS: a gzip header and trailer, never zlib's own format.
  started_ = inflateInit2(stream_.get(), 16 + MAX_WBITS) == Z_OK;
  if (!started_) failed_ = Fail("gzip: cannot start the decoder");
}

GzipDecoder::~GzipDecoder() {
  if (started_) inflateEnd(stream_.get());
}

Result<void> GzipDecoder::Add(std::string_view encoded, const Sink& sink) {
  // zlib counts its input in 32 bits.
  constexpr std::size_t kMaxPiece = std::size_t{1} << 30;
  do {
    // Stops both a call made after an earlier failure and the pieces left once one has failed.
    if (!failed_) return failed_;
    const std::string_view piece = encoded.substr(0, kMaxPiece);
    encoded.remove_prefix(piece.size());
    failed_ = Decode(piece, sink);
  } while (!encoded.empty());
  return failed_;
}

Result<void> GzipDecoder::Decode(std::string_view encoded, const Sink& sink) {
  z_stream& z = *stream_;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(encoded.data()));
  z.avail_in = static_cast<uInt>(encoded.size());
  std::array<char, kChunk> out;
  while (true) {
    if (member_ended_) {
      // The flag stays set until more input comes, so that Finish sees a stream ending here as
      // whole.
      if (z.avail_in == 0) return {};
      // Another member follows; anything else fails its header check.
      inflateReset(&z);
      member_ended_ = false;
    }
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&z, Z_NO_FLUSH);
    const std::size_t produced = out.size() - z.avail_out;
    if (produced > 0) {
      // Output goes out before rc is looked at, so the sink may already hold bytes of a member
      // whose trailer then fails.
      if (Result<void> taken = sink(std::string_view(out.data(), produced));
          !taken) {
        return taken;
      }
    }
    switch (rc) {
      case Z_STREAM_END:
        member_ended_ = true;
        any_member_ = true;
        break;
      case Z_OK:
        // Room left in the buffer means zlib holds no more output for this input. A full buffer
        // may hide more, so the loop runs again even with no input left.
        if (z.avail_in == 0 && z.avail_out != 0) return {};
        break;
      case Z_BUF_ERROR:  // no progress possible: all input is taken
        return {};
      case Z_MEM_ERROR:
        return Fail("gzip: out of memory");
      default:
        // inflateReset sets total_in back to 0, and the header check covers a member's first two
        // bytes.
        return Fail(DataError(z, any_member_ && z.total_in <= 2));
    }
  }
}

Result<void> GzipDecoder::Finish() const {
  if (!failed_) return failed_;
  if (!member_ended_) {
    return Fail("gzip: data ends before the end of the stream");
  }
  return {};
}

}  // namespace morvena
