#include "update/lookup.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "update/listing.h"

namespace morvena {
namespace {

using std::chrono::milliseconds;

// A checksum line this long or longer is not read at all.
constexpr std::size_t kMaxChecksumLine = 64 * 1024;

// Length of the Unicode White_Space character that starts at `text[i]`, or 0.
// Every multi-byte one starts with a lead byte (C2, E1, E2, E3), which never
// occurs inside another character, so callers may step over other text one
// byte at a time and invalid bytes stay ordinary characters.
std::size_t WhiteSpaceAt(std::string_view text, std::size_t i) {
  if (i >= text.size()) return 0;
  std::string_view rest = text.substr(i);
  unsigned char c = static_cast<unsigned char>(rest[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (rest.size() < 2) return 0;
  unsigned char c1 = static_cast<unsigned char>(rest[1]);
  if (c == 0xC2) return (c1 == 0x85 || c1 == 0xA0) ? 2 : 0;  // NEL, NBSP
  if (rest.size() < 3) return 0;
  unsigned char c2 = static_cast<unsigned char>(rest[2]);
  if (c == 0xE1) return (c1 == 0x9A && c2 == 0x80) ? 3 : 0;  // U+1680
  if (c == 0xE2 && c1 == 0x80) {
    // U+2000..U+200A, U+2028, U+2029, U+202F
    bool space = c2 <= 0x8A || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF;
    return (c2 >= 0x80 && space) ? 3 : 0;
  }
  if (c == 0xE2) return (c1 == 0x81 && c2 == 0x9F) ? 3 : 0;  // U+205F
  if (c == 0xE3) return (c1 == 0x80 && c2 == 0x80) ? 3 : 0;  // U+3000
  return 0;
}

// Decodes the listing as it arrives. Once the text has failed, the rest of
// the body is let through unread: only the end of the transfer tells whether
// the body came whole, and a failed read is what the lookup reports then.
class ListingSink : public BodySink {
 public:
  explicit ListingSink(bool includeBeta)
      : reader_(includeBeta, kMaxListingBytes) {}

  void Take(std::string_view bytes) override {
    if (decoded_) decoded_ = reader_.Add(bytes);
  }

  Result<std::optional<ChosenRelease>> Finish() {
    if (!decoded_) return std::unexpected(decoded_.error());
    return reader_.Finish();
  }

 private:
  ListingReader reader_;
  Result<void> decoded_;
};

// The body of a checksum asset, or nothing when it could not be had. Only a
// 200 answer carries the published text; any other counts as a failed fetch.
std::optional<std::string> FetchChecksum(HttpClient& client,
                                         std::string_view url,
                                         milliseconds budget) {
  Result<HttpTextResponse> response =
      client.GetText(url, kMaxChecksumBytes, budget);
  if (!response || response->status != 200 || !response->body) {
    return std::nullopt;  // the error's text is dropped on purpose
  }
  return std::move(*response->body);
}

}  // namespace

std::string UpdateURL() { return MORVENA_UPDATE_URL; }

Result<std::optional<VersionInfo>> GetLatestVersion(
    HttpClient& client, bool includeBeta,
    const std::function<std::chrono::steady_clock::time_point()>& now) {
  const std::chrono::steady_clock::time_point deadline = now() + kLookupBound;
  ListingSink listing(includeBeta);
  Result<HttpResponse> response =
      client.Get(UpdateURL(), kMaxListingBytes, kLookupBound, listing);
  if (!response) return Wrap("failed to fetch releases", response.error());
  if (response->status != 200) return std::optional<VersionInfo>();
  if (!response->body) {
    return Wrap("failed to read response body", response->body.error());
  }
  Result<std::optional<ChosenRelease>> chosen = listing.Finish();
  if (!chosen) return Wrap("failed to parse JSON", chosen.error());
  if (!*chosen) return std::optional<VersionInfo>();

  ChosenRelease& release = **chosen;
  VersionInfo info;
  info.Version = std::move(release.TagName);
  info.AMDURL = std::move(release.AMDURL);
  info.ARMURL = std::move(release.ARMURL);
  for (std::size_t i = 0; i < release.ChecksumCount(); ++i) {
    const ChecksumAsset asset = release.Checksum(i);
    const milliseconds left =
        std::chrono::duration_cast<milliseconds>(deadline - now());
    if (left <= milliseconds::zero()) break;
    std::optional<std::string> body =
        FetchChecksum(client, asset.DownloadURL,
                      std::min<milliseconds>(left, kPerChecksumBudget));
    // Skipped without a message: an earlier checksum of its kind stands, and
    // with none the run ends quietly and keeps the archive.
    if (!body) continue;
    std::string_view md5String = TrimWhiteSpace(*body);
    if (asset.amd) info.AMDMD5 = parseMD5File(md5String);
    if (asset.arm) info.ARMMD5 = parseMD5File(md5String);
  }
  return info;
}

std::string parseMD5File(std::string_view content) {
  std::string_view line = content.substr(0, content.find('\n'));
  if (line.size() >= kMaxChecksumLine) return "";
  if (line.ends_with('\r')) line.remove_suffix(1);

  std::size_t i = 0;
  while (std::size_t n = WhiteSpaceAt(line, i)) i += n;
  std::size_t start = i;
  while (i < line.size() && WhiteSpaceAt(line, i) == 0) ++i;
  return std::string(line.substr(start, i - start));
}

std::string_view TrimWhiteSpace(std::string_view text) {
  std::size_t begin = 0;
  while (std::size_t n = WhiteSpaceAt(text, begin)) begin += n;
  std::size_t end = begin;
  for (std::size_t i = begin; i < text.size();) {
    if (std::size_t n = WhiteSpaceAt(text, i)) {
      i += n;
    } else {
      end = ++i;
    }
  }
  return text.substr(begin, end - begin);
}

}  // namespace morvena
