/*
 * Checks three ways of reading release JSON: DecodeReleases, which returns the whole list;
 * ListingReader, which takes the text in pieces and yields only the chosen release; and
 * ReleaseAsset::UnmarshalJSON, which fills one asset. Summary and Choice flatten the first two
 * results into a line of text, so the tables can state what they expect as strings. The reader is
 * given its pieces in order through Add until one fails or the text ends, and Finish is called
 * only if none failed. The same field rules and error messages are expected from both listing
 * paths, and cutting the text differently must not change a result.
 */
#include "update/release.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "json_test_suite.h"
#include "update/listing.h"

namespace morvena {
namespace {

// One line per listing: each release as tag, "*" when a pre-release, then its
// assets as name>url in brackets; releases separated by spaces.
std::string Summary(const std::vector<Release>& releases) {
  // For example, a pre-release v2 with one asset gives "v2*[a.zip>B]". An empty result can only
  // mean an empty list, since each release writes at least its brackets.
  std::string out;
  for (const Release& release : releases) {
    // Works even after a release without a tag, because that one has already left "[]" in the
    // output.
    if (!out.empty()) out += ' ';
    out += release.TagName;
    if (release.PreRelease) out += '*';
    out += '[';
    for (std::size_t i = 0; i < release.Assets.size(); ++i) {
      if (i > 0) out += ',';
      out += release.Assets[i].Name + ">" + release.Assets[i].DownloadURL;
    }
    out += ']';
  }
  return out;
}

// Sets the rules for keys and nulls. Keys match whatever their case, and the long s U+017F folds
// with s. When a key repeats, the later value wins; a later null leaves a tag, pre-release mark or
// asset name as it was, but empties the asset list. A later list replaces the earlier one and is
// not appended.
TEST(ReleaseDecodeTest, AcceptedListings) {
  struct Case {
    const char* name;
    std::string json;
    // A std::string rather than a C string, because the last case expects a NUL inside the tag and
    // a C string would end there.
    std::string want;
  };
  // Ignored keys are given values of the wrong type on purpose, such as the number under tag_name
  // followed by a Kelvin sign: if such a key were matched, decoding would fail rather than pass
  // unnoticed. The same holds for tag_name and assets nested inside "author".
  const Case cases[] = {
      {"empty array", "[]", ""},
      {"null is an empty list", "null", ""},
      {"white space around", " \t\r\n[ ]\n", ""},
      {"trailing line feed", "[{\"tag_name\":\"v1\"}]\n", "v1[]"},
      {"all fields",
       R"([{"tag_name":"v2","prerelease":true,"assets":[)"
       R"({"name":"a.zip","browser_download_url":"B","download_url":"D"}]}])",
       "v2*[a.zip>B]"},
      {"listing order kept",
       R"([{"tag_name":"v1"},{"tag_name":"v3"},{"tag_name":"v2"}])",
       "v1[] v3[] v2[]"},
      {"empty browser url falls back",
       R"([{"assets":[{"name":"a","browser_download_url":"","download_url":"D"}]}])",
       "[a>D]"},
      {"null browser url falls back",
       R"([{"assets":[{"name":"a","browser_download_url":null,"download_url":"D"}]}])",
       "[a>D]"},
      {"browser url wins over any download url",
       R"([{"assets":[{"download_url":"D","browser_download_url":"B"}]}])",
       "[>B]"},
      {"neither url", R"([{"assets":[{"name":"a"}]}])", "[a>]"},
      {"null prerelease", R"([{"tag_name":"v","prerelease":null}])", "v[]"},
      {"false prerelease", R"([{"prerelease":false}])", "[]"},
      {"null assets", R"([{"tag_name":"v","assets":null}])", "v[]"},
      {"null release element", R"([null,{"tag_name":"v"}])", "[] v[]"},
      {"null asset element", R"([{"assets":[null,{"name":"a"}]}])", "[>,a>]"},
      {"empty objects", "[{},{\"assets\":[{}]}]", "[] [>]"},
      {"case variants",
       R"([{"TAG_NAME":"v","PreRelease":true,"Assets":[)"
       R"({"NAME":"a","Browser_Download_URL":"B"}]}])",
       "v*[a>B]"},
      {"long s folds with s",
       "[{\"a\xC5\xBF\\u017Fets\":[{\"brow\xC5\xBF"
       "er_download_url\":\"B\"}]}]",
       "[>B]"},
      {"Kelvin sign and other letters match nothing",
       "[{\"tag_name\\u212A\":1,\"tag_n\xC4\x81me\":1,\"tag_name\":\"v\"}]",
       "v[]"},
      {"escaped key", R"([{"tag\u005Fname":"v"}])", "v[]"},
      {"later duplicate wins", R"([{"tag_name":"a","tag_name":"b"}])", "b[]"},
      {"later case variant wins", R"([{"tag_name":"a","Tag_Name":"b"}])",
       "b[]"},
      {"later null keeps tag", R"([{"tag_name":"a","tag_name":null}])", "a[]"},
      {"later null keeps prerelease",
       R"([{"prerelease":true,"PRERELEASE":null}])", "*[]"},
      {"later null clears assets",
       R"([{"assets":[{"name":"a"}],"assets":null}])", "[]"},
      {"later assets replace",
       R"([{"assets":[{"name":"a"},{"name":"b"}],"ASSETS":[{"name":"c"}]}])",
       "[c>]"},
      {"later asset field wins",
       R"([{"assets":[{"name":"a","Name":"b","name":null}]}])", "[b>]"},
      {"ignored keys of any type and depth",
       R"([{"id":1.5e300,"author":{"tag_name":5,"assets":"x","a":[[{}],)"
       R"({"b":[null,true,-0]}]},"name":7,"tag_name":"v","url":[[]],)"
       R"("assets":[{"uploader":{"name":3,"x":[{"name":4}]},"size":9,)"
       R"("name":"a","label":null}]}])",
       "v[a>]"},
      {"values kept as decoded", R"([{"tag_name":"v\u00e9\n\u0000x"}])",
       std::string("v\xC3\xA9\n") + '\0' + "x[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::vector<Release>> got = DecodeReleases(c.json);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(Summary(*got), c.want);
  }
}

// A skipped value may be nested without limit as far as the decoder is concerned. At 100000
// levels, one call frame per level could exhaust the stack.
TEST(ReleaseDecodeTest, DeeplyNestedIgnoredValue) {
  const int depth = 100000;
  // The tag follows the nested value, so finding it shows that skipping stopped at the matching
  // bracket.
  std::string json = R"([{"x":)" + std::string(depth, '[') +
                     std::string(depth, ']') + R"(,"tag_name":"v"}])";
  Result<std::vector<Release>> got = DecodeReleases(json);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(Summary(*got), "v[]");

  // The same depth never closed must be reported as input that ended early, not as nesting that is
  // too deep.
  json = R"([{"x":)" + std::string(depth, '[');
  got = DecodeReleases(json);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "unexpected end of JSON input");
}

// Two families of errors: a syntax error names a byte offset counted from 0, and a type error
// names the JSON type and its target. In "[null,]" the bracket at offset 6 is at fault. The field
// is named in its lower-case form even when the listing spells it TAG_name, and the first error in
// the text wins: "[}" followed by NUL reports the brace.
TEST(ReleaseDecodeTest, RejectedListings) {
  struct Case {
    // Texts with a NUL are built with an explicit length, since the plain literal would be cut at
    // that byte.
    std::string json;
    const char* want;
  };
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {" \n", "unexpected end of JSON input"},
      {"[", "unexpected end of JSON input"},
      {R"([{"tag_name":"v)", "unexpected end of JSON input"},
      {"\xEF\xBB\xBF[]",
       "syntax error at byte 0: byte-order mark is not allowed"},
      {"[]x", "syntax error at byte 2: unexpected character"},
      {"[] []", "syntax error at byte 3: unexpected '['"},
      {"[null,]", "syntax error at byte 6: unexpected ']'"},
      {"[]\f", "syntax error at byte 2: unexpected character"},
      {std::string("[]\0", 3), "syntax error at byte 2: invalid NUL byte"},
      {std::string("[\0]", 3), "syntax error at byte 1: invalid NUL byte"},
      {std::string("[null\0]", 6), "syntax error at byte 5: invalid NUL byte"},
      {std::string("[\"v\0\"]", 5), "syntax error at byte 3: invalid NUL byte"},
      {std::string("[nul\0]", 6), "syntax error at byte 4: invalid NUL byte"},
      {std::string("[}\0]", 4), "syntax error at byte 1: unexpected '}'"},
      {"{}", "cannot decode object into release list"},
      {R"("v1")", "cannot decode string into release list"},
      {"true", "cannot decode bool into release list"},
      {"[1]", "cannot decode number into release"},
      {"[[]]", "cannot decode array into release"},
      {R"([{"tag_name":"v1"},"v2"])", "cannot decode string into release"},
      {R"([{"tag_name":1}])",
       "cannot decode number into release field tag_name"},
      {R"([{"TAG_name":true}])",
       "cannot decode bool into release field tag_name"},
      {R"([{"tag_name":"a","tag_name":{}}])",
       "cannot decode object into release field tag_name"},
      {R"([{"prerelease":"true"}])",
       "cannot decode string into release field prerelease"},
      {R"([{"prerelease":0}])",
       "cannot decode number into release field prerelease"},
      {R"([{"assets":{}}])", "cannot decode object into release field assets"},
      {R"([{"assets":"a.zip"}])",
       "cannot decode string into release field assets"},
      {R"([{"assets":["a.zip"]}])", "cannot decode string into asset"},
      {R"([{"assets":[{"name":"a"},7]}])", "cannot decode number into asset"},
      {R"([{"assets":[[]]}])", "cannot decode array into asset"},
      {R"([{"assets":[false]}])", "cannot decode bool into asset"},
      {R"([{"assets":[{"name":1}]}])",
       "cannot decode number into asset field name"},
      {R"([{"assets":[{"Download_URL":["u"]}]}])",
       "cannot decode array into asset field download_url"},
      {R"([{"assets":[{"browser_download_url":false}]}])",
       "cannot decode bool into asset field browser_download_url"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Result<std::vector<Release>> got = DecodeReleases(c.json);
    // The message is evaluated only when the check fails, which is exactly when got holds a list
    // that Summary may read.
    ASSERT_FALSE(got.has_value()) << Summary(*got);
    EXPECT_EQ(got.error().message, c.want);
  }
}

// The lookup's choice as one line: the chosen release's tag, then in
// brackets the addresses of its checksum assets, each followed by "+amd" or
// "+arm" for the architecture it serves, and its amd64 and arm64 package
// addresses after "amd:" and "arm:" when set; "none" when no release
// qualified, or the error. The listing is fed in pieces of `chunk` bytes.
std::string Choice(std::string_view json, bool include_beta,
                   std::size_t chunk) {
  ListingReader reader(include_beta, std::size_t{32} << 20);
  // Starts out as success, so an empty text skips the loop and goes straight to Finish, which has
  // to report the early end.
  Result<void> read;
  // Stops at the first piece that is refused. The last piece may be shorter: 10 bytes in chunks of
  // 7 are fed as 7 and 3. A chunk of 0 would never advance.
  for (std::size_t at = 0; at < json.size() && read; at += chunk) {
    read = reader.Add(json.substr(at, chunk));
  }
  // Finish is not called after a failed Add; that error is carried over instead, so callers see
  // one kind of failure wherever it arose.
  Result<std::optional<ChosenRelease>> chosen =
      read ? reader.Finish() : std::unexpected(read.error());
  if (!chosen) return "error: " + chosen.error().message;
  if (!*chosen) return "none";
  const ChosenRelease& release = **chosen;
  std::string out = release.TagName + "[";
  for (std::size_t i = 0; i < release.ChecksumCount(); ++i) {
    const ChecksumAsset asset = release.Checksum(i);
    if (i > 0) out += ',';
    // Both marks can appear, as in "s+amd+arm", when a name holds both architectures; neither
    // appears for a general checksum file.
    out += std::string(asset.DownloadURL) + (asset.amd ? "+amd" : "") +
           (asset.arm ? "+arm" : "");
  }
  out += ']';
  // An empty address leaves no trace in the line, so a package overwritten by a later one without
  // an address looks the same as none at all.
  if (!release.AMDURL.empty()) out += " amd:" + release.AMDURL;
  if (!release.ARMURL.empty()) out += " arm:" + release.ARMURL;
  return out;
}

// Every asset below is a checksum asset, so the list kept shows which
// release's list was taken.
TEST(ChooseReleaseTest, FirstQualifyingWithItsLastAssetList) {
  struct Case {
    const char* name;
    std::string json;
    const char* want;       // without the beta marker
    const char* want_beta;  // with it
  };
  // The reader can decide on a release only at its closing brace: in "mark after the assets" the
  // pre-release key comes last, so A must be held until then and dropped when betas are not
  // wanted. Choosing does not end the reading. Bad values, missing brackets and stray text after
  // the chosen release still turn the result into an error.
  const Case cases[] = {
      {"empty", "[]", "none", "none"},
      {"null", "null", "none", "none"},
      {"only pre-releases", R"([{"tag_name":"a","prerelease":true}])", "none",
       "a[]"},
      {"mark after the assets",
       R"([{"assets":[{"name":"a.md5","download_url":"A"}],"tag_name":"rc",)"
       R"("prerelease":true},)"
       R"({"assets":[{"name":"b.md5","download_url":"D"}],"tag_name":"v"}])",
       "v[D]", "rc[A]"},
      {"mark unset again by a later key",
       R"([{"prerelease":true,"PreRelease":false,"tag_name":"v"}])", "v[]",
       "v[]"},
      {"null element qualifies",
       R"([{"prerelease":true,"assets":[{"name":"x.md5","download_url":"X"}]},)"
       R"(null,{"tag_name":"v"}])",
       "[]", "[X]"},
      {"later list replaces",
       R"([{"assets":[{"name":"a.md5","download_url":"A"},)"
       R"({"name":"b.md5","download_url":"B"}],)"
       R"("Assets":[{"name":"c.md5","download_url":"C"}]}])",
       "[C]", "[C]"},
      {"later null clears",
       R"([{"assets":[{"name":"a.md5","download_url":"A"}],"assets":null}])",
       "[]", "[]"},
      {"null then a list",
       R"([{"assets":null,"assets":[{"name":"a.md5","download_url":"A"}]}])",
       "[A]", "[A]"},
      {"nested assets key ignored",
       R"([{"x":{"assets":[{"name":"n.md5","download_url":"N"}]},)"
       R"("assets":[{"name":"a.md5","download_url":"A"}],)"
       R"("y":[{"assets":[{"name":"m.md5","download_url":"M"}]}]}])",
       "[A]", "[A]"},
      {"later releases' assets untouched",
       R"([{"tag_name":"v","assets":[{"name":"a.md5","download_url":"A"}]},)"
       R"({"tag_name":"w","assets":[{"name":"b.md5","download_url":"B"}],)"
       R"("assets":[{"name":"c.md5","download_url":"C"}]}])",
       "v[A]", "v[A]"},
      {"bad value after the chosen release",
       R"([{"tag_name":"v","assets":[{"name":"a"}]},{"tag_name":1}])",
       "error: cannot decode number into release field tag_name",
       "error: cannot decode number into release field tag_name"},
      {"bad asset after the chosen release",
       R"([{"tag_name":"v"},{"assets":[{"name":"a"},7]}])",
       "error: cannot decode number into asset",
       "error: cannot decode number into asset"},
      {"text after the listing", R"([{"tag_name":"v"}] x)",
       "error: syntax error at byte 19: unexpected character",
       "error: syntax error at byte 19: unexpected character"},
      {"cut short", R"([{"tag_name":"v"},)",
       "error: unexpected end of JSON input",
       "error: unexpected end of JSON input"},
      {"cut after a release", R"([{"tag_name":"v"})",
       "error: unexpected end of JSON input",
       "error: unexpected end of JSON input"},
      {"no element after a comma", "[{},null ,\n]",
       "error: syntax error at byte 11: unexpected ']'",
       "error: syntax error at byte 11: unexpected ']'"},
      {"literal right after a release", "[{}null]",
       "error: syntax error at byte 6: unexpected 'null'",
       "error: syntax error at byte 6: unexpected 'null'"},
      {"text after the list", "[{},{}] []",
       "error: syntax error at byte 8: unexpected '['",
       "error: syntax error at byte 8: unexpected '['"},
      {"NUL after a release", std::string("[{},{}\0]", 8),
       "error: syntax error at byte 6: invalid NUL byte",
       "error: syntax error at byte 6: invalid NUL byte"},
  };
  // Whole, and cut anywhere: the same either way.
  for (std::size_t chunk :
       {std::size_t{1} << 20, std::size_t{1}, std::size_t{2}, std::size_t{7}}) {
    // Offsets in the messages count from the start of the listing, not of the piece, so one
    // expected text serves all four sizes. The largest exceeds every text here and feeds it whole;
    // size 1 cuts inside every key, literal and escape.
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", chunk " + std::to_string(chunk));
      // Each text is read twice by separate readers, as the beta choice is fixed when a reader is
      // built.
      EXPECT_EQ(Choice(c.json, false, chunk), c.want);
      EXPECT_EQ(Choice(c.json, true, chunk), c.want_beta);
    }
  }
}

