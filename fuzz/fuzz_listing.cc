// Feeds arbitrary bytes to the release listing decoder and to the decoder of
// one asset. Besides surviving, a failed asset decode must leave the asset
// exactly as it was, and the lookup's choice (LocateRelease, then
// ReadChosenRelease) must agree with the whole decoded list: the same error,
// or the same first qualifying release with the same assets in the same
// order, whether the parse runs whole or resumes after every release.
// The listing's own lexer must hand the parser what nlohmann's stock lexer
// does: the same events, values and error texts (less the bytes they echo),
// with any string not kept cut to its first kKeptStringBytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "update/listing_lexer.h"
#include "update/release.h"

namespace {

using morvena::ListingJson;

// What a parser hands its SAX handler, one text per event. Which strings
// are kept varies with the event count, the same for either lexer.
class Recorder {
 public:
  explicit Recorder(morvena::ListingLexerControl* control) : control_(control) {
    Next();
  }

  bool null() { return Add("null"); }
  bool boolean(bool value) { return Add(value ? "true" : "false"); }
  bool number_integer(ListingJson::number_integer_t value) {
    return Add("int " + std::to_string(value));
  }
  bool number_unsigned(ListingJson::number_unsigned_t value) {
    return Add("unsigned " + std::to_string(value));
  }
  bool number_float(ListingJson::number_float_t value, const std::string&) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return Add("float " + std::to_string(bits));
  }
  bool string(std::string& value) { return Add("string " + Kept(value)); }
  bool binary(ListingJson::binary_t&) { return Add("binary"); }
  bool start_object(std::size_t) { return Add("{"); }
  bool key(std::string& value) { return Add("key " + Kept(value)); }
  bool end_object() { return Add("}"); }
  bool start_array(std::size_t) { return Add("["); }
  bool end_array() { return Add("]"); }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) {
    // The echoed bytes ("last read", a number's text) are cut short by the
    // listing's lexer; nothing after them is read either.
    std::string what = ex.what();
    what = what.substr(0, what.find("; last read"));
    if (ex.id == 406) what.clear();
    return Add("error " + std::to_string(position) + " " +
               std::to_string(ex.id) + " " + what);
  }

  std::vector<std::string> events_;

 private:
  bool Add(std::string event) {
    events_.push_back(std::move(event));
    Next();
    return true;
  }
  void Next() {
    keep_ = events_.size() % 3 != 1;
    if (control_ != nullptr) control_->keep_next_string = keep_;
  }
  std::string Kept(const std::string& value) const {
    return keep_ ? value : value.substr(0, morvena::kKeptStringBytes);
  }

  morvena::ListingLexerControl* control_;
  bool keep_ = true;
};

void CheckLexer(std::string_view json) {
  Recorder stock(nullptr);
  bool stock_parsed = ListingJson::sax_parse(std::string(json), &stock);
  morvena::ListingLexerControl control;
  Recorder ours(&control);
  const char* at = nullptr;
  bool ours_parsed =
      nlohmann::detail::parser<ListingJson, morvena::ListingInput>(
          morvena::ListingInput({}, json, &at, &control))
          .sax_parse(&ours, /*strict=*/true);
  FUZZ_CHECK(ours_parsed == stock_parsed);
  FUZZ_CHECK(ours.events_ == stock.events_);
}

bool SameAsset(const morvena::ReleaseAsset& a, const morvena::ReleaseAsset& b) {
  return a.Name == b.Name && a.DownloadURL == b.DownloadURL;
}

void CheckChoice(std::string_view json,
                 const morvena::Result<std::vector<morvena::Release>>& all,
                 bool includeBeta, std::size_t slice) {
  // As the lookup reads it: the last pass over a copy gives its pages back.
  morvena::Result<std::optional<morvena::ChosenRelease>> chosen =
      morvena::LocateRelease(json, includeBeta, slice);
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
  std::string listing(json);
  std::size_t visited = 0;
  morvena::ReadChosenRelease(
      listing, **chosen,
      [&](const morvena::ReleaseAsset& asset) {
        FUZZ_CHECK(visited < want->Assets.size());
        FUZZ_CHECK(SameAsset(asset, want->Assets[visited]));
        ++visited;
      },
      slice);
  FUZZ_CHECK(visited == want->Assets.size());
  FUZZ_CHECK((*chosen)->TagName == want->TagName);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view json(reinterpret_cast<const char*>(data), size);
  CheckLexer(json);

  morvena::Result<std::vector<morvena::Release>> releases =
      morvena::DecodeReleases(json);
  if (!releases) FUZZ_CHECK(!releases.error().message.empty());
  CheckChoice(json, releases, false, 1);
  CheckChoice(json, releases, true, 1);
  CheckChoice(json, releases, false, morvena::kWholeText);

  morvena::ReleaseAsset asset{"earlier name", "earlier url"};
  morvena::Result<void> decoded = asset.UnmarshalJSON(json);
  if (!decoded) {
    FUZZ_CHECK(!decoded.error().message.empty());
    FUZZ_CHECK(asset.Name == "earlier name");
    FUZZ_CHECK(asset.DownloadURL == "earlier url");
  }
  return 0;
}
