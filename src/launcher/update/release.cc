#include "update/release.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "update/listing_lexer.h"

namespace morvena {
namespace {

using Json = ListingJson;

// The parser's callbacks, reduced to what the decoders below look at. Number
// values are never read, so they travel without their value.
enum class Token {
  kNull,
  kBool,
  kNumber,
  kString,
  kBeginObject,
  kKey,
  kEndObject,
  kBeginArray,
  kEndArray,
};

struct Event {
  Token token;
  bool boolean = false;         // kBool
  std::string* text = nullptr;  // kString, kKey
};

// The JSON type that begins with `token`, for type errors.
const char* TypeName(Token token) {
  switch (token) {
    case Token::kNull:
      return "null";
    case Token::kBool:
      return "bool";
    case Token::kNumber:
      return "number";
    case Token::kString:
      return "string";
    case Token::kBeginObject:
      return "object";
    case Token::kBeginArray:
      return "array";
    default:
      return "value";
  }
}

std::unexpected<Error> TypeError(Token got, std::string_view into) {
  return Fail(std::string("cannot decode ") + TypeName(got) + " into " +
              std::string(into));
}

// Whether a key names `field` (lower-case ASCII) under Unicode simple case
// folding. Besides ASCII letters, only U+017F (long s) and U+212A (Kelvin
// sign) fold to an ASCII letter, so any other non-ASCII byte cannot match.
bool KeyMatches(std::string_view key, std::string_view field) {
  std::size_t i = 0;
  for (char want : field) {
    if (i >= key.size()) return false;
    char got;
    unsigned char c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      got = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a')
                                   : static_cast<char>(c);
      i += 1;
    } else if (key.substr(i, 2) == "\xC5\xBF") {
      got = 's';
      i += 2;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {
      got = 'k';
      i += 3;
    } else {
      return false;
    }
    if (got != want) return false;
  }
  return i == key.size();
}

// Steps over one value of any depth; true once it is complete. A scalar
// completes at once, a container when its nesting count returns to zero.
bool SkipStep(Token token, int& depth) {
  if (token == Token::kBeginObject || token == Token::kBeginArray) ++depth;
  if (token == Token::kEndObject || token == Token::kEndArray) --depth;
  return depth == 0;
}

// Receives the events of one JSON value; Feed gives true once the value is
// complete, or an error that ends the whole decode.
class ValueDecoder {
 public:
  virtual ~ValueDecoder() = default;
  [[nodiscard]] virtual Result<bool> Feed(const Event& event) = 0;
  // Whether the decoder has all it wants before the value ends; the rest of
  // the text is then neither read nor checked.
  virtual bool Stopped() const { return false; }
  // Whether the value read so far is an array that has just had an element
  // completed and goes on, where a parse may pause and resume (Decode).
  virtual bool BetweenElements() const { return false; }
  // Such a boundary lies at `offset` of the text.
  virtual void MarkBoundary(std::size_t /*offset*/) {}
  // Whether the next string, should one come, is kept; any other is only
  // checked, and its first kKeptStringBytes passed on (enough for a key).
  virtual bool KeepsNextString() const { return false; }
};

// One element of "assets". The listing decoder and ReleaseAsset::UnmarshalJSON
// both go through it, so an element means the same wherever it is decoded.
class AssetDecoder : public ValueDecoder {
 public:
  Result<bool> Feed(const Event& event) override {
    switch (state_) {
      case State::kStart:
        if (event.token == Token::kNull) return true;
        if (event.token != Token::kBeginObject) {
          return TypeError(event.token, "asset");
        }
        state_ = State::kKey;
        return false;
      case State::kKey:
        if (event.token == Token::kEndObject) return true;
        SelectField(*event.text);
        state_ = State::kValue;
        return false;
      case State::kValue:
        if (field_ == nullptr) {
          depth_ = 0;
          state_ = SkipStep(event.token, depth_) ? State::kKey : State::kSkip;
          return false;
        }
        if (event.token == Token::kString) {
          *field_ = std::move(*event.text);
        } else if (event.token != Token::kNull) {
          return TypeError(event.token,
                           std::string("asset field ") + field_name_);
        }
        state_ = State::kKey;
        return false;
      case State::kSkip:
        if (SkipStep(event.token, depth_)) state_ = State::kKey;
        return false;
    }
    return false;
  }

