// Feeds arbitrary bytes to the release listing decoder and to the decoder of
// one asset. Besides surviving, a failed asset decode must leave the asset
// exactly as it was.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "update/release.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view json(reinterpret_cast<const char*>(data), size);

  morvena::Result<std::vector<morvena::Release>> releases =
      morvena::DecodeReleases(json);
  if (!releases) FUZZ_CHECK(!releases.error().message.empty());

  morvena::ReleaseAsset asset{"earlier name", "earlier url"};
  morvena::Result<void> decoded = asset.UnmarshalJSON(json);
  if (!decoded) {
    FUZZ_CHECK(!decoded.error().message.empty());
    FUZZ_CHECK(asset.Name == "earlier name");
    FUZZ_CHECK(asset.DownloadURL == "earlier url");
  }
  return 0;
}
