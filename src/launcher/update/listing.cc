#include "update/listing.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/ascii.h"
#include "json/reader.h"
#include "update/release_decoder.h"

namespace morvena {
namespace {

// The name tests of the lookup, made on an asset's name as its decoded
// bytes arrive, so a name of any length costs nothing to keep. Letters are
// compared without case: no non-ASCII character lower-cases to a letter of
// these words.
class NameTest {
 public:
  void Add(std::string_view decoded) {
    while (!decoded.empty()) {
      // The last bytes of what came before, then the next ones, lower-cased,
      // so that a word cut between two pieces is found all the same.
      char window[kCarried + 256];
      std::memcpy(window, carried_, kCarried);
      const std::size_t n = std::min(decoded.size(), sizeof window - kCarried);
      for (std::size_t i = 0; i < n; ++i) {
        window[kCarried + i] = AsciiLower(decoded[i]);
      }
      const std::string_view text(window, kCarried + n);
      // One pass, looking at the bytes the words begin with.
      for (std::size_t i = 0; i < n + kCarried - 4; ++i) {
        if (text[i] == 'a') {
          amd64_ = amd64_ || text.substr(i + 1, 4) == "md64";
          arm64_ = arm64_ || text.substr(i + 1, 4) == "rm64";
        } else if (text[i] == 't') {
          terraform_ = terraform_ || text.substr(i, 9) == "terraform";
        }
      }
      std::memcpy(carried_, text.data() + n, kCarried);
      decoded.remove_prefix(n);
    }
  }

  bool Checksum() const {
    return std::string_view(carried_, kCarried).ends_with(".md5");
  }
  bool Amd() const { return amd64_ && !terraform_; }
  bool Arm() const { return arm64_ && !terraform_; }

 private:
  // One byte short of the longest word. A NUL never occurs in a word, so
  // the carried bytes before the name's first match none.
  static constexpr std::size_t kCarried = 8;

  char carried_[kCarried] = {};
  bool amd64_ = false;
  bool arm64_ = false;
  bool terraform_ = false;
};

// Appends to a kept text. Its room grows by doubling while it is short;
// past kDoublingEnds it is set to the longest text the listing can hold, at
// once: a copy made in growing would hold a long text twice, while pages of
// room not yet written cost nothing.
constexpr std::size_t kDoublingEnds = 1 << 20;

void Append(std::string& text, std::string_view piece, std::size_t longest) {
  if (text.size() + piece.size() > text.capacity() &&
      text.capacity() >= kDoublingEnds) {
    text.reserve(std::max(longest, text.size() + piece.size()));
  }
  text.append(piece);
}

// Keeps the release being read until its element ends; the first that
// qualifies is chosen, and from then on nothing is kept. The listing's order
// alone makes a release the latest: tags are never compared as versions.
class Chooser : public ListingUse {
 public:
  Chooser(bool includeBeta, std::size_t longest)
      : include_beta_(includeBeta), longest_(longest) {}

  bool Keeping() const override { return !chosen.has_value(); }

  void BeginString(StringField field) override {
    switch (field) {
      case StringField::kTagName:
        release_.TagName.clear();
        text_ = &release_.TagName;
        return;
      case StringField::kName:
        name_ = NameTest();
        text_ = nullptr;
        return;
      case StringField::kBrowserDownloadURL:
        browser_download_url_.clear();
        text_ = &browser_download_url_;
        return;
      case StringField::kDownloadURL:
        download_url_.clear();
        text_ = &download_url_;
        return;
    }
  }

  void TakeBytes(std::string_view decoded) override {
    if (text_ != nullptr) {
      Append(*text_, decoded, longest_);
    } else {
      name_.Add(decoded);
    }
  }

  void BeginRelease() override {
    release_.TagName.clear();
    release_.ClearAssets();
    prerelease_ = false;
  }
  void SetPreRelease(bool value) override { prerelease_ = value; }
  void ClearAssets() override { release_.ClearAssets(); }
  void BeginAsset() override {
    name_ = NameTest();
    browser_download_url_.clear();
    download_url_.clear();
  }

  // The address is swapped, not copied, into where it is kept, so one as
  // long as the listing costs its size once; a name that holds both
  // architectures needs the one copy.
  void EndAsset() override {
    std::string& url =
        browser_download_url_.empty() ? download_url_ : browser_download_url_;
    if (name_.Checksum()) {
      release_.AddChecksum(url, name_.Amd(), name_.Arm(), longest_);
      return;
    }
    if (name_.Arm()) {
      if (name_.Amd()) {
        release_.ARMURL = url;
      } else {
        release_.ARMURL.swap(url);
      }
    }
    if (name_.Amd()) release_.AMDURL.swap(url);
  }

  // A null element ends here too, as a release with no fields, so it
  // qualifies (ListingDecoder::TakeElement, update/release_decoder.cc).
  void EndRelease() override {
    if (prerelease_ && !include_beta_) return;
    chosen = std::move(release_);
    release_ = ChosenRelease();
    browser_download_url_ = std::string();
    download_url_ = std::string();
  }

  std::optional<ChosenRelease> chosen;

 private:
  bool include_beta_;
  std::size_t longest_;    // the listing's bound
  ChosenRelease release_;  // the one being read
  bool prerelease_ = false;
  NameTest name_;  // of the asset being read
  std::string browser_download_url_;
  std::string download_url_;
  std::string* text_ = nullptr;  // where string bytes go; nullptr: name_
};

}  // namespace

ChecksumAsset ChosenRelease::Checksum(std::size_t i) const {
  const std::size_t begin = i == 0 ? 0 : checksums_[i - 1] >> 2;
  const std::size_t end = checksums_[i] >> 2;
  return {std::string_view(addresses_).substr(begin, end - begin),
          (checksums_[i] & 1) != 0, (checksums_[i] & 2) != 0};
}

void ChosenRelease::AddChecksum(std::string& url, bool amd, bool arm,
                                std::size_t longest) {
  if (addresses_.empty()) {
    addresses_.swap(url);
  } else {
    Append(addresses_, url, longest);
  }
  checksums_.push_back(std::uint64_t{addresses_.size()} << 2 |
                       std::uint64_t{arm} << 1 | std::uint64_t{amd});
}

void ChosenRelease::ClearAssets() {
  AMDURL.clear();
  ARMURL.clear();
  addresses_.clear();
  checksums_.clear();
}

struct ListingReader::Parts {
  Parts(bool includeBeta, std::size_t most)
      : chooser(includeBeta, most), decoder(chooser), reader(decoder) {}

  Chooser chooser;
  ListingDecoder decoder;
  JsonReader reader;
};

ListingReader::ListingReader(bool includeBeta, std::size_t most)
    : parts_(std::make_unique<Parts>(includeBeta, most)) {}

ListingReader::~ListingReader() = default;

Result<void> ListingReader::Add(std::string_view piece) {
  return parts_->reader.Add(piece);
}

Result<std::optional<ChosenRelease>> ListingReader::Finish() {
  if (Result<void> read = parts_->reader.Finish(); !read) {
    return std::unexpected(read.error());
  }
  return std::move(parts_->chooser.chosen);
}

}  // namespace morvena
