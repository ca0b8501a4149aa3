// What the ZIP reader's parts share of the format: the local header's size
// and the error texts more than one part returns. Constants only: nothing
// here can fail.
#pragma once

#include <cstddef>

namespace morvena {

inline constexpr size_t kLocalHeaderSize = 30;

inline constexpr char kNotZip[] = "zip: not a valid zip file";
inline constexpr char kUnexpectedEof[] = "unexpected EOF";

}  // namespace morvena
