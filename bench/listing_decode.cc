// Times the lookup over a listing read from a file: GetLatestVersion against
// an HTTP client that answers the listing with that file's bytes (moved in,
// not copied) and refuses every checksum asset, so the figure is the decode
// and the choice alone. Prints the median and each run in milliseconds.
//
//   g++ -std=c++23 -O2 -DMORVENA_UPDATE_URL='"https://x/releases"'
//     -Isrc/launcher bench/listing_decode.cc src/launcher/update/lookup.cc
//     src/launcher/update/release.cc -o build/listing_decode
//   (one command; the debug build also builds it, as build/debug/listing_decode)
//   build/listing_decode LISTING.json [RUNS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "update/lookup.h"

namespace {

class FileClient : public morvena::HttpClient {
 public:
  std::string listing;

  morvena::Result<morvena::HttpResponse> Get(
      const std::string& url, std::size_t, std::chrono::milliseconds) override {
    if (url != morvena::UpdateURL()) return morvena::Fail("refused");
    return morvena::HttpResponse{200, std::move(listing)};
  }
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
    FileClient client;
    client.listing = listing;
    const auto start = std::chrono::steady_clock::now();
    auto got = morvena::GetLatestVersion(client, false);
    const auto end = std::chrono::steady_clock::now();
    if (!got) {
      std::fprintf(stderr, "%s\n", got.error().message.c_str());
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  std::vector<double> sorted = ms;
  std::sort(sorted.begin(), sorted.end());
  std::printf("median %.0f ms, runs:", sorted[sorted.size() / 2]);
  for (double m : ms) std::printf(" %.0f", m);
  std::printf("\n");
  return 0;
}