  bool KeepsNextString() const override {
    return state_ == State::kValue && field_ != nullptr;
  }

  // The decoded asset: the browser address, or the plain one when that is
  // empty.
  ReleaseAsset Asset() && {
    ReleaseAsset asset;
    asset.Name = std::move(name_);
    asset.DownloadURL = browser_download_url_.empty()
                            ? std::move(download_url_)
                            : std::move(browser_download_url_);
    return asset;
  }

 private:
  enum class State { kStart, kKey, kValue, kSkip };

  void SelectField(std::string_view key) {
    field_ = nullptr;
    const std::pair<const char*, std::string*> fields[] = {
        {"name", &name_},
        {"browser_download_url", &browser_download_url_},
        {"download_url", &download_url_},
    };
    for (const auto& [name, field] : fields) {
      if (KeyMatches(key, name)) {
        field_name_ = name;
        field_ = field;
        return;
      }
    }
  }

  State state_ = State::kStart;
  std::string* field_ = nullptr;
  const char* field_name_ = "";
  int depth_ = 0;
  std::string name_;
  std::string browser_download_url_;
  std::string download_url_;
};

// What the listing decoder hands on of each element. The decoder validates
// every element alike; a use decides what it keeps.
class ListingUse {
 public:
  virtual ~ListingUse() = default;
  // An "assets" key of release `index` begins; `list` counts them within the
  // release from 1, null values included. True: hand its elements to
  // TakeAsset.
  virtual bool WantsAssets(std::size_t index, int list) = 0;
  // Whether the tag of release `index` is wanted at all.
  virtual bool WantsTag(std::size_t index) const = 0;
  virtual void TakeAsset(ReleaseAsset&& asset) = 0;
  // Release `index` has ended: its tag and pre-release mark (no assets), how
  // many "assets" keys it held, and the boundary before it where a parse may
  // resume (0 for the first). False stops the decode there.
  virtual bool TakeRelease(std::size_t index, Release&& release, int lists,
                           std::size_t from) = 0;
};

// The whole listing: an array (or null) of release objects (or nulls).
class ListingDecoder : public ValueDecoder {
 public:
  explicit ListingDecoder(ListingUse& use) : use_(use) {}

  Result<bool> Feed(const Event& event) override {
    switch (state_) {
      case State::kTop:
        if (event.token == Token::kNull) return true;
        if (event.token != Token::kBeginArray) {
          return TypeError(event.token, "release list");
        }
        state_ = State::kList;
        return false;
      case State::kList:
        if (event.token == Token::kEndArray) {
          state_ = State::kEnd;
          return true;
        }
        if (event.token == Token::kNull) {
          release_ = Release();
          lists_ = 0;
          EndRelease();
          return false;
        }
        if (event.token != Token::kBeginObject) {
          return TypeError(event.token, "release");
        }
        release_ = Release();
        lists_ = 0;
        state_ = State::kKey;
        return false;
      case State::kKey:
        if (event.token == Token::kEndObject) {
          state_ = State::kList;
          EndRelease();
        } else {
          field_ = SelectField(*event.text);
          state_ = State::kValue;
        }
        return false;
      case State::kValue:
        return FeedValue(event);
      case State::kSkip:
        if (SkipStep(event.token, depth_)) state_ = State::kKey;
        return false;
      case State::kAssets:
        if (event.token == Token::kEndArray) {
          state_ = State::kKey;
          return false;
        }
        asset_.emplace();
        state_ = State::kAsset;
        return FeedAsset(event);
      case State::kAsset:
        return FeedAsset(event);
      case State::kEnd:
        return true;
    }
    return false;
  }

  bool Stopped() const override { return stopped_; }
  bool BetweenElements() const override {
    return state_ == State::kList && index_ > 0;
  }
  void MarkBoundary(std::size_t offset) override { boundary_ = offset; }
  bool KeepsNextString() const override {
    if (state_ == State::kValue) {
      return field_ == Field::kTagName && use_.WantsTag(index_);
    }
    return want_assets_ && state_ == State::kAsset && asset_->KeepsNextString();
  }

 private:
  enum class State { kTop, kList, kKey, kValue, kSkip, kAssets, kAsset, kEnd };
  enum class Field { kNone, kTagName, kPreRelease, kAssets };

