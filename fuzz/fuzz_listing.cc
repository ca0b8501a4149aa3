// Feeds arbitrary bytes, cut into random pieces, to the JSON reader, the
// release listing's decoders and the lookup's one pass over a listing, and
// checks them against nlohmann/json (its public SAX interface), which reads
// the same text whole, as the oracle:
//  - both accept the text or both refuse it, but for a number beyond a
//    double's range, which ours reads without a value, and a leading
//    byte-order mark, which ours refuses and the oracle skips, and a NUL
//    byte, which ours refuses and the oracle takes for the end;
//  - where both accept it, the reader hands on the same events, every
//    string decoded alike (keys as far as the reader's prefix goes);
//  - the records decoded from the oracle's events by the listing's rules,
//    written out plainly below, are the ones ours give: DecodeReleases the
//    same list or the same type error, UnmarshalJSON the same asset or
//    error (and an asset left as it was after any failure), and the
//    lookup's pass the same chosen release, with the same of it kept.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_check.h"
#include "json/reader.h"
#include "update/listing.h"
#include "update/release.h"

namespace {

using morvena::ChecksumAsset;
using morvena::ChosenRelease;
using morvena::JsonEvent;
using morvena::JsonToken;
using morvena::Release;
using morvena::ReleaseAsset;
using morvena::Result;

// The pieces a text is fed in: random sizes from a generator seeded by the
// text, so a replay cuts it the same way.
std::vector<std::string_view> Pieces(std::string_view text, std::size_t most) {
  std::uint32_t seed = 2166136261u;
  for (unsigned char c : text) seed = (seed ^ c) * 16777619u;
  std::minstd_rand random(seed);
  std::vector<std::string_view> pieces;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t n = std::min<std::size_t>(
        text.size() - at,
        std::uniform_int_distribution<std::size_t>(0, most)(random));
    pieces.push_back(text.substr(at, n));
    at += n;
  }
  return pieces;
}

// A value as the listing's rules need it: its kind, and up to the depth of
// an asset's fields what it holds, members in text order, duplicates kept.
struct Node {
  JsonToken kind = JsonToken::kNull;  // kBeginObject, kBeginArray for those
  bool boolean = false;
  std::string text;
  std::vector<Node> values;       // members or elements
  std::vector<std::string> keys;  // of the members
};

constexpr std::size_t kKeptDepth = 6;

// One event as a line, for comparing the two readers.
std::string Line(JsonToken token, bool boolean, std::string_view text,
                 bool longer) {
  switch (token) {
    case JsonToken::kNull:
      return "null";
    case JsonToken::kBool:
      return boolean ? "true" : "false";
    case JsonToken::kNumber:
      return "number";
    case JsonToken::kString:
      return "string " + std::string(text);
    case JsonToken::kKey:
      return "key " + std::string(text) + (longer ? "+" : "");
    case JsonToken::kBeginObject:
      return "{";
    case JsonToken::kEndObject:
      return "}";
    case JsonToken::kBeginArray:
      return "[";
    case JsonToken::kEndArray:
      return "]";
  }
  return "";
}

// The oracle's reading: its events as lines, and the values they build.
class Oracle : public nlohmann::json::json_sax_t {
 public:
  enum class Verdict { kAccepted, kRefused, kOutOfRange };

