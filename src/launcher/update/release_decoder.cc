#include "update/release_decoder.h"

#include <string>

#include "base/ascii.h"

namespace morvena {
namespace {

// The JSON type that begins with `token`, for type errors.
const char* TypeName(JsonToken token) {
  switch (token) {
    case JsonToken::kNull:
      return "null";
    case JsonToken::kBool:
      return "bool";
    case JsonToken::kNumber:
      return "number";
    case JsonToken::kString:
      return "string";
    case JsonToken::kBeginObject:
      return "object";
    case JsonToken::kBeginArray:
      return "array";
    default:
      return "value";
  }
}

Error TypeError(JsonToken got, std::string_view into) {
  return {std::string("cannot decode ") + TypeName(got) + " into " +
          std::string(into)};
}

// Whether a key names `field` (lower-case ASCII) under Unicode simple case
// folding. Besides ASCII letters, only U+017F (long s) and U+212A (Kelvin
// sign) fold to an ASCII letter, so any other non-ASCII byte cannot match.
// Every key that matches fits in the reader's prefix.
bool KeyMatches(const JsonEvent& key, std::string_view field) {
  const std::string_view text = key.prefix;
  if (text == field) return true;  // as the service spells it
  if (key.longer || text.size() < field.size()) return false;
  // A key as long as the field can only match letter for letter.
  if (text.size() == field.size()) return EqualsIgnoringAsciiCase(text, field);
  std::size_t i = 0;
  for (char want : field) {
    if (i >= text.size()) return false;
    char got;
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      got = AsciiLower(static_cast<char>(c));
      i += 1;
    } else if (text.substr(i, 2) == "\xC5\xBF") {
      got = 's';
      i += 2;
    } else if (text.substr(i, 3) == "\xE2\x84\xAA") {
      got = 'k';
      i += 3;
    } else {
      return false;
    }
    if (got != want) return false;
  }
  return i == text.size();
}

// Steps over one value of any depth; true once it is complete. A scalar
// completes at once, a container when its nesting count returns to zero.
bool SkipStep(JsonToken token, std::size_t& depth) {
  if (token == JsonToken::kBeginObject || token == JsonToken::kBeginArray) {
    ++depth;
  } else if (token == JsonToken::kEndObject || token == JsonToken::kEndArray) {
    --depth;
  }
  return depth == 0;
}

}  // namespace

bool AssetDecoder::Take(const JsonEvent& event) {
  switch (state_) {
    case State::kStart:
      if (event.token == JsonToken::kNull) {
        if (keeping_) {
          use_.BeginAsset();
          use_.EndAsset();
        }
        state_ = State::kDone;
        return true;
      }
      if (event.token != JsonToken::kBeginObject) {
        return Stop(TypeError(event.token, "asset"));
      }
      if (keeping_) use_.BeginAsset();
      state_ = State::kKey;
      return true;
    case State::kKey:
      if (event.token == JsonToken::kEndObject) {
        if (keeping_) use_.EndAsset();
        state_ = State::kDone;
        return true;
      }
      if (KeyMatches(event, "name")) {
        Select("name", StringField::kName);
      } else if (KeyMatches(event, "browser_download_url")) {
        Select("browser_download_url", StringField::kBrowserDownloadURL);
      } else if (KeyMatches(event, "download_url")) {
        Select("download_url", StringField::kDownloadURL);
      } else {
        field_name_ = nullptr;
      }
      state_ = State::kValue;
      return true;
    case State::kValue:
      state_ = State::kKey;
      if (field_name_ == nullptr) {
        depth_ = 0;
        if (!SkipStep(event.token, depth_)) state_ = State::kSkip;
      } else if (event.token != JsonToken::kString &&
                 event.token != JsonToken::kNull) {
        return Stop(
            TypeError(event.token, std::string("asset field ") + field_name_));
      }
      return true;
    case State::kSkip:
      if (SkipStep(event.token, depth_)) state_ = State::kKey;
      return true;
    case State::kDone:
      return true;
  }
  return true;
}

bool AssetDecoder::WantsString() {
  if (state_ != State::kValue || field_name_ == nullptr || !keeping_) {
    return false;
  }
  use_.BeginString(field_);
  return true;
}

