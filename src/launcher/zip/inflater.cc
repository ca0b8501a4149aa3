#include "zip/inflater.h"

#include <isa-l/crc.h>

#include <algorithm>

namespace morvena {

uint32_t Crc32(uint32_t crc, const char* data, size_t n) {
  return crc32_gzip_refl(crc, reinterpret_cast<const unsigned char*>(data),
                         uint64_t(n));
}

void Inflater::SetInput(const char* data, size_t n) {
  input_ = data;
  input_size_ = n;
  state_.next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(data));
  state_.avail_in = uint32_t(n);
}

Inflater::Status Inflater::Inflate(char* out, size_t n, size_t* produced) {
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

std::string Inflater::message() const {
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

// A bad block type is found right after its three header bits (final flag,
// then two type bits, low bit first), so those are the last bits taken from
// the input, when they lie in the piece at hand.
bool Inflater::BadBlockType() const {
  const int64_t taken =
      int64_t(input_size_ - state_.avail_in) * 8 - state_.read_in_length;
  if (taken < 3) return false;
  auto bit = [&](int64_t i) { return (uint8_t(input_[i / 8]) >> (i % 8)) & 1; };
  return bit(taken - 2) && bit(taken - 1);
}

}  // namespace morvena
