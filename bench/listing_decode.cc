// Times the lookup over a listing read from a file: GetLatestVersion against
// an HTTP client that hands the listing to its sink from that file's bytes
// in memory, 16 KiB at a time as a connection would, and refuses every
// checksum asset, so the figure is the decode and the choice alone. Prints
// the median and each run in milliseconds, and the median's MB/s.
//
// One command, wrapped here:
//   g++ -std=c++23 -O2 -DMORVENA_UPDATE_URL='"https://x/releases"'
//     -Isrc/launcher bench/listing_decode.cc src/launcher/update/*.cc
//     src/launcher/json/reader.cc src/launcher/http/http_client.cc
//     -o build/listing_decode
// then
//   build/listing_decode LISTING.json [RUNS]
//
// The debug build builds it too, as build/debug/listing_decode.
//
// bench/listing_shapes.py writes listings of the shapes that stress the
// decode; bench/listing_speed.py times them against another build.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "update/lookup.h"

namespace {

constexpr std::size_t kPiece = 16 << 10;

class FileClient : public morvena::HttpClient {
 public:
  explicit FileClient(std::string_view listing) : listing_(listing) {}

  morvena::Result<morvena::HttpResponse> Get(std::string_view url, std::size_t,
                                             std::chrono::milliseconds,
                                             morvena::BodySink& sink) override {
    if (url != morvena::UpdateURL()) return morvena::Fail("refused");
    for (std::size_t at = 0; at < listing_.size(); at += kPiece) {
      sink.Take(listing_.substr(at, kPiece));
    }
    return morvena::HttpResponse{200, {}};
  }

 private:
  std::string_view listing_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s LISTING.json [RUNS]\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::string listing((std::istreambuf_iterator<char>(in)),
                            std::istreambuf_iterator<char>());
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    FileClient client(listing);
    const auto start = std::chrono::steady_clock::now();
    auto got = morvena::GetLatestVersion(client, false);
    const auto end = std::chrono::steady_clock::now();
    if (!got) {
      std::fprintf(stderr, "%s\n", got.error().message.c_str());
      return 1;
    }
    ms.push_back(
        std::chrono::duration<double, std::milli>(end - start).count());
  }
  std::vector<double> sorted = ms;
  std::sort(sorted.begin(), sorted.end());
  const double median = sorted[sorted.size() / 2];
  std::printf("median %.0f ms (%.0f MB/s), runs:", median,
              static_cast<double>(listing.size()) / 1e3 / median);
  for (double m : ms) std::printf(" %.0f", m);
  std::printf("\n");
  return 0;
}
