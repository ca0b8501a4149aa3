/*
 * Runs GetLatestVersion against an in-memory HTTP client and checks the two text helpers,
 * parseMD5File and TrimWhiteSpace, on their own. Each call to the lookup gets a fresh client whose
 * answers are registered by address beforehand, so recorded requests, budgets and the clock never
 * carry over from one case to the next. The lookup returns a Result around an optional, which
 * makes three outcomes: an error, success without a record, and a record. The tables tell these
 * apart, and several tests also compare the requests or budgets the client recorded with what the
 * case expects.
 */
#include "update/lookup.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "json_test_suite.h"
#include "update/fake_http_client.h"

namespace morvena {
namespace {

using updatetest::Answer;
using updatetest::BodyFails;
using updatetest::Canned;

using std::chrono::milliseconds;
using std::chrono::seconds;

// The fake, with the listing's address at hand.
class FakeClient : public updatetest::FakeClient {
 public:
  // Takes a Result so that a case can stand for a request that fails outright as well as for one
  // that is answered. Call it before the lookup, which asks for this address first.
  void ServeListing(Result<Canned> answer) {
    Serve(UpdateURL(), std::move(answer));
  }
};

// One entry of the "assets" array that Listing() writes. Both strings go into the JSON unescaped,
// so a quote or backslash in either would change or break the listing.
struct Asset {
  std::string name;
  std::string url;
};

// A listing of one release (not a pre-release) tagged "v1" with `assets`.
std::string Listing(const std::vector<Asset>& assets) {
  // The raw text leaves the assets array, the release object and the outer list open; the return
  // statement closes all three. With no assets the result still parses, holding "assets":[].
  std::string json = R"([{"tag_name":"v1","prerelease":false,"assets":[)";
  for (std::size_t i = 0; i < assets.size(); ++i) {
    if (i > 0) json += ',';
    json += R"({"name":")" + assets[i].name + R"(","browser_download_url":")" +
            assets[i].url + R"("})";
  }
  return json + "]}]";
}

// The other tests use UpdateURL() both to serve the listing and to check the request, so they
// would pass with any address. This literal is what pins it.
TEST(LookupTest, ListingAddress) {
  EXPECT_EQ(UpdateURL(),
            "https://api.github.com/repos/talsevin/morvena-vureva/releases");
}

