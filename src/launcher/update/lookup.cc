#include "update/lookup.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "base/ascii.h"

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

// Whether `text` holds `word` (lower-case), letters compared without case.
// No non-ASCII character lower-cases to a letter of the words tested below.
// The name is tested in place: a lower-case copy of a long one would cost as
// much again.
bool ContainsIgnoringAsciiCase(std::string_view text, std::string_view word) {
  for (std::size_t i = 0; i + word.size() <= text.size(); ++i) {
    if (EqualsIgnoringAsciiCase(text.substr(i, word.size()), word)) return true;
  }
  return false;
}

bool EndsWithIgnoringAsciiCase(std::string_view text, std::string_view word) {
  return text.size() >= word.size() &&
         EqualsIgnoringAsciiCase(text.substr(text.size() - word.size()), word);
}

// Collects the listing whole. Room for the whole bound is set aside at once:
// only the pages written become resident, and a text grown by doubling would
// need its old copy and its new one side by side, twice the bound near its
// end.
class ListingText : public BodySink {
 public:
  ListingText() { text.reserve(kMaxListingBytes); }
  void Take(std::string_view bytes) override { text.append(bytes); }

  std::string text;
};

// The body of a checksum asset, or nothing when it could not be had. Only a
// 200 answer carries the published text; any other counts as a failed fetch.
std::optional<std::string> FetchChecksum(HttpClient& client,
                                         const std::string& url,
                                         milliseconds budget) {
  Result<HttpTextResponse> response =
      client.GetText(url, kMaxChecksumBytes, budget);
  if (!response || response->status != 200 || !response->body) {
    return std::nullopt;
  }
  return std::move(*response->body);
}

}  // namespace

std::string UpdateURL() { return MORVENA_UPDATE_URL; }

Result<std::optional<VersionInfo>> GetLatestVersion(
    HttpClient& client, bool includeBeta,
    const std::function<std::chrono::steady_clock::time_point()>& now) {
  const std::chrono::steady_clock::time_point deadline = now() + kLookupBound;
  ListingText body;
  Result<HttpResponse> response =
      client.Get(UpdateURL(), kMaxListingBytes, kLookupBound, body);
  if (!response) return Wrap("failed to fetch releases", response.error());
  if (response->status != 200) return std::optional<VersionInfo>();
  if (!response->body) {
    return Wrap("failed to read response body", response->body.error());
  }
  // The listing stays as it came: its assets are read from it in place, so
  // nothing grows with the number of releases or assets. The chosen
  // release is read last, giving the listing's pages back as it goes.
  const std::string_view listing = body.text;
  Result<std::optional<ChosenRelease>> chosen =
      LocateRelease(listing, includeBeta);
  if (!chosen) return Wrap("failed to parse JSON", chosen.error());
  if (!*chosen) return std::optional<VersionInfo>();

  VersionInfo info;
  ReadChosenRelease(listing, **chosen, [&](ReleaseAsset& asset) {
    const std::string_view name = asset.Name;
    bool checksum = EndsWithIgnoringAsciiCase(name, ".md5");
    bool terraform = ContainsIgnoringAsciiCase(name, "terraform");
    bool amd = ContainsIgnoringAsciiCase(name, "amd64") && !terraform;
    bool arm = ContainsIgnoringAsciiCase(name, "arm64") && !terraform;
    if (!checksum) {
      // A package address is only noted. Moved rather than copied, so one as
      // long as the listing costs its size once; a name that holds both
      // architectures needs the one copy.
      if (arm)
        info.ARMURL = amd ? asset.DownloadURL : std::move(asset.DownloadURL);
      if (amd) info.AMDURL = std::move(asset.DownloadURL);
      return;
    }

    const milliseconds left =
        std::chrono::duration_cast<milliseconds>(deadline - now());
    if (left <= milliseconds::zero()) return;
    std::optional<std::string> body =
        FetchChecksum(client, asset.DownloadURL,
                      std::min<milliseconds>(left, kChecksumBound));
    if (!body) return;
    std::string_view md5String = TrimWhiteSpace(*body);
    if (amd) info.AMDMD5 = parseMD5File(md5String);
    if (arm) info.ARMMD5 = parseMD5File(md5String);
  });
  info.Version = std::move((*chosen)->TagName);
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