  static Field SelectField(std::string_view key) {
    if (KeyMatches(key, "tag_name")) return Field::kTagName;
    if (KeyMatches(key, "prerelease")) return Field::kPreRelease;
    if (KeyMatches(key, "assets")) return Field::kAssets;
    return Field::kNone;
  }

  void EndRelease() {
    stopped_ =
        !use_.TakeRelease(index_, std::move(release_), lists_, boundary_);
    ++index_;
  }

  Result<bool> FeedValue(const Event& event) {
    state_ = State::kKey;
    switch (field_) {
      case Field::kNone:
        depth_ = 0;
        if (!SkipStep(event.token, depth_)) state_ = State::kSkip;
        return false;
      case Field::kTagName:
        if (event.token == Token::kString) {
          release_.TagName = std::move(*event.text);
        } else if (event.token != Token::kNull) {
          return TypeError(event.token, "release field tag_name");
        }
        return false;
      case Field::kPreRelease:
        if (event.token == Token::kBool) {
          release_.PreRelease = event.boolean;
        } else if (event.token != Token::kNull) {
          return TypeError(event.token, "release field prerelease");
        }
        return false;
      case Field::kAssets:
        if (event.token != Token::kBeginArray && event.token != Token::kNull) {
          return TypeError(event.token, "release field assets");
        }
        // A later "assets" key replaces the earlier list, a null one with
        // none; the use tells the lists apart by their count.
        want_assets_ = use_.WantsAssets(index_, ++lists_);
        if (event.token == Token::kBeginArray) state_ = State::kAssets;
        return false;
    }
    return false;
  }

  Result<bool> FeedAsset(const Event& event) {
    Result<bool> done = asset_->Feed(event);
    if (!done) return done;
    if (*done) {
      if (want_assets_) use_.TakeAsset(std::move(*asset_).Asset());
      asset_.reset();
      state_ = State::kAssets;
    }
    return false;
  }

  ListingUse& use_;
  State state_ = State::kTop;
  Field field_ = Field::kNone;
  int depth_ = 0;
  std::size_t index_ = 0;  // of the release being read
  Release release_;        // tag and mark so far, never assets
  int lists_ = 0;          // "assets" keys of the release so far
  bool want_assets_ = false;
  bool stopped_ = false;
  std::size_t boundary_ = 0;  // the last one before the release being read
  std::optional<AssetDecoder> asset_;
};

// Keeps every release with its assets.
class KeepAll : public ListingUse {
 public:
  bool WantsAssets(std::size_t, int) override {
    assets_.clear();
    return true;
  }
  bool WantsTag(std::size_t) const override { return true; }
  void TakeAsset(ReleaseAsset&& asset) override {
    assets_.push_back(std::move(asset));
  }
  bool TakeRelease(std::size_t, Release&& release, int, std::size_t) override {
    release.Assets = std::move(assets_);
    assets_.clear();
    releases_.push_back(std::move(release));
    return true;
  }

  std::vector<Release> releases_;

 private:
  std::vector<ReleaseAsset> assets_;  // of the release being read
};

// Notes where the first release that qualifies is and keeps nothing else;
// it cannot know one qualifies before its element ends, so neither its tag
// nor its assets are kept (AssetsOf reads both afterwards).
class FirstQualifying : public ListingUse {
 public:
  explicit FirstQualifying(bool includeBeta) : include_beta_(includeBeta) {}

  bool WantsAssets(std::size_t, int) override { return false; }
  bool WantsTag(std::size_t) const override { return false; }
  void TakeAsset(ReleaseAsset&&) override {}
  bool TakeRelease(std::size_t, Release&& release, int lists,
                   std::size_t from) override {
    if (!chosen_ && (include_beta_ || !release.PreRelease)) {
      chosen_ = ChosenRelease{std::move(release.TagName), from, lists};
    }
    return true;
  }

  std::optional<ChosenRelease> chosen_;

 private:
  bool include_beta_;
};

// Hands on the assets of the first release's last "assets" key, and its
// tag to `tag`, and stops at its end.
class AssetsOf : public ListingUse {
 public:
  AssetsOf(const ChosenRelease& chosen, const AssetVisitor& visit,
           std::string& tag)
      : chosen_(chosen), visit_(visit), tag_(tag) {}

