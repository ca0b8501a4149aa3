/*
 * Treats paths purely as text. NormalizePath does the real work, and JoinPath and DirName pass
 * through it except for a few fixed answers. BaseName and IsWithin clean nothing themselves, so
 * they need text that is already normalised.
 */
#include "launcher/paths.h"

#include <vector>

namespace morvena {

std::string NormalizePath(std::string_view path) {
  const bool absolute = !path.empty() && path[0] == '/';
  std::vector<std::string_view> kept;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view element = path.substr(start, end - start);
    start = end + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      // A kept ".." is never popped: "../../a/.." keeps both leading ones, drops only "a" and
      // gives "../..".
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!absolute) {
        kept.push_back(element);
      }
      continue;
    }
    kept.push_back(element);
  }
  std::string out = absolute ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::string_view base, std::string_view rel) {
  if (base.empty() && rel.empty()) return "";
  if (base.empty()) return NormalizePath(rel);
  if (rel.empty()) return NormalizePath(base);
  std::string joined(base);
  joined += '/';
  joined += rel;
  return NormalizePath(joined);
}

std::string_view BaseName(std::string_view clean) {
  if (clean == "/") return clean;
  size_t slash = clean.rfind('/');
  return slash == std::string_view::npos ? clean : clean.substr(slash + 1);
}

std::string DirName(std::string_view clean) {
  size_t slash = clean.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // For "/a" the cut below would leave an empty string, which normalises to "." instead of the
  // root.
  if (slash == 0) return "/";
  return NormalizePath(clean.substr(0, slash));
}

bool IsWithin(std::string_view path, std::string_view dest) {
  if (path == dest) return true;
  // Below the root folder every absolute path is inside; the general test
  // would ask for a "//" prefix that no normalised path has.
  if (dest == "/") return path.starts_with('/');
  // The separator test keeps "/opt/app2" out of "/opt/app", and the size test before it keeps that
  // index in range.
  return path.size() > dest.size() && path.starts_with(dest) &&
         path[dest.size()] == '/';
}

}  // namespace morvena