  bool null() override { return Scalar(JsonToken::kNull); }
  bool boolean(bool value) override { return Scalar(JsonToken::kBool, value); }
  bool number_integer(number_integer_t) override {
    return Scalar(JsonToken::kNumber);
  }
  bool number_unsigned(number_unsigned_t) override {
    return Scalar(JsonToken::kNumber);
  }
  bool number_float(number_float_t, const string_t&) override {
    return Scalar(JsonToken::kNumber);
  }
  bool string(string_t& value) override {
    return Scalar(JsonToken::kString, false, value);
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    return Open(JsonToken::kBeginObject);
  }
  bool key(string_t& value) override {
    const bool longer = value.size() > morvena::kJsonPrefixBytes;
    lines.push_back(Line(
        JsonToken::kKey, false,
        std::string_view(value).substr(0, morvena::kJsonPrefixBytes), longer));
    key_ = value;
    return true;
  }
  bool end_object() override { return Close(JsonToken::kEndObject); }
  bool start_array(std::size_t) override {
    return Open(JsonToken::kBeginArray);
  }
  bool end_array() override { return Close(JsonToken::kEndArray); }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::json::exception& error) override {
    verdict = error.id == 406 ? Verdict::kOutOfRange : Verdict::kRefused;
    return false;
  }

  Verdict verdict = Verdict::kAccepted;
  std::vector<std::string> lines;
  Node top;

 private:
  // Where the next value goes: the kept node it belongs to, or none.
  Node* Place() {
    if (depth_ > kKeptDepth) return nullptr;
    if (open_.empty()) return &top;
    Node* parent = open_.back();
    if (parent == nullptr) return nullptr;
    if (parent->kind == JsonToken::kBeginObject) parent->keys.push_back(key_);
    return &parent->values.emplace_back();
  }
  bool Scalar(JsonToken kind, bool boolean = false,
              std::string_view text = {}) {
    lines.push_back(Line(kind, boolean, text, false));
    ++depth_;
    if (Node* node = Place()) {
      node->kind = kind;
      node->boolean = boolean;
      node->text = text;
    }
    --depth_;
    return true;
  }
  bool Open(JsonToken kind) {
    lines.push_back(Line(kind, false, {}, false));
    ++depth_;
    Node* node = Place();
    if (node != nullptr) node->kind = kind;
    open_.push_back(depth_ < kKeptDepth ? node : nullptr);
    return true;
  }
  bool Close(JsonToken kind) {
    lines.push_back(Line(kind, false, {}, false));
    open_.pop_back();
    --depth_;
    return true;
  }

  std::vector<Node*> open_;  // kept containers; nullptr below the kept depth
  std::size_t depth_ = 0;
  std::string key_;
};

// Our reader's events as lines, every string asked for whole.
class Recorder : public morvena::JsonHandler {
 public:
  bool Take(const JsonEvent& event) override {
    lines.push_back(Line(event.token, event.boolean,
                         event.token == JsonToken::kString
                             ? std::string_view(whole_)
                             : event.prefix,
                         event.longer));
    return true;
  }
  morvena::Error Failure() override { return {}; }  // never stops
  bool WantsString() override {
    whole_.clear();
    return true;
  }
  void TakeBytes(std::string_view decoded) override { whole_ += decoded; }

  std::vector<std::string> lines;

 private:
  std::string whole_;
};

// --- The listing's rules, on the oracle's values. ---

const char* TypeName(const Node& node) {
  switch (node.kind) {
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
    default:
      return "array";
  }
}

