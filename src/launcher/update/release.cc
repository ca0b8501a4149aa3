#include "update/release.h"

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

namespace morvena {
namespace {

using Json = nlohmann::json;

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

// The whole listing: an array (or null) of release objects (or nulls).
class ListingDecoder : public ValueDecoder {
 public:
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
        if (event.token == Token::kEndArray) return true;
        if (event.token == Token::kNull) {
          releases_.emplace_back();
          return false;
        }
        if (event.token != Token::kBeginObject) {
          return TypeError(event.token, "release");
        }
        releases_.emplace_back();
        state_ = State::kKey;
        return false;
      case State::kKey:
        if (event.token == Token::kEndObject) {
          state_ = State::kList;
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
          releases_.back().Assets = std::move(assets_);
          assets_.clear();
          state_ = State::kKey;
          return false;
        }
        asset_.emplace();
        state_ = State::kAsset;
        return FeedAsset(event);
      case State::kAsset:
        return FeedAsset(event);
    }
    return false;
  }

  std::vector<Release> Releases() && { return std::move(releases_); }

 private:
  enum class State { kTop, kList, kKey, kValue, kSkip, kAssets, kAsset };
  enum class Field { kNone, kTagName, kPreRelease, kAssets };

  static Field SelectField(std::string_view key) {
    if (KeyMatches(key, "tag_name")) return Field::kTagName;
    if (KeyMatches(key, "prerelease")) return Field::kPreRelease;
    if (KeyMatches(key, "assets")) return Field::kAssets;
    return Field::kNone;
  }

  Result<bool> FeedValue(const Event& event) {
    Release& release = releases_.back();
    state_ = State::kKey;
    switch (field_) {
      case Field::kNone:
        depth_ = 0;
        if (!SkipStep(event.token, depth_)) state_ = State::kSkip;
        return false;
      case Field::kTagName:
        if (event.token == Token::kString) {
          release.TagName = std::move(*event.text);
        } else if (event.token != Token::kNull) {
          return TypeError(event.token, "release field tag_name");
        }
        return false;
      case Field::kPreRelease:
        if (event.token == Token::kBool) {
          release.PreRelease = event.boolean;
        } else if (event.token != Token::kNull) {
          return TypeError(event.token, "release field prerelease");
        }
        return false;
      case Field::kAssets:
        if (event.token == Token::kBeginArray) {
          state_ = State::kAssets;
        } else if (event.token == Token::kNull) {
          release.Assets.clear();
        } else {
          return TypeError(event.token, "release field assets");
        }
        return false;
    }
    return false;
  }

  Result<bool> FeedAsset(const Event& event) {
    Result<bool> done = asset_->Feed(event);
    if (!done) return done;
    if (*done) {
      assets_.push_back(std::move(*asset_).Asset());
      asset_.reset();
      state_ = State::kAssets;
    }
    return false;
  }

  State state_ = State::kTop;
  Field field_ = Field::kNone;
  int depth_ = 0;
  std::vector<Release> releases_;
  // The "assets" array being read; it replaces the release's assets once
  // complete, so a repeated key leaves only the later list.
  std::vector<ReleaseAsset> assets_;
  std::optional<AssetDecoder> asset_;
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
class Sax {
 public:
  explicit Sax(ValueDecoder& decoder) : decoder_(decoder) {}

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

 private:
  bool Forward(const Event& event) {
    Result<bool> done = decoder_.Feed(event);
    if (!done) {
      error_ = std::move(done.error());
      return false;
    }
    return true;
  }

  ValueDecoder& decoder_;
  Error error_{"invalid JSON"};
  std::size_t syntax_position_ = 0;
};

// Runs the strict parser over all of `json` into `decoder`. The parser would
// skip a leading byte-order mark and take a NUL byte for the end of the
// input; neither belongs in JSON text, so both are refused here.
Result<void> Decode(std::string_view json, ValueDecoder& decoder) {
  if (json.starts_with("\xEF\xBB\xBF")) {
    return SyntaxError(0, "byte-order mark is not allowed");
  }
  std::size_t nul = json.find('\0');
  std::string_view text = json.substr(0, nul);
  Sax sax(decoder);
  bool parsed = Json::sax_parse(text.begin(), text.end(), &sax,
                                Json::input_format_t::json, /*strict=*/true);
  bool at_end = sax.syntax_position() > text.size();
  if (nul != std::string_view::npos && (parsed || at_end)) {
    return SyntaxError(nul, "invalid NUL byte");
  }
  if (parsed) return {};
  if (at_end) return Fail("unexpected end of JSON input");
  if (sax.syntax_position() > 0) {
    return SyntaxError(sax.syntax_position() - 1, sax.error().message);
  }
  return std::unexpected(sax.error());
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
  ListingDecoder decoder;
  Result<void> decoded = Decode(json, decoder);
  if (!decoded) return std::unexpected(decoded.error());
  return std::move(decoder).Releases();
}

}  // namespace morvena