// Of each asset the name tests decide what is kept: its address as a
// package of either architecture (the last one wins) or as a checksum
// asset, in order, or nothing. The tests see the decoded name, escapes and
// letter case aside, wherever it is cut.
TEST(ChooseReleaseTest, AssetsKeptByTheirNames) {
  struct Case {
    const char* name;
    std::string assets;  // the elements of "assets"
    const char* want;
  };
  // Only a name ending in ".md5" makes a checksum asset, so plain "md5" is dropped, while
  // "sums.md5" is kept without an architecture. "terrafor_amd64.md" is one letter short of the
  // excluded word and counts as an amd64 package. Since a later name key can turn x.md5 into
  // x_amd64.zip, an asset can be sorted only once its object is complete. In the long name,
  // "amd64" starts at the last of 5001 letters a, so a match must be able to begin anywhere in
  // that run.
  const Case cases[] = {
      {"packages and checksums",
       R"({"name":"m_amd64.zip","browser_download_url":"u1"},)"
       R"({"name":"m_amd64.zip.md5","browser_download_url":"u2"},)"
       R"({"name":"m_arm64.zip","download_url":"u3"},)"
       R"({"name":"m_arm64.zip.md5","download_url":"u4"},)"
       R"({"name":"readme.txt","download_url":"u5"},)"
       R"({"name":"sums.md5","download_url":"u6"})",
       "v[u2+amd,u4+arm,u6] amd:u1 arm:u3"},
      {"fields in any order, the browser address first unless empty",
       R"({"browser_download_url":"","download_url":"d","NAME":"A.MD5"},)"
       R"({"download_url":"d2","browser_download_url":"b2","name":"b.md5"},)"
       R"({"browser_download_url":null,"download_url":"d3","name":"c.md5"})",
       "v[d,b2,d3]"},
      {"later field of the same name wins",
       R"({"name":"x.md5","download_url":"d","name":"x_amd64.zip",)"
       R"("download_url":"e","name":null})",
       "v[] amd:e"},
      {"later package wins, even empty",
       R"({"name":"a_amd64","download_url":"u1"},{"name":"b_amd64"},)"
       R"({"name":"c_arm64","download_url":"u3"})",
       "v[] arm:u3"},
      {"both architectures in one name",
       R"({"name":"m_amd64_arm64.zip","download_url":"u"},)"
       R"({"name":"m_Arm64_AMD64.md5","download_url":"s"})",
       "v[s+amd+arm] amd:u arm:u"},
      {"terraform anywhere sets no architecture",
       R"({"name":"Terraform_amd64.zip","download_url":"u"},)"
       R"({"name":"arm64-terraform.md5","download_url":"s"})",
       "v[s]"},
      {"names spelt in escapes",
       R"({"name":"\u0061md64.\u006D\u0064\u0035","download_url":"s"},)"
       R"({"name":"\u0074erraforM","download_url":"t"},)"
       R"({"name":"x_\u0041RM64","download_url":"u"})",
       "v[s+amd] arm:u"},
      {"words across a long name",
       R"({"name":")" + std::string(5000, 'a') + R"(md64)" +
           std::string(5000, 'x') + R"(.md5","download_url":"s"})",
       "v[s+amd]"},
      {"nearly the words",
       R"({"name":"amd6.md","download_url":"u"},)"
       R"({"name":"terrafor_amd64.md","download_url":"v"},)"
       R"({"name":"md5","download_url":"w"})",
       "v[] amd:v"},
      {"null assets", "null,{}", "v[]"},
  };
  for (std::size_t chunk :
       {std::size_t{1} << 20, std::size_t{1}, std::size_t{3}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", chunk " + std::to_string(chunk));
      // Wraps the elements in a single release tagged "v", which is why each expected line begins
      // with "v[".
      const std::string json =
          R"([{"tag_name":"v","assets":[)" + c.assets + "]}]";
      EXPECT_EQ(Choice(json, false, chunk), c.want);
    }
  }
}

