#include "update/release.h"

namespace morvena {

Result<void> ReleaseAsset::UnmarshalJSON(std::string_view) {
  return Fail("not implemented");
}

Result<std::vector<Release>> DecodeReleases(std::string_view) {
  return Fail("not implemented");
}

}  // namespace morvena