// The states most events come in are taken first, each step ending in a
// tail call at most, so that an event costs no stack frame: a listing of
// millions of small releases is mostly these.
bool ListingDecoder::Take(const JsonEvent& event) {
  switch (state_) {
    case State::kList:
      if (event.token == JsonToken::kBeginObject) {
        state_ = State::kKey;
        return !keeping_ || BeginRelease();
      }
      return TakeElement(event);
    case State::kKey:
      if (event.token == JsonToken::kEndObject) {
        state_ = State::kList;
        return !keeping_ || EndRelease();
      }
      return TakeKey(event);
    case State::kValue:
      return TakeValue(event);
    case State::kSkip:
      if (SkipStep(event.token, depth_)) state_ = State::kKey;
      return true;
    case State::kAssets:
      if (event.token == JsonToken::kEndArray) {
        state_ = State::kKey;
        return true;
      }
      asset_.Reset(keeping_);
      state_ = State::kAsset;
      return TakeAsset(event);
    case State::kAsset:
      return TakeAsset(event);
    case State::kTop:
      return TakeTop(event);
    case State::kEnd:
      return true;
  }
  return true;
}

bool ListingDecoder::TakeTop(const JsonEvent& event) {
  if (event.token == JsonToken::kNull) {
    state_ = State::kEnd;
    return true;
  }
  if (event.token != JsonToken::kBeginArray) {
    return Stop(TypeError(event.token, "release list"));
  }
  state_ = State::kList;
  return true;
}

// An element of the listing other than an object: null, the list's end, or
// a value of the wrong type. A null is told to the use as a release with no
// fields: not a pre-release, so the chooser may take it.
bool ListingDecoder::TakeElement(const JsonEvent& event) {
  if (event.token == JsonToken::kEndArray) {
    state_ = State::kEnd;
    return true;
  }
  if (event.token != JsonToken::kNull) {
    return Stop(TypeError(event.token, "release"));
  }
  if (!keeping_) return true;
  use_.BeginRelease();
  return EndRelease();
}

bool ListingDecoder::TakeKey(const JsonEvent& event) {
  if (KeyMatches(event, "tag_name")) {
    field_ = Field::kTagName;
  } else if (KeyMatches(event, "prerelease")) {
    field_ = Field::kPreRelease;
  } else if (KeyMatches(event, "assets")) {
    field_ = Field::kAssets;
  } else {
    field_ = Field::kNone;
  }
  state_ = State::kValue;
  return true;
}

bool ListingDecoder::BeginRelease() {
  use_.BeginRelease();
  return true;
}

bool ListingDecoder::WantsString() {
  if (state_ == State::kAsset) return asset_.WantsString();
  if (state_ != State::kValue || field_ != Field::kTagName || !use_.Keeping()) {
    return false;
  }
  use_.BeginString(StringField::kTagName);
  return true;
}

bool ListingDecoder::TakeValue(const JsonEvent& event) {
  state_ = State::kKey;
  switch (field_) {
    case Field::kNone:
      depth_ = 0;
      if (!SkipStep(event.token, depth_)) state_ = State::kSkip;
      return true;
    case Field::kTagName:
      if (event.token != JsonToken::kString &&
          event.token != JsonToken::kNull) {
        return Stop(TypeError(event.token, "release field tag_name"));
      }
      return true;
    case Field::kPreRelease:
      if (event.token == JsonToken::kBool) {
        if (keeping_) use_.SetPreRelease(event.boolean);
      } else if (event.token != JsonToken::kNull) {
        return Stop(TypeError(event.token, "release field prerelease"));
      }
      return true;
    case Field::kAssets:
      if (event.token != JsonToken::kBeginArray &&
          event.token != JsonToken::kNull) {
        return Stop(TypeError(event.token, "release field assets"));
      }
      if (keeping_) use_.ClearAssets();
      if (event.token == JsonToken::kBeginArray) state_ = State::kAssets;
      return true;
  }
  return true;
}

bool ListingDecoder::EndRelease() {
  use_.EndRelease();
  keeping_ = use_.Keeping();
  return true;
}

bool ListingDecoder::TakeAsset(const JsonEvent& event) {
  if (!asset_.Take(event)) return Stop(asset_.Failure());
  if (asset_.Done()) state_ = State::kAssets;
  return true;
}

}  // namespace morvena