// A key under Unicode simple case folding, as far as it can match a field:
// long s and the Kelvin sign fold to ASCII letters.
std::string Folded(std::string key) {
  std::string out;
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (key.compare(i, 2, "\xC5\xBF") == 0) {
      out += 's';
      i += 1;
    } else if (key.compare(i, 3, "\xE2\x84\xAA") == 0) {
      out += 'k';
      i += 2;
    } else {
      const char c = key[i];
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  return out;
}

// Sets `text` from a string, keeps it on null, fails on any other type.
std::optional<std::string> Text(const Node& value, std::string& text,
                                const std::string& into) {
  if (value.kind == JsonToken::kString) text = value.text;
  if (value.kind == JsonToken::kString || value.kind == JsonToken::kNull) {
    return std::nullopt;
  }
  return std::string("cannot decode ") + TypeName(value) + " into " + into;
}

// An asset, or the error that fails it.
std::optional<std::string> DecodeAsset(const Node& node, ReleaseAsset& asset) {
  if (node.kind == JsonToken::kNull) {
    asset = ReleaseAsset();
    return std::nullopt;
  }
  if (node.kind != JsonToken::kBeginObject) {
    return std::string("cannot decode ") + TypeName(node) + " into asset";
  }
  std::string name, browser, plain;
  for (std::size_t i = 0; i < node.keys.size(); ++i) {
    const Node& value = node.values[i];
    const std::string field = Folded(node.keys[i]);
    std::string* text = field == "name"                   ? &name
                        : field == "browser_download_url" ? &browser
                        : field == "download_url"         ? &plain
                                                          : nullptr;
    if (text == nullptr) continue;
    if (auto error = Text(value, *text, "asset field " + field)) return error;
  }
  asset.Name = name;
  asset.DownloadURL = browser.empty() ? plain : browser;
  return std::nullopt;
}

std::optional<std::string> DecodeListing(const Node& top,
                                         std::vector<Release>& releases) {
  if (top.kind == JsonToken::kNull) return std::nullopt;
  if (top.kind != JsonToken::kBeginArray) {
    return std::string("cannot decode ") + TypeName(top) + " into release list";
  }
  for (const Node& element : top.values) {
    Release release;
    if (element.kind != JsonToken::kNull &&
        element.kind != JsonToken::kBeginObject) {
      return std::string("cannot decode ") + TypeName(element) +
             " into release";
    }
    for (std::size_t i = 0; i < element.keys.size(); ++i) {
      const Node& value = element.values[i];
      const std::string field = Folded(element.keys[i]);
      if (field == "tag_name") {
        if (auto error =
                Text(value, release.TagName, "release field tag_name")) {
          return error;
        }
      } else if (field == "prerelease") {
        if (value.kind == JsonToken::kBool) {
          release.PreRelease = value.boolean;
        } else if (value.kind != JsonToken::kNull) {
          return std::string("cannot decode ") + TypeName(value) +
                 " into release field prerelease";
        }
      } else if (field == "assets") {
        if (value.kind != JsonToken::kNull &&
            value.kind != JsonToken::kBeginArray) {
          return std::string("cannot decode ") + TypeName(value) +
                 " into release field assets";
        }
        release.Assets.clear();
        for (const Node& item : value.values) {
          ReleaseAsset asset;
          if (auto error = DecodeAsset(item, asset)) return error;
          release.Assets.push_back(asset);
        }
      }
    }
    releases.push_back(release);
  }
  return std::nullopt;
}

bool Holds(const std::string& name, std::string_view word) {
  std::string lower = name;
  for (char& c : lower)
    c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return lower.find(word) != std::string::npos;
}

bool EndsWithMd5(const std::string& name) {
  return name.size() >= 4 && Holds(name.substr(name.size() - 4), ".md5");
}

// What the lookup keeps of a release, as one text.
std::string Kept(const Release& release) {
  std::string amd, arm, checksums;
  for (const ReleaseAsset& asset : release.Assets) {
    const bool terraform = Holds(asset.Name, "terraform");
    const bool is_amd = Holds(asset.Name, "amd64") && !terraform;
    const bool is_arm = Holds(asset.Name, "arm64") && !terraform;
    if (EndsWithMd5(asset.Name)) {
      checksums += "<" + asset.DownloadURL + (is_amd ? "+amd" : "") +
                   (is_arm ? "+arm" : "") + ">";
    } else {
      if (is_amd) amd = asset.DownloadURL;
      if (is_arm) arm = asset.DownloadURL;
    }
  }
  return release.TagName + "|" + amd + "|" + arm + "|" + checksums;
}

std::string Kept(const ChosenRelease& release) {
  std::string checksums;
  for (std::size_t i = 0; i < release.ChecksumCount(); ++i) {
    const ChecksumAsset asset = release.Checksum(i);
    checksums += "<" + std::string(asset.DownloadURL) +
                 (asset.amd ? "+amd" : "") + (asset.arm ? "+arm" : "") + ">";
  }
  return release.TagName + "|" + release.AMDURL + "|" + release.ARMURL + "|" +
         checksums;
}

Result<std::optional<ChosenRelease>> Choose(
    const std::vector<std::string_view>& pieces, bool includeBeta) {
  morvena::ListingReader reader(includeBeta, std::size_t{32} << 20);
  for (std::string_view piece : pieces) {
    if (Result<void> read = reader.Add(piece); !read) {
      return std::unexpected(read.error());
    }
  }
  return reader.Finish();
}

bool SameAsset(const ReleaseAsset& a, const ReleaseAsset& b) {
  return a.Name == b.Name && a.DownloadURL == b.DownloadURL;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string_view> pieces = Pieces(text, 16);

  Oracle oracle;
  nlohmann::json::sax_parse(text.begin(), text.end(), &oracle);
  Recorder recorder;
  morvena::JsonReader reader(recorder);
  Result<void> read;
  for (std::string_view piece : pieces) {
    if (read) read = reader.Add(piece);
  }
  if (read) read = reader.Finish();

  const Result<std::vector<Release>> releases = morvena::DecodeReleases(text);
  const Result<std::optional<ChosenRelease>> chosen = Choose(pieces, false);
  const Result<std::optional<ChosenRelease>> chosen_beta = Choose(pieces, true);
  ReleaseAsset asset{"earlier name", "earlier url"};
  const Result<void> unmarshalled = asset.UnmarshalJSON(text);
  if (!unmarshalled) {
    FUZZ_CHECK(!unmarshalled.error().message.empty());
    FUZZ_CHECK(asset.Name == "earlier name" &&
               asset.DownloadURL == "earlier url");
  }
  // The one pass fails where the whole list does, with the same text.
  FUZZ_CHECK(chosen.has_value() == releases.has_value());
  FUZZ_CHECK(chosen_beta.has_value() == releases.has_value());
  if (!releases) {
    FUZZ_CHECK(chosen.error().message == releases.error().message);
    FUZZ_CHECK(chosen_beta.error().message == releases.error().message);
  }

  if (text.starts_with("\xEF\xBB\xBF")) {
    const char* bom = "syntax error at byte 0: byte-order mark is not allowed";
    FUZZ_CHECK(!read && read.error().message == bom);
    FUZZ_CHECK(!releases && releases.error().message == bom);
    FUZZ_CHECK(!unmarshalled && unmarshalled.error().message == bom);
    return 0;
  }
  // The oracle takes a NUL byte for the end of the text; no JSON text holds
  // one.
  if (text.find('\0') != std::string_view::npos) {
    FUZZ_CHECK(!read && !releases && !unmarshalled);
    return 0;
  }
  if (oracle.verdict == Oracle::Verdict::kOutOfRange) return 0;
  if (oracle.verdict == Oracle::Verdict::kRefused) {
    FUZZ_CHECK(!read && !releases && !unmarshalled);
    return 0;
  }
  FUZZ_CHECK(read.has_value());
  FUZZ_CHECK(recorder.lines == oracle.lines);

  std::vector<Release> want;
  if (std::optional<std::string> error = DecodeListing(oracle.top, want)) {
    FUZZ_CHECK(!releases && releases.error().message == *error);
  } else {
    FUZZ_CHECK(releases.has_value() && releases->size() == want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      const Release& got = (*releases)[i];
      FUZZ_CHECK(got.TagName == want[i].TagName);
      FUZZ_CHECK(got.PreRelease == want[i].PreRelease);
      FUZZ_CHECK(got.Assets.size() == want[i].Assets.size());
      for (std::size_t j = 0; j < got.Assets.size(); ++j) {
        FUZZ_CHECK(SameAsset(got.Assets[j], want[i].Assets[j]));
      }
    }
    for (bool beta : {false, true}) {
      const Release* first = nullptr;
      for (const Release& release : want) {
        if (beta || !release.PreRelease) {
          first = &release;
          break;
        }
      }
      const auto& got = beta ? chosen_beta : chosen;
      FUZZ_CHECK(got->has_value() == (first != nullptr));
      if (first != nullptr) FUZZ_CHECK(Kept(**got) == Kept(*first));
    }
  }

  ReleaseAsset want_asset{"earlier name", "earlier url"};
  if (std::optional<std::string> error = DecodeAsset(oracle.top, want_asset)) {
    FUZZ_CHECK(!unmarshalled && unmarshalled.error().message == *error);
  } else {
    FUZZ_CHECK(unmarshalled.has_value() && SameAsset(asset, want_asset));
  }
  return 0;
}
