// ASCII letter case, for protocol words (header names, content codings) and
// our own name tests, where no other character may fold. Nothing here fails.
#pragma once

#include <cstddef>
#include <string_view>

namespace morvena {

inline char AsciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

inline bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

}  // namespace morvena
