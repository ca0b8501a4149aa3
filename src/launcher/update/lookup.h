// The latest-version lookup: asks the release listing which release is
// current and collects its package addresses and published MD5 checksums.
// Returns a record, nothing (no 200 answer, no release qualified), or an error
// ("failed to fetch releases: ...", "failed to read response body: ...",
// "failed to parse JSON: ...").
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/http_client.h"
#include "update/release.h"

namespace morvena {

// Body bounds: a launcher stuck on an endless answer keeps the application
// from starting, so oversized bodies count as failed reads.
inline constexpr std::size_t kMaxListingBytes = 32u << 20;
inline constexpr std::size_t kMaxChecksumBytes = 1u << 20;

// Time bounds, so the application starts even when the service hangs: the
// whole lookup (listing and every checksum asset) ends within kLookupBound,
// and one checksum request, redirects included, within kPerChecksumBudget
// or what is left of kLookupBound, if less. Apart from these, the client
// gives up on a transfer that stalls (http/http_client.h). A checksum asset
// with no time left is skipped unasked; one that fails or runs out of time
// is skipped without a message.
inline constexpr std::chrono::seconds kLookupBound{120};
inline constexpr std::chrono::seconds kPerChecksumBudget{30};

// The address of the release listing, fixed at build time.
std::string UpdateURL();

// "Latest" is the first release in listing order that qualifies, pre-releases
// too with `includeBeta` (Chooser, update/listing.cc); no versions are
// compared. `now` reads the steady clock that the time bounds are kept by.
[[nodiscard]] Result<std::optional<VersionInfo>> GetLatestVersion(
    HttpClient& client, bool includeBeta,
    const std::function<std::chrono::steady_clock::time_point()>& now =
        std::chrono::steady_clock::now);

// The checksum token of a checksum asset's text: the first white-space
// separated piece of its first line ("" when there is none or the line is
// 64 KiB or longer), its letter case as published: the run compares it in
// either case (launcher/run.cc).
std::string parseMD5File(std::string_view content);

// `text` without leading and trailing Unicode White_Space.
std::string_view TrimWhiteSpace(std::string_view text);

}  // namespace morvena