// Separates the two ways to end without a record. A failed request, a failed read of a 200 body or
// bad JSON is an error; a status other than 200, an empty list or null is a success holding no
// record. The 404 case carries a perfectly good listing and still yields nothing, so the status
// alone decides there.
TEST(LookupTest, ListingOutcomes) {
  const std::string release = R"([{"tag_name":"v1"}])";
  struct Case {
    const char* name;
    Result<Canned> listing;
    bool want_record;
    // When this is set, the run ends after the message is compared and want_record is not looked
    // at.
    const char* want_error;  // "" for none
  };
  const Case cases[] = {
      {"ok", Answer(200, release), true, ""},
      {"request fails", Fail("connect api.github.com: connection refused"),
       false,
       "failed to fetch releases: connect api.github.com: connection "
       "refused"},
      {"body fails", BodyFails(200, "read: connection reset by peer"), false,
       "failed to read response body: read: connection reset by peer"},
      // A body that did not arrive whole is a failed read, whatever its
      // text was up to there.
      {"body fails after a whole listing",
       BodyFails(200, "unexpected EOF", release), false,
       "failed to read response body: unexpected EOF"},
      {"body fails after a syntax error",
       BodyFails(200, "unexpected EOF", "[{]"), false,
       "failed to read response body: unexpected EOF"},
      // The body of a non-200 answer is never read, so its failure is not
      // seen either.
      {"201", BodyFails(201, "must not be read"), false, ""},
      {"204", Answer(204, ""), false, ""},
      {"304", BodyFails(304, "must not be read"), false, ""},
      {"403", BodyFails(403, "must not be read"), false, ""},
      {"404", Answer(404, release), false, ""},
      {"500", BodyFails(500, "must not be read"), false, ""},
      {"empty body", Answer(200, ""), false,
       "failed to parse JSON: unexpected end of JSON input"},
      {"object", Answer(200, R"({"message":"Not Found"})"), false,
       "failed to parse JSON: cannot decode object into release list"},
      {"tag as number", Answer(200, R"([{"tag_name":"v2"},{"tag_name":2}])"),
       false,
       "failed to parse JSON: cannot decode number into release field "
       "tag_name"},
      // The chosen release's checksum assets are asked for only once the
      // whole listing has been read and found good.
      {"bad value after the chosen release",
       Answer(200, R"([{"tag_name":"v2","assets":[{"name":"a_amd64.md5",)"
                   R"("browser_download_url":"u"}]},{"tag_name":2}])"),
       false,
       "failed to parse JSON: cannot decode number into release field "
       "tag_name"},
      {"byte-order mark", Answer(200, "\xEF\xBB\xBF" + release), false,
       "failed to parse JSON: syntax error at byte 0: byte-order mark is not "
       "allowed"},
      {"empty list", Answer(200, "[]"), false, ""},
      {"null listing", Answer(200, "null"), false, ""},
  };
  for (const Case& c : cases) {
    // Where the body breaks into pieces changes nothing.
    for (std::size_t piece : {0, 1, 5}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " +
                   std::to_string(piece));
      // A copy, because the table is const and the piece size changes on each of the three runs.
      Result<Canned> listing = c.listing;
      // A case whose request fails holds no Canned, and dereferencing an errored Result is
      // undefined, hence the test. Size 0 delivers the body in one piece.
      if (listing) listing->piece = piece;
      FakeClient client;
      client.ServeListing(listing);
      Result<std::optional<VersionInfo>> got = GetLatestVersion(client, true);
      // Exactly one request in every case. For "bad value after the chosen release" this is the
      // real point: v2 has a checksum asset at "u", yet it must not be asked for, since the
      // listing fails further on. It is an ASSERT because the next lines index the first request.
      ASSERT_EQ(client.requests.size(), 1u);
      EXPECT_EQ(client.requests[0].first, UpdateURL());
      EXPECT_EQ(client.requests[0].second, kMaxListingBytes);
      // Error cases leave the loop body here, as there is no value in got to look into.
      if (*c.want_error != '\0') {
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().message, c.want_error);
        continue;
      }
      ASSERT_TRUE(got.has_value()) << got.error().message;
      // The arrow reaches through the Result to the optional, so this asks whether a record
      // exists, not whether the lookup succeeded.
      EXPECT_EQ(got->has_value(), c.want_record);
    }
  }
}

// Position in the list decides, not the version: v1 ahead of v9 yields v1. Pre-releases are passed
// over unless include_beta is set. A null element counts as a release with an empty tag and no
// pre-release mark, so the case with null between v2-rc and v1 yields a record whose Version is
// "", not v1.
TEST(LookupTest, ChoosesFirstQualifyingReleaseInListingOrder) {
  struct Case {
    const char* listing;
    bool include_beta;
    const char* want;  // nullptr: no record
  };
  const Case cases[] = {
      {R"([{"tag_name":"v3-rc","prerelease":true},{"tag_name":"v2"},)"
       R"({"tag_name":"v1"}])",
       false, "v2"},
      {R"([{"tag_name":"v3-rc","prerelease":true},{"tag_name":"v2"}])", true,
       "v3-rc"},
      {R"([{"tag_name":"v1"},{"tag_name":"v9"}])", false, "v1"},
      {R"([{"tag_name":"v2-rc","prerelease":true},)"
       R"({"tag_name":"v1-rc","prerelease":true}])",
       false, nullptr},
      {R"([{"tag_name":"v2-rc","prerelease":true}])", true, "v2-rc"},
      {R"([{"tag_name":"v2-rc","prerelease":true},null,{"tag_name":"v1"}])",
       false, ""},
      {"[]", true, nullptr},
      {"null", false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.listing) + (c.include_beta ? " beta" : ""));
    FakeClient client;
    client.ServeListing(Answer(200, c.listing));
    Result<std::optional<VersionInfo>> got =
        GetLatestVersion(client, c.include_beta);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    // Tests the pointer, not the text, because "" is a valid expected version here and differs
    // from no record at all.
    if (c.want == nullptr) {
      EXPECT_FALSE(got->has_value());
      continue;
    }
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->Version, c.want);
  }
}

