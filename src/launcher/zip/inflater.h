// The ZIP reader's checksum and decompressor. They sit behind these two so
// that another implementation can be measured in one place. ISA-L's inflate
// is about twice as fast as zlib's on our archives, its CRC-32 three times.
// Nothing here allocates an Error: Inflate returns a status, and message()
// words the last failure.
#pragma once

#include <isa-l/igzip_lib.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace morvena {

// Continues the CRC-32 `crc` over `n` bytes; start from 0.
uint32_t Crc32(uint32_t crc, const char* data, size_t n);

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
  // The input must stay put until it is consumed.
  void SetInput(const char* data, size_t n);
  // kStalled: nothing could be done without more input.
  Status Inflate(char* out, size_t n, size_t* produced);
  // Our words on the last failure.
  std::string message() const;

 private:
  bool BadBlockType() const;

  inflate_state state_;  // isal_inflate_init sets what is read
  const char* input_ = nullptr;
  size_t input_size_ = 0;
  int error_ = 0;
};

}  // namespace morvena
