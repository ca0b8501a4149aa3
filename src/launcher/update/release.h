// The records of the release listing and the lookup's result. DecodeReleases
// turns the listing's JSON bytes into releases, or fails as a whole with an
// error naming what was wrong; no part of a failed listing is returned.
// LocateRelease and ReadChosenRelease read the same listing by the same
// rules and fail with the same texts, but keep only the one release the
// lookup takes, one asset at a time: what they hold beside the listing's text
// does not grow with the number of releases or assets.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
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

// The first release of a listing that qualifies, and where its assets are.
struct ChosenRelease {
  std::string TagName;
  std::size_t from = 0;  // offset of the boundary before its element
  int assets_lists = 0;  // its "assets" keys; the last one counts
};

// `slice` below: bytes one parse of a listing reads before it pauses at the
// next boundary between two releases and a fresh parse resumes there, as
// ReadChosenRelease resumes at its release. Any value gives the same
// results; the lookup parses whole (kWholeText), and tests resume after
// every release to check the resume that ReadChosenRelease relies on.
inline constexpr std::size_t kWholeText = static_cast<std::size_t>(-1);

// Takes each asset of the chosen release in listing order; the asset is the
// visitor's to keep, so what it keeps is moved, never copied.
using AssetVisitor = std::function<void(ReleaseAsset&)>;

// Where the first release in listing order that is not a pre-release is, or
// with `includeBeta` simply the first; nothing when none qualifies. The whole
// listing is decoded: on any bad value it fails as DecodeReleases does, and
// nothing is chosen. The tag is left empty, since a release is known to
// qualify only at its end: ReadChosenRelease reads it.
[[nodiscard]] Result<std::optional<ChosenRelease>> LocateRelease(
    std::string_view json, bool includeBeta, std::size_t slice = kWholeText);

// Reads the tag of `chosen`, which LocateRelease found in this same
// `listing`, into its TagName, and hands its assets to `visit` in listing
// order, as DecodeReleases would list them, in one pass that is the last
// read of `listing`'s bytes: the whole pages of it behind the parse are
// given back to the system as it goes, and read as zeros after. So a tag or
// asset as long as the listing costs its size once, not twice.
void ReadChosenRelease(std::string_view listing, ChosenRelease& chosen,
                       const AssetVisitor& visit,
                       std::size_t slice = kWholeText);

}  // namespace morvena
