// The lookup's one pass over the release listing, fed as it arrives: it
// keeps the first release in listing order that qualifies (not a
// pre-release, or any with `includeBeta`; a null element is a release too),
// packed down to what the lookup can use, and only checks the rest. The
// listing is never held whole: what stays grows with the chosen release's
// kept texts and with the release being read, never with the releases or
// assets passed over. Fails as DecodeReleases does, with the same texts;
// after a failure nothing is chosen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace morvena {

// A checksum asset: its name ends in ".md5". `amd` and `arm`: the name
// holds "amd64" or "arm64", and not "terraform".
struct ChecksumAsset {
  std::string_view DownloadURL;
  bool amd = false;
  bool arm = false;
};

// What the lookup can use of a release: its tag, the address of its last
// amd64 and last arm64 package (an asset that is not a checksum asset, whose
// name holds the word, and not "terraform"), and its checksum assets in
// listing order. The checksum addresses share one buffer, so a release with
// many assets costs no heap block per asset.
class ChosenRelease {
 public:
  std::string TagName;
  std::string AMDURL;
  std::string ARMURL;

  std::size_t ChecksumCount() const { return checksums_.size(); }
  ChecksumAsset Checksum(std::size_t i) const;

  // `url` is taken, and left empty or holding anything. No text of the
  // listing is longer than `longest`.
  void AddChecksum(std::string& url, bool amd, bool arm, std::size_t longest);
  // A later "assets" list replaces all that came of the earlier one.
  void ClearAssets();

 private:
  std::string addresses_;                 // back to back, in order
  std::vector<std::uint64_t> checksums_;  // end << 2 | arm << 1 | amd
};

class ListingReader {
 public:
  // `most`: the listing's bound; it is fed no more. A text kept past a
  // megabyte is given room for that much at once, so that it is never
  // copied as it grows.
  ListingReader(bool includeBeta, std::size_t most);
  ~ListingReader();
  ListingReader(const ListingReader&) = delete;
  ListingReader& operator=(const ListingReader&) = delete;

  // Reads the next piece of the listing. After a failure every call fails
  // the same way.
  [[nodiscard]] Result<void> Add(std::string_view piece);

  // The listing has ended: the chosen release, or nothing when none
  // qualified.
  [[nodiscard]] Result<std::optional<ChosenRelease>> Finish();

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace morvena
