// Feeds arbitrary bytes to the release listing decoder and to the decoder of
// one asset. Besides surviving, a failed asset decode must leave the asset
// exactly as it was, and the lookup's choice (ChooseRelease, VisitAssets)
// must agree with the whole decoded list: the same error, or the same first
// qualifying release with the same assets in the same order, whether the
// parse runs whole or resumes after every release.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "update/release.h"

namespace {

bool SameAsset(const morvena::ReleaseAsset& a, const morvena::ReleaseAsset& b) {
  return a.Name == b.Name && a.DownloadURL == b.DownloadURL;
}

void CheckChoice(std::string_view json,
                 const morvena::Result<std::vector<morvena::Release>>& all,
                 bool includeBeta, std::size_t slice) {
  morvena::Result<std::optional<morvena::ChosenRelease>> chosen =
      morvena::ChooseRelease(json, includeBeta, slice);
  if (!all) {
    FUZZ_CHECK(!chosen && chosen.error().message == all.error().message);
    return;
  }
  FUZZ_CHECK(chosen.has_value());
  const morvena::Release* want = nullptr;
  for (const morvena::Release& release : *all) {
    if (includeBeta || !release.PreRelease) {
      want = &release;
      break;
    }
  }
  FUZZ_CHECK(chosen->has_value() == (want != nullptr));
  if (want == nullptr) return;
  FUZZ_CHECK((*chosen)->TagName == want->TagName);
  std::size_t visited = 0;
  morvena::VisitAssets(
      json, **chosen,
      [&](const morvena::ReleaseAsset& asset) {
        FUZZ_CHECK(visited < want->Assets.size());
        FUZZ_CHECK(SameAsset(asset, want->Assets[visited]));
        ++visited;
      },
      slice);
  FUZZ_CHECK(visited == want->Assets.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view json(reinterpret_cast<const char*>(data), size);

  morvena::Result<std::vector<morvena::Release>> releases =
      morvena::DecodeReleases(json);
  if (!releases) FUZZ_CHECK(!releases.error().message.empty());
  CheckChoice(json, releases, false, 1);
  CheckChoice(json, releases, true, 1);
  CheckChoice(json, releases, false, morvena::kListingSlice);

  morvena::ReleaseAsset asset{"earlier name", "earlier url"};
  morvena::Result<void> decoded = asset.UnmarshalJSON(json);
  if (!decoded) {
    FUZZ_CHECK(!decoded.error().message.empty());
    FUZZ_CHECK(asset.Name == "earlier name");
    FUZZ_CHECK(asset.DownloadURL == "earlier url");
  }
  return 0;
}
