#include "update/release.h"

#include <utility>

#include "json/reader.h"
#include "update/release_decoder.h"

namespace morvena {
namespace {

// An asset's three texts as decoded: the browser address wins unless it is
// empty.
class AssetTexts {
 public:
  void Clear() {
    name_.clear();
    browser_download_url_.clear();
    download_url_.clear();
  }

  // The text that a string under `field` goes to, emptied.
  std::string& Begin(StringField field) {
    std::string& text = field == StringField::kName ? name_
                        : field == StringField::kBrowserDownloadURL
                            ? browser_download_url_
                            : download_url_;
    text.clear();
    return text;
  }

  ReleaseAsset Take() {
    ReleaseAsset asset;
    asset.Name = std::move(name_);
    asset.DownloadURL = browser_download_url_.empty()
                            ? std::move(download_url_)
                            : std::move(browser_download_url_);
    Clear();
    return asset;
  }

 private:
  std::string name_;
  std::string browser_download_url_;
  std::string download_url_;
};

// Keeps every release with its assets.
class KeepAll : public ListingUse {
 public:
  void BeginString(StringField field) override {
    if (field == StringField::kTagName) {
      release_.TagName.clear();
      text_ = &release_.TagName;
    } else {
      text_ = &asset_.Begin(field);
    }
  }
  void TakeBytes(std::string_view decoded) override { text_->append(decoded); }
  void BeginRelease() override { release_ = Release(); }
  void SetPreRelease(bool value) override { release_.PreRelease = value; }
  void ClearAssets() override { release_.Assets.clear(); }
  void BeginAsset() override { asset_.Clear(); }
  void EndAsset() override { release_.Assets.push_back(asset_.Take()); }
  void EndRelease() override { releases.push_back(std::move(release_)); }

  std::vector<Release> releases;

 private:
  Release release_;
  AssetTexts asset_;
  std::string* text_ = nullptr;
};

// Keeps the one asset that is decoded alone.
class KeepAsset : public ListingUse {
 public:
  void BeginString(StringField field) override { text_ = &texts_.Begin(field); }
  void TakeBytes(std::string_view decoded) override { text_->append(decoded); }
  void EndAsset() override { asset = texts_.Take(); }

  ReleaseAsset asset;

 private:
  AssetTexts texts_;
  std::string* text_ = nullptr;
};

Result<void> Decode(std::string_view json, JsonHandler& handler) {
  JsonReader reader(handler);
  if (Result<void> read = reader.Add(json); !read) return read;
  return reader.Finish();
}

}  // namespace

Result<void> ReleaseAsset::UnmarshalJSON(std::string_view json) {
  KeepAsset keep;
  AssetDecoder decoder(keep);
  if (Result<void> decoded = Decode(json, decoder); !decoded) return decoded;
  *this = std::move(keep.asset);
  return {};
}

Result<std::vector<Release>> DecodeReleases(std::string_view json) {
  KeepAll all;
  ListingDecoder decoder(all);
  if (Result<void> decoded = Decode(json, decoder); !decoded) {
    return std::unexpected(decoded.error());
  }
  return std::move(all.releases);
}

}  // namespace morvena