  bool WantsAssets(std::size_t index, int list) override {
    return index == 0 && list == chosen_.assets_lists;
  }
  bool WantsTag(std::size_t index) const override { return index == 0; }
  void TakeAsset(ReleaseAsset&& asset) override { visit_(asset); }
  bool TakeRelease(std::size_t, Release&& release, int, std::size_t) override {
    tag_ = std::move(release.TagName);
    return false;
  }

 private:
  const ChosenRelease& chosen_;
  const AssetVisitor& visit_;
  std::string& tag_;
};

// The parser's reason for a syntax error, without its framing and without
// echoing input bytes.
std::string SyntaxReason(const nlohmann::detail::exception& ex) {
  if (ex.id == 406) return "number out of range";
  std::string_view what = ex.what();
  std::size_t start = what.find(" - ");
  if (start == std::string_view::npos) return "invalid JSON";
  what.remove_prefix(start + 3);
  return std::string(what.substr(0, what.find(';')));
}

std::unexpected<Error> SyntaxError(std::size_t offset,
                                   std::string_view reason) {
  return Fail("syntax error at byte " + std::to_string(offset) + ": " +
              std::string(reason));
}

// Adapts the parser's callbacks to a ValueDecoder and keeps the first error.
// It passes over the first `skip` events unseen, tells the decoder where
// each element boundary lies in `text` (where `*at` stands), and pauses the
// parse at the first one at or past `pause_at` (never when that is null).
// After each event it tells the lexer, through `control`, whether the
// decoder keeps the next string.
class Sax {
 public:
  Sax(ValueDecoder& decoder, int skip, const char* text, const char* const* at,
      const char* pause_at, ListingLexerControl& control)
      : decoder_(decoder),
        skip_(skip),
        text_(text),
        at_(at),
        pause_at_(pause_at),
        control_(control) {
    control_.keep_next_string = decoder_.KeepsNextString();
  }

  bool null() { return Forward({Token::kNull}); }
  bool boolean(bool value) { return Forward({Token::kBool, value}); }
  bool number_integer(Json::number_integer_t) {
    return Forward({Token::kNumber});
  }
  bool number_unsigned(Json::number_unsigned_t) {
    return Forward({Token::kNumber});
  }
  bool number_float(Json::number_float_t, const std::string&) {
    return Forward({Token::kNumber});
  }
  bool string(std::string& value) {
    return Forward({Token::kString, false, &value});
  }
  bool binary(Json::binary_t&) {
    error_ = Error{"unexpected binary value"};
    return false;
  }
  bool start_object(std::size_t) { return Forward({Token::kBeginObject}); }
  bool key(std::string& value) { return Forward({Token::kKey, false, &value}); }
  bool end_object() { return Forward({Token::kEndObject}); }
  bool start_array(std::size_t) { return Forward({Token::kBeginArray}); }
  bool end_array() { return Forward({Token::kEndArray}); }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) {
    syntax_position_ = position;
    error_ = Error{SyntaxReason(ex)};
    return false;
  }

  const Error& error() const { return error_; }
  // Bytes read up to and including the one that broke the syntax; 0 when
  // the failure was not one of syntax.
  std::size_t syntax_position() const { return syntax_position_; }
  bool paused() const { return paused_; }

 private:
  bool Forward(const Event& event) {
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    Result<bool> done = decoder_.Feed(event);
    if (!done) {
      error_ = std::move(done.error());
      return false;
    }
    if (decoder_.Stopped()) return false;
    // Only a key selects a field whose string value may be kept.
    control_.keep_next_string =
        event.token == Token::kKey && decoder_.KeepsNextString();
    if (decoder_.BetweenElements()) {
      decoder_.MarkBoundary(static_cast<std::size_t>(*at_ - text_));
      if (pause_at_ != nullptr && *at_ >= pause_at_) {
        paused_ = true;
        return false;
      }
    }
    return true;
  }