TEST(LookupTest, ReleaseWithoutAssets) {
  FakeClient client;
  client.ServeListing(Answer(200, R"([{"tag_name":"v7","assets":null}])"));
  Result<std::optional<VersionInfo>> got = GetLatestVersion(client, false);
  // The && keeps the second check from reaching into a failed Result; both must hold before the
  // double dereference below.
  ASSERT_TRUE(got.has_value() && got->has_value());
  const VersionInfo& info = **got;
  EXPECT_EQ(info.Version, "v7");
  EXPECT_EQ(info.AMDURL, "");
  EXPECT_EQ(info.ARMURL, "");
  EXPECT_EQ(info.AMDMD5, "");
  EXPECT_EQ(info.ARMMD5, "");
}

// An asset whose name ends in ".md5" is fetched as a checksum; otherwise "amd64" or "arm64" in the
// name makes it a package whose address is recorded. Thus morvena_amd64.md5.zip is a package. A
// name with "terraform" sets no field, though its .md5 file is still fetched. When several assets
// serve one field the last wins, except that a checksum which could not be fetched with status 200
// and read whole leaves the earlier one in place.
TEST(LookupTest, ClassifiesAssets) {
  // Two different texts, so that a result shows which answer it came from.
  const std::string kSum = "d41d8cd98f00b204e9800998ecf8427e";
  const std::string kSum2 = "0cc175b9c0f1b6a831c399e269772661";
  struct Case {
    const char* name;
    std::vector<Asset> assets;
    // Checksum answers by address; an address not listed fails to connect.
    std::vector<std::pair<std::string, Result<Canned>>> checksums;
    // Filled by position: Version, AMDURL, ARMURL, AMDMD5, ARMMD5. Swapping two strings in a row
    // of the table still compiles.
    VersionInfo want;
  };
  const Case cases[] = {
      {"typical release",
       {{"morvena_1.2_linux_amd64.zip", "u-amd"},
        {"morvena_1.2_linux_amd64.zip.md5", "u-amd-sum"},
        {"morvena_1.2_linux_arm64.zip", "u-arm"},
        {"morvena_1.2_linux_arm64.zip.md5", "u-arm-sum"}},
       {{"u-amd-sum", Answer(200, kSum + "  morvena_1.2_linux_amd64.zip\n")},
        {"u-arm-sum", Answer(200, kSum2 + "\n")}},
       {"v1", "u-amd", "u-arm", kSum, kSum2}},
      {"capitals count as lower case",
       {{"Morvena_AMD64.ZIP", "u-amd"}, {"MORVENA_ARM64.ZIP.MD5", "u-sum"}},
       {{"u-sum", Answer(200, kSum)}},
       {"v1", "u-amd", "", "", kSum}},
      {"terraform sets nothing",
       {{"terraform-provider_amd64.zip", "u-tf"},
        {"Terraform_arm64.zip.md5", "u-tf-sum"}},
       {{"u-tf-sum", Answer(200, kSum)}},
       {"v1", "", "", "", ""}},
      {"both architectures in one name",
       {{"morvena_amd64_arm64.zip", "u-both"},
        {"morvena_amd64_arm64.md5", "u-both-sum"}},
       {{"u-both-sum", Answer(200, kSum)}},
       {"v1", "u-both", "u-both", kSum, kSum}},
      {"md5 elsewhere in the name is a package",
       {{"morvena_amd64.md5.zip", "u-amd"}},
       {},
       {"v1", "u-amd", "", "", ""}},
      {"general checksum list ignored",
       {{"checksums.md5", "u-all"}, {"README.md", "u-readme"}},
       {{"u-all", Answer(200, kSum + "  morvena_amd64.zip\n")}},
       {"v1", "", "", "", ""}},
      {"later package wins, even empty",
       {{"a_amd64.zip", "u-1"},
        {"b_amd64.zip", "u-2"},
        {"c_arm64.zip", "u-3"},
        {"d_arm64.zip", ""}},
       {},
       {"v1", "u-2", "", "", ""}},
      {"later checksum wins",
       {{"a_amd64.md5", "u-1"}, {"b_amd64.md5", "u-2"}},
       {{"u-1", Answer(200, kSum)}, {"u-2", Answer(200, kSum2)}},
       {"v1", "", "", kSum2, ""}},
      {"later empty checksum wins",
       {{"a_amd64.md5", "u-1"}, {"b_amd64.md5", "u-2"}},
       {{"u-1", Answer(200, kSum)}, {"u-2", Answer(200, " \r\n")}},
       {"v1", "", "", "", ""}},
      {"later unreachable checksum skipped",
       {{"a_amd64.md5", "u-1"}, {"b_amd64.md5", "u-2"}},
       {{"u-1", Answer(200, kSum)}},
       {"v1", "", "", kSum, ""}},
      {"later unreadable checksum skipped",
       {{"a_arm64.md5", "u-1"}, {"b_arm64.md5", "u-2"}},
       {{"u-1", Answer(200, kSum)}, {"u-2", BodyFails(200, "reset")}},
       {"v1", "", "", "", kSum}},
      {"non-200 checksum answers skipped",
       {{"a_amd64.md5", "u-1"},
        {"b_amd64.md5", "u-404"},
        {"c_amd64.md5", "u-403"},
        {"d_amd64.md5", "u-201"}},
       {{"u-1", Answer(200, kSum)},
        {"u-404", Answer(404, "Not Found")},
        {"u-403", BodyFails(403, "not read")},
        {"u-201", Answer(201, kSum2)}},
       {"v1", "", "", kSum, ""}},
      {"checksum body trimmed, first token of first line",
       {{"x_amd64.zip.md5", "u-1"}},
       {{"u-1", Answer(200, "\r\n\t  " + kSum + "  x_amd64.zip\r\nmore\n")}},
       {"v1", "", "", kSum, ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClient client;
    client.ServeListing(Answer(200, Listing(c.assets)));
    // Assets without an entry here stay unserved on purpose. In "later unreachable checksum
    // skipped", u-2 fails to connect, the lookup still succeeds, and kSum from u-1 remains.
    for (const auto& [url, answer] : c.checksums) client.Serve(url, answer);
    Result<std::optional<VersionInfo>> got = GetLatestVersion(client, false);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    ASSERT_TRUE(got->has_value());
    const VersionInfo& info = **got;
    EXPECT_EQ(info.Version, c.want.Version);
    EXPECT_EQ(info.AMDURL, c.want.AMDURL);
    EXPECT_EQ(info.ARMURL, c.want.ARMURL);
    EXPECT_EQ(info.AMDMD5, c.want.AMDMD5);
    EXPECT_EQ(info.ARMMD5, c.want.ARMMD5);

    // Every checksum asset is fetched, one by one in asset order, and
    // nothing else is.
    std::vector<std::pair<std::string, std::size_t>> want_requests = {
        {UpdateURL(), kMaxListingBytes}};
    // Rebuilds the expected requests from the names alone, whatever the asset's architecture.
    // "checksums.md5" and the terraform checksum are therefore expected, while "README.md" is not,
    // as it lacks the final 5.
    for (const Asset& asset : c.assets) {
      std::string lower = asset.name;
      // The names in the table are ASCII, which keeps each plain char within the range
      // std::tolower accepts.
      for (char& ch : lower) ch = static_cast<char>(std::tolower(ch));
      if (lower.ends_with(".md5")) {
        want_requests.emplace_back(asset.url, kMaxChecksumBytes);
      }
    }
    // Compares addresses, byte limits and order together, so a download of a package, a repeated
    // fetch or a swapped pair fails here even when the record is right.
    EXPECT_EQ(client.requests, want_requests);
  }
}

// The whole lookup has 120 seconds, and a checksum request gets the smaller of 30 seconds and what
// is left. A listing that takes 100.5 s leaves 19.5 s for u-1; after its 5 s, u-2 gets 14.5 s. In
// the third case the clock stands at 1 + 0 + 3 * 30 = 91 s after u-4, so u-5 gets 29 s, uses them
// up, and u-6 is never asked for.
TEST(LookupTest, TimeBounds) {
  const std::string kSum = "d41d8cd98f00b204e9800998ecf8427e";
  struct Case {
    const char* name;
    milliseconds listing_takes;
    std::vector<std::pair<std::string, milliseconds>> checksums_take;
    // The budget each request was given, in order; a checksum asset beyond
    // them was skipped unasked.
    std::vector<milliseconds> want_budgets;
    // "later" means that a later checksum replaced the first, kSum that the first stayed, and ""
    // that none was read.
    std::string want_md5;
  };
  // Marks a request that uses up whatever budget it is given. A negative value cannot be mistaken
  // for a real duration, whereas zero is one and is used in the table.
  const milliseconds kAll{-1};
  const Case cases[] = {
      {"time to spare",
       seconds(1),
       {{"u-1", seconds(2)}, {"u-2", seconds(2)}},
       {seconds(120), seconds(30), seconds(30)},
       "later"},
      {"slow listing leaves less to a checksum",
       milliseconds(100'500),
       {{"u-1", seconds(5)}, {"u-2", seconds(5)}},
       {seconds(120), milliseconds(19'500), milliseconds(14'500)},
       "later"},
      {"slow checksums skipped, the earlier one stays",
       seconds(1),
       {{"u-1", seconds(0)},
        {"u-2", kAll},
        {"u-3", kAll},
        {"u-4", kAll},
        {"u-5", kAll},
        {"u-6", kAll}},
       {seconds(120), seconds(30), seconds(30), seconds(30), seconds(30),
        seconds(29)},
       kSum},
      {"listing took all the time",
       seconds(120),
       {{"u-1", seconds(0)}},
       {seconds(120)},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClient client;
    std::vector<Asset> assets;
    for (const auto& [url, takes] : c.checksums_take) {
      // The same name each time, so all of these compete for AMDMD5 and differ only by address.
      assets.push_back({"morvena_amd64.zip.md5", url});
      if (takes == kAll) {
        client.TakesItsBudget(url);
      } else {
        client.Takes(url, takes);
      }
      // A later checksum that were read would replace the first.
      client.Serve(url, Answer(200, url == "u-1" ? kSum : "later"));
    }
    // Built after the loop, because the listing has to name every asset collected there.
    client.ServeListing(Answer(200, Listing(assets)));
    client.Takes(UpdateURL(), c.listing_takes);
    // The third argument is the lookup's clock. It reads the client's own time by reference, so
    // the lookup sees each simulated delay and the test never really waits.
    Result<std::optional<VersionInfo>> got =
        GetLatestVersion(client, false, [&client] { return client.now; });
    ASSERT_TRUE(got.has_value() && got->has_value());
    EXPECT_EQ((*got)->AMDMD5, c.want_md5);
    // The length matters as much as the values: "listing took all the time" expects a single
    // budget, so u-1 must go unasked even though it would take no time.
    EXPECT_EQ(client.budgets, c.want_budgets);
  }
}

// The public JSON conformance suite, each text as the whole listing, in one
// piece and a byte at a time: what it calls invalid ("n_") fails to parse;
// what it calls valid ("y_") parses, and may only fail for holding the
// wrong types. The lookup decodes the listing on its own pass, so this is
// what the release records' own run over the suite does not cover.
TEST(LookupTest, JsonConformanceSuite) {
  const std::string kParse = "failed to parse JSON: ";
  // Guard against a run that visits no texts and would otherwise pass without checking anything.
  int valid = 0, invalid = 0;
  ForEachJsonSuiteText([&](const std::string& name, const std::string& json) {
    valid += name.starts_with("y_");
    invalid += name.starts_with("n_");
    for (std::size_t piece : {0, 1}) {
      SCOPED_TRACE("pieces of " + std::to_string(piece));
      FakeClient client;
      client.ServeListing(Answer(200, json, piece));
      Result<std::optional<VersionInfo>> got = GetLatestVersion(client, true);
      // Empty stands for success, which the "y_" branch accepts. Names with any other prefix match
      // neither branch and need only return.
      const std::string error = got ? "" : got.error().message;
      if (name.starts_with("n_")) {
        EXPECT_TRUE(error.starts_with(kParse)) << error;
      } else if (name.starts_with("y_")) {
        // A valid text such as a bare number is no release list, so a type error is allowed, but a
        // syntax error is not.
        EXPECT_TRUE(error.empty() ||
                    error.starts_with(kParse + "cannot decode "))
            << error;
      }
    }
  });
  // A skip raised inside the helper ends only the helper, and control returns here. Without this
  // return the zero counts below would fail a test that was meant to be skipped.
  if (testing::Test::IsSkipped()) return;
  EXPECT_GT(valid, 0);
  EXPECT_GT(invalid, 0);
}

// Only the first line counts: "\nabc" gives "", because the search does not move on past an empty
// line. In the lookup the body is trimmed beforehand, which is why a checksum file with a leading
// blank line works there.
TEST(ParseMD5FileTest, FirstTokenOfFirstLine) {
  const std::string kSum = "d41d8cd98f00b204e9800998ecf8427e";
  struct Case {
    const char* name;
    std::string content;
    std::string want;
  };
  // Text is read as UTF-8 and split at Unicode white space: C2 85 separates, but a lone 85 byte is
  // an ordinary character. Zero-width space and the byte-order mark do not separate. Many literals
  // are broken before "def" because d, e and f are hex digits and would otherwise be taken into
  // the preceding \x escape.
  const Case cases[] = {
      {"digits only", kSum, kSum},
      {"digits and file name", kSum + "  morvena.zip\n", kSum},
      {"leading spaces", "   " + kSum + "  morvena.zip\n", kSum},
      {"CRLF", kSum + "  morvena.zip\r\nsecond\r\n", kSum},
      {"CR dropped", kSum + "\r", kSum},
      {"CR separates", "ab\rcd ef", "ab"},
      {"tab separated", "ABC\tdef", "ABC"},
      {"second line ignored", "\nabc", ""},
      {"byte-order mark kept", "\xEF\xBB\xBF" + kSum + " x",
       "\xEF\xBB\xBF" + kSum},
      {"empty", "", ""},
      {"white space only", " \t\v\f ", ""},
      {"U+00A0 separates",
       "abc\xC2\xA0"
       "def",
       "abc"},
      {"U+3000 separates",
       "abc\xE3\x80\x80"
       "def",
       "abc"},
      {"U+0085 separates",
       "abc\xC2\x85"
       "def",
       "abc"},
      {"U+1680 separates",
       "abc\xE1\x9A\x80"
       "def",
       "abc"},
      {"U+2000 separates",
       "abc\xE2\x80\x80"
       "def",
       "abc"},
      {"U+200A separates",
       "abc\xE2\x80\x8A"
       "def",
       "abc"},
      {"U+2028 separates",
       "abc\xE2\x80\xA8"
       "def",
       "abc"},
      {"U+2029 separates",
       "abc\xE2\x80\xA9"
       "def",
       "abc"},
      {"U+202F separates",
       "abc\xE2\x80\xAF"
       "def",
       "abc"},
      {"U+205F separates",
       "abc\xE2\x81\x9F"
       "def",
       "abc"},
      {"leading U+3000 skipped",
       "\xE3\x80\x80"
       "abc",
       "abc"},
      {"U+200B does not separate",
       "abc\xE2\x80\x8B"
       "def",
       "abc\xE2\x80\x8B"
       "def"},
      {"U+180E does not separate",
       "abc\xE1\xA0\x8E"
       "def",
       "abc\xE1\xA0\x8E"
       "def"},
      {"U+FEFF does not separate",
       "abc\xEF\xBB\xBF"
       "def",
       "abc\xEF\xBB\xBF"
       "def"},
      {"invalid bytes are characters", "\xFF\xFE\x85 abc", "\xFF\xFE\x85"},
      {"lone NEL byte is not white space",
       "abc\x85"
       "def",
       "abc\x85"
       "def"},
      {"truncated sequences are characters", "\xE2\x80 \xC2", "\xE2\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseMD5File(c.content), c.want);
  }
}

// A first line may hold at most 65535 bytes, counting a CR but not the LF. 65534 letters plus CR
// fit; 65535 letters plus CR do not. Beyond the limit the result is "" even if a short token opens
// the line: "abc " and 65531 more bytes gives "abc", with 65532 it gives nothing. Later lines have
// no such limit.
TEST(ParseMD5FileTest, FirstLineOf64KiBIsNotRead) {
  struct Case {
    const char* name;
    std::string content;
    std::string want;
  };
  const std::string a65535(65535, 'a');
  const std::string a65534(65534, 'a');
  const Case cases[] = {
      {"65535 bytes", a65535, a65535},
      {"65535 bytes and LF", a65535 + "\nnext", a65535},
      {"65535 bytes counting CR", a65534 + "\r\nnext", a65534},
      {"65535 bytes, token first", "abc " + std::string(65531, 'x'), "abc"},
      {"65536 bytes", a65535 + "a", ""},
      {"65536 bytes and LF", a65535 + "a\nabc", ""},
      {"65536 bytes counting CR", a65535 + "\r", ""},
      {"65536 bytes counting CR and LF", a65535 + "\r\nabc", ""},
      {"65536 bytes, token first", "abc " + std::string(65532, 'x'), ""},
      {"long later line", "abc\n" + std::string(70000, 'x'), "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseMD5File(c.content), c.want);
  }
}

// Uses the same idea of white space as the checksum parser, at both ends, and leaves inner spaces
// alone. The byte-order mark is not white space, so it also shields the space that follows it.
TEST(TrimWhiteSpaceTest, BothEnds) {
  struct Case {
    std::string text;
    std::string want;
  };
  // Trimming from the end must recognise whole sequences: E3 80 80 goes, while a final lone 85
  // stays although it is also the last byte of U+0085. A sequence cut short stays too.
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"abc", "abc"},
      {"  a b  ", "a b"},
      {"\xC2\xA0"
       "abc\xE3\x80\x80",
       "abc"},
      {"\xE2\x80\xA8\xE2\x80\xA9 a\xE2\x80\x8A", "a"},
      {"\xEF\xBB\xBF abc ", "\xEF\xBB\xBF abc"},
      {" abc\x85", "abc\x85"},
      {" \xC2 ", "\xC2"},
      {"\xE2\x80", "\xE2\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(TrimWhiteSpace(c.text), c.want);
  }
}

}  // namespace
}  // namespace morvena
