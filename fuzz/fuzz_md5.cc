// Feeds arbitrary text to the checksum-file reader and the white-space trim,
// checking them against a plain model: White_Space is matched here as the
// UTF-8 spelling of each character, at any byte, so invalid bytes stay
// ordinary characters.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "update/lookup.h"

namespace {

constexpr std::string_view kWhiteSpace[] = {
    "\t",           "\n",           "\v",
    "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80",
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
    "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

// Length of the white-space character spelled at text[i], or 0. Only bytes
// that can begin one are compared against the table: the fuzzer hooks every
// comparison, and a long line would otherwise take seconds.
size_t SpaceAt(std::string_view text, size_t i) {
  if (i >= text.size()) return 0;
  unsigned char c = static_cast<unsigned char>(text[i]);
  if (c != ' ' && (c < '\t' || c > '\r') && (c < 0xC2 || c > 0xE3)) return 0;
  for (std::string_view ws : kWhiteSpace) {
    if (text.substr(i).starts_with(ws)) return ws.size();
  }
  return 0;
}

bool HasSpace(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (SpaceAt(text, i) != 0) return true;
  }
  return false;
}

bool AllSpace(std::string_view text) {
  size_t i = 0;
  while (size_t n = SpaceAt(text, i)) i += n;
  return i == text.size();
}

// The first white-space separated piece of `line`.
std::string_view FirstToken(std::string_view line) {
  size_t i = 0;
  while (size_t n = SpaceAt(line, i)) i += n;
  size_t start = i;
  while (i < line.size() && SpaceAt(line, i) == 0) ++i;
  return line.substr(start, i - start);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view content(reinterpret_cast<const char*>(data), size);
  std::string_view line = content.substr(0, content.find('\n'));

  // The model's token is a piece of the line by construction, so equality
  // also shows that the token is a substring of the first line.
  std::string token = morvena::parseMD5File(content);
  FUZZ_CHECK(!HasSpace(token));
  if (line.size() >= 64 * 1024) {
    FUZZ_CHECK(token.empty());
  } else {
    FUZZ_CHECK(token == FirstToken(line));
  }

  std::string_view trimmed = morvena::TrimWhiteSpace(content);
  const char* begin = trimmed.data();
  const char* end = begin + trimmed.size();
  FUZZ_CHECK(trimmed.empty() ||
             (std::less_equal<>()(content.data(), begin) &&
              std::less_equal<>()(end, content.data() + content.size())));
  if (!trimmed.empty()) {
    size_t front = static_cast<size_t>(begin - content.data());
    FUZZ_CHECK(AllSpace(content.substr(0, front)));
    FUZZ_CHECK(AllSpace(content.substr(front + trimmed.size())));
    FUZZ_CHECK(SpaceAt(trimmed, 0) == 0);
    for (std::string_view ws : kWhiteSpace) {
      FUZZ_CHECK(!trimmed.ends_with(ws));
    }
  } else {
    FUZZ_CHECK(AllSpace(content));
  }
  return 0;
}
