// The records of the release listing and the lookup's result. DecodeReleases
// turns the listing's JSON bytes into releases, or fails as a whole with an
// error naming what was wrong (a syntax error of the JSON reader, or "cannot
// decode TYPE into WHAT" for a value of the wrong type); no part of a failed
// listing is returned. The lookup reads the listing as it arrives instead
// (update/listing.h), by the same rules.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace morvena {

struct ReleaseAsset {
  std::string Name;
  std::string DownloadURL;

  // Decodes one element of "assets" from its JSON text. On failure the asset
  // is left as it was.
  [[nodiscard]] Result<void> UnmarshalJSON(std::string_view json);
};

struct Release {
  std::string TagName;
  bool PreRelease = false;
  std::vector<ReleaseAsset> Assets;
};

// What the lookup found for the chosen release; an empty text means not found.
struct VersionInfo {
  std::string Version;
  std::string AMDURL;
  std::string ARMURL;
  std::string AMDMD5;
  std::string ARMMD5;
};

[[nodiscard]] Result<std::vector<Release>> DecodeReleases(
    std::string_view json);

}  // namespace morvena
