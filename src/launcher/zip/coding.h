// Little-endian fields and offset sums for the ZIP records. Every read
// returns false on short input instead of running past it, and Add returns
// false where the sum would overflow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace morvena {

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

// Offsets and sizes come from the archive, so their sums are checked.
inline bool Add(uint64_t a, uint64_t b, uint64_t* sum) {
  return !__builtin_add_overflow(a, b, sum);
}

}  // namespace morvena