// What the lookup keeps, from far into a long listing, is kept whole
// however the listing is cut.
TEST(ChooseReleaseTest, LongValuesKeptWhole) {
  // At 16 KiB a piece, the tag alone spans at least seven pieces and the address more than
  // eighteen, so both must be gathered across many calls to Add.
  const std::string tag(100'000, 'v');
  const std::string url(300'000, 'u');
  // A pre-release with 3 MiB of blanks comes first and is passed over, then 1 MiB of padding
  // stands before the tag. The wanted values therefore begin more than 4 MiB into the text.
  const std::string json =
      "[{\"prerelease\":true,\"x\":\"" + std::string(3 << 20, ' ') +
      "\"},{\"pad\":\"" + std::string(1 << 20, 'p') + "\",\"tag_name\":\"" +
      tag + "\",\"assets\":[{\"name\":\"a\\u00e9" + std::string(300'000, 'n') +
      "_amd64.md5\",\"download_url\":\"\\u00e9" + url + "\"}]}]";
  const std::string want = tag + "[\xC3\xA9" + url + "+amd]";
  for (std::size_t chunk :
       {std::size_t{1} << 30, std::size_t{16} << 10, std::size_t{4093}}) {
    SCOPED_TRACE(chunk);
    const std::string got = Choice(json, false, chunk);
    // The start and the length are compared first, which gives a short, readable failure. The full
    // comparison goes through EXPECT_TRUE, so a mismatch does not print two strings of about
    // 400,000 bytes.
    EXPECT_EQ(got.substr(0, 100), want.substr(0, 100));
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
  }
}

// A release may say "tag_name" or "assets" any number of times: each says
// again what the release holds, so none of them adds to what is kept.
TEST(ChooseReleaseTest, RepeatedKeysReplace) {
  // The leading pre-release is passed over, so all the repeated keys belong to the second release,
  // the one that is chosen.
  std::string json = R"([{"prerelease":true},{)";
  // Each round gives the same release a new tag, one amd64 package and one checksum asset. If
  // lists were appended, the result would show a thousand checksum addresses instead of one.
  for (int i = 0; i < 1000; ++i) {
    json += R"("tag_name":"t)" + std::to_string(i) +
            R"(","assets":[{"name":"a_amd64","download_url":"p)" +
            std::to_string(i) + R"("},{"name":"s.md5","download_url":"s)" +
            std::to_string(i) + R"("}],)";
  }
  // Each round ends in a comma, so one more pair is needed before the brace. A null tag fills that
  // place without disturbing "t999".
  json += R"("tag_name":null}])";
  // The text is well under 1 MiB, so this feeds it in one piece; the next line cuts it every 5
  // bytes, through keys and values alike.
  EXPECT_EQ(Choice(json, false, 1 << 20), "t999[s999] amd:p999");
  EXPECT_EQ(Choice(json, false, 5), "t999[s999] amd:p999");
}

// Malformed text found in the usual conformance suites; each must fail.
TEST(ReleaseDecodeTest, MalformedTextFails) {
  // Several of these would be refused for their type even if the syntax were let through: the
  // number in "[012]" is no release either. The test therefore shows that the text fails, not for
  // which reason. The exact messages are checked in RejectedListings.
  const std::string cases[] = {
      "[\"\",]",
      "[,1]",
      "['single quote']",
      "[012]",
      "[-]",
      "[.5]",
      "[1 true]",
      "[\"\t\"]",
      "[\"\\x\"]",
      "[\"a\"],",
      "[]]",
      "[{\"a\":1,}]",
      "[{\"a\" 1}]",
      "[{'a':1}]",
      "[{\"a\":1}/**/]",
      "[True]",
      "[\"a\"]#",
      "\xEF\xBB",
      "\xEF\xBB\xBF",
      "[\xE2\x81\xA0]",
      "\v[]",
      "[\"\\uD800\\u\"]",
  };
  for (const std::string& json : cases) {
    SCOPED_TRACE(json);
    EXPECT_FALSE(DecodeReleases(json).has_value());
  }
}

// The asset is replaced as a whole, not merged: it starts out as "old" and "old-url", and both
// null and {} must leave it empty. This differs from a null for a single field inside an asset,
// which keeps the value read before it. As in a listing, an empty browser address falls back to
// download_url.
TEST(ReleaseAssetTest, UnmarshalJSON) {
  struct Case {
    const char* json;
    const char* want_name;
    const char* want_url;
  };
  const Case cases[] = {
      {R"({"name":"a.zip","browser_download_url":"B","download_url":"D"})",
       "a.zip", "B"},
      {R"( {"NAME":"a.zip","download_url":"D"} )", "a.zip", "D"},
      {R"({"browser_download_url":"","download_url":"D","size":[1,{}]})", "",
       "D"},
      {"null", "", ""},
      {"{}", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    ReleaseAsset asset{"old", "old-url"};
    Result<void> got = asset.UnmarshalJSON(c.json);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(asset.Name, c.want_name);
    EXPECT_EQ(asset.DownloadURL, c.want_url);
  }
}

// All or nothing: a failed call must not leave a half-filled asset behind. Two cases hold a good
// name, "new", before the error, one with a wrong type in the next field and one with a stray x at
// byte 15 after the closing brace. Writing fields straight into the asset while parsing would fail
// both.
TEST(ReleaseAssetTest, FailureLeavesAssetAsItWas) {
  struct Case {
    const char* json;
    const char* want;
  };
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {R"("a.zip")", "cannot decode string into asset"},
      {"1", "cannot decode number into asset"},
      {"[]", "cannot decode array into asset"},
      {R"({"name":"new","download_url":1})",
       "cannot decode number into asset field download_url"},
      {R"({"name":"new"} x)", "syntax error at byte 15: unexpected character"},
      {"\xEF\xBB\xBF{}",
       "syntax error at byte 0: byte-order mark is not allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // Values that occur in none of the texts, so any change to the asset shows.
    ReleaseAsset asset{"old", "old-url"};
    Result<void> got = asset.UnmarshalJSON(c.json);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, c.want);
    EXPECT_EQ(asset.Name, "old");
    EXPECT_EQ(asset.DownloadURL, "old-url");
  }
}

// The public JSON conformance suite: a document it calls invalid ("n_") must
// fail to decode, and a valid one ("y_") may only fail for holding the wrong
// types, never for its syntax. The rest ("i_") must merely not crash.
TEST(ReleaseDecodeTest, JsonConformanceSuite) {
  // Counted so that a suite that delivers no texts of either kind fails instead of passing
  // unexamined.
  int valid = 0, invalid = 0;
  ForEachJsonSuiteText([&](const std::string& name, const std::string& json) {
    Result<std::vector<Release>> got = DecodeReleases(json);
    if (name.starts_with("n_")) {
      // Here any error will do for an invalid text. A wrong type may come to light before the
      // broken syntax does, and this test does not tell the two apart.
      ++invalid;
      EXPECT_FALSE(got.has_value()) << Summary(*got);
    } else if (name.starts_with("y_")) {
      ++valid;
      // Success needs no further check; few valid texts are release lists, so a type error is the
      // other permitted outcome.
      if (!got) {
        EXPECT_TRUE(got.error().message.starts_with("cannot decode "))
            << got.error().message;
      }
    }
  });
  // The helper may mark the test as skipped and still return here, in which case both counts may
  // be zero and must not be checked.
  if (testing::Test::IsSkipped()) return;
  EXPECT_GT(valid, 0);
  EXPECT_GT(invalid, 0);
}

}  // namespace
}  // namespace morvena
