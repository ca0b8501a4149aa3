// Checks the lexical path rules on two arbitrary strings, the input split at
// its first line feed: a destination and an entry name.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "launcher/paths.h"

namespace {

using morvena::BaseName;
using morvena::DirName;
using morvena::IsWithin;
using morvena::JoinPath;
using morvena::NormalizePath;

// A normalised absolute path has no empty, "." or ".." element.
bool HasOnlyPlainElements(std::string_view abs) {
  // Root needs its own answer: the loop would start at 1, equal to the size, find an empty element
  // and reject it.
  if (abs == "/") return true;
  size_t start = 1;
  // Equality lets a trailing slash show: in "/a/" the second pass starts at 3, the size, and finds
  // an empty element, while "/a" ends after one pass.
  while (start <= abs.size()) {
    size_t end = abs.find('/', start);
    if (end == std::string_view::npos) end = abs.size();
    std::string_view element = abs.substr(start, end - start);
    if (element.empty() || element == "." || element == "..") return false;
    start = end + 1;
  }
  return true;
}

void CheckNormalized(std::string_view path) {
  std::string clean = NormalizePath(path);
  FUZZ_CHECK(!clean.empty());
  FUZZ_CHECK(NormalizePath(clean) == clean);
  FUZZ_CHECK(clean == "/" || !clean.ends_with('/'));
  FUZZ_CHECK(clean.starts_with('/') == path.starts_with('/'));
  if (clean.starts_with('/')) FUZZ_CHECK(HasOnlyPlainElements(clean));
  FUZZ_CHECK(JoinPath(DirName(clean), BaseName(clean)) == clean);
  FUZZ_CHECK(NormalizePath(DirName(clean)) == DirName(clean));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t cut = input.find('\n');
  std::string_view dest = input.substr(0, cut);
  std::string_view rel = cut == std::string_view::npos ? std::string_view()
                                                       : input.substr(cut + 1);

  CheckNormalized(input);
  CheckNormalized(dest);
  CheckNormalized(rel);

  std::string joined = JoinPath(dest, rel);
  // Two empty parts join to empty text, which the general check would reject because NormalizePath
  // must return something even for empty input.
  if (dest.empty() && rel.empty()) {
    FUZZ_CHECK(joined.empty());
  } else {
    FUZZ_CHECK(NormalizePath(joined) == joined);
  }

  std::string cleanDest = NormalizePath(dest);
  if (cleanDest.starts_with('/')) {
    std::string fpath = JoinPath(dest, rel);
    // Normalising the destination beforehand must not change where an entry lands.
    FUZZ_CHECK(JoinPath(cleanDest, rel) == fpath);
    if (IsWithin(fpath, cleanDest)) {
      // The added slash keeps "/ab" from counting as inside "/a"; root is exempt because no
      // normalised path begins with "//".
      FUZZ_CHECK(fpath == cleanDest || cleanDest == "/" ||
                 fpath.starts_with(cleanDest + "/"));
    }
    // Without ".." an entry name cannot climb out, whatever else it holds.
    if (rel.find("..") == std::string_view::npos) {
      // The search matches two dots anywhere, so a name such as "a..b" also skips this check.
      FUZZ_CHECK(IsWithin(fpath, cleanDest));
    }
  }
  return 0;
}
