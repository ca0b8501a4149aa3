#include "launcher/paths.h"

namespace morvena {

std::string NormalizePath(std::string_view path) { return std::string(path); }
std::string JoinPath(std::string_view base, std::string_view rel) {
  return std::string(base) + "/" + std::string(rel);
}
std::string_view BaseName(std::string_view clean) { return clean; }
std::string DirName(std::string_view clean) { return std::string(clean); }
bool IsWithin(std::string_view, std::string_view) { return false; }

}  // namespace morvena