  ValueDecoder& decoder_;
  int skip_;
  const char* text_;
  const char* const* at_;
  const char* pause_at_;
  ListingLexerControl& control_;
  bool paused_ = false;
  Error error_{"invalid JSON"};
  std::size_t syntax_position_ = 0;
};

// A resumed parse reads this first: it leaves the parser as it stood when it
// paused, inside the top-level array after an element, and its two events
// are not passed on.
constexpr std::string_view kResume = "[null";
constexpr int kResumeEvents = 2;

// Runs the strict parser over all of `json` into `decoder`. The parser would
// skip a leading byte-order mark and take a NUL byte for the end of the
// input; neither belongs in JSON text, so both are refused here.
//
// The lexer (listing_lexer.h) keeps a bounded part of what it skips, and of
// any string the decoder does not keep, so what the parse holds beside the
// text grows only with a kept string and with nesting (a bit per level).
// With `slice`, a parse that has read that many bytes pauses at the next
// boundary between elements of the top-level array and a fresh one resumes
// there; the events and errors are those of one parse, at the same byte
// offsets.
//
// With `from`, a boundary that an earlier decode of the same listing marked,
// the decoder starts there, as if it had just read the element before it.
// With `give_back`, this is the last read of `json`'s bytes, by anyone: the
// pages behind the parse are given back as it goes (ListingLexerControl).
Result<void> Decode(std::string_view json, ValueDecoder& decoder,
                    std::size_t slice = kWholeText, std::size_t from = 0,
                    bool give_back = false) {
  if (json.starts_with("\xEF\xBB\xBF")) {
    return SyntaxError(0, "byte-order mark is not allowed");
  }
  std::size_t nul = json.find('\0');
  std::string_view text = json.substr(0, nul);
  std::string_view prefix;
  if (from > 0) {
    // A fresh decoder: it joins inside the array, as kResume's parser does.
    (void)decoder.Feed({Token::kBeginArray});
    prefix = kResume;
  }
  // `from`: where the current parse starts in `text`.
  while (true) {
    const char* at = nullptr;
    const std::string_view rest = text.substr(from);
    const char* pause_at = slice < rest.size() ? rest.data() + slice : nullptr;
    ListingLexerControl control;
    if (give_back) control.give_back = text.data();
    Sax sax(decoder, prefix.empty() ? 0 : kResumeEvents, text.data(), &at,
            pause_at, control);
    bool parsed = nlohmann::detail::parser<Json, ListingInput>(
                      ListingInput(prefix, rest, &at, &control))
                      .sax_parse(&sax, /*strict=*/true);
    if (sax.paused()) {
      from = static_cast<std::size_t>(at - text.data());
      prefix = kResume;
      continue;
    }
    if (decoder.Stopped()) return {};
    // The parser counts `prefix` too, and one byte past the end at its end.
    std::size_t syntax_position =
        sax.syntax_position() == 0
            ? 0
            : from + sax.syntax_position() - prefix.size();
    bool at_end = syntax_position > text.size();
    if (nul != std::string_view::npos && (parsed || at_end)) {
      return SyntaxError(nul, "invalid NUL byte");
    }
    if (parsed) return {};
    if (at_end) return Fail("unexpected end of JSON input");
    if (syntax_position > 0) {
      return SyntaxError(syntax_position - 1, sax.error().message);
    }
    return std::unexpected(sax.error());
  }
}

}  // namespace

Result<void> ReleaseAsset::UnmarshalJSON(std::string_view json) {
  AssetDecoder decoder;
  Result<void> decoded = Decode(json, decoder);
  if (!decoded) return decoded;
  *this = std::move(decoder).Asset();
  return {};
}

Result<std::vector<Release>> DecodeReleases(std::string_view json) {
  KeepAll all;
  ListingDecoder decoder(all);
  Result<void> decoded = Decode(json, decoder);
  if (!decoded) return std::unexpected(decoded.error());
  return std::move(all.releases_);
}

Result<std::optional<ChosenRelease>> LocateRelease(std::string_view json,
                                                   bool includeBeta,
                                                   std::size_t slice) {
  FirstQualifying first(includeBeta);
  ListingDecoder decoder(first);
  Result<void> decoded = Decode(json, decoder, slice);
  if (!decoded) return std::unexpected(decoded.error());
  return std::move(first.chosen_);
}

void ReadChosenRelease(std::string_view listing, ChosenRelease& chosen,
                       const AssetVisitor& visit, std::size_t slice) {
  AssetsOf assets(chosen, visit, chosen.TagName);
  ListingDecoder decoder(assets);
  // LocateRelease has read this text whole, so it decodes as it did then.
  (void)Decode(listing, decoder, slice, chosen.from, /*give_back=*/true);
}

}  // namespace morvena
