// Single-thread speeds of the pieces an update run is made of, measured on
// this machine and on the benchmark's own archives, so that the floor of one
// pass comes from the same run as the timings it is compared with.
//
//   kernels ARCHIVE ENTRIES SCRATCH_DIR
//
// ENTRIES lists the archive's deflated entries, one "offset csize usize" line
// each (data offset, after the local header). Prints one JSON object.
#include <fcntl.h>
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr size_t kMaxSample = 128u << 20;  // of output per inflate pass
constexpr size_t kOutChunk = 256u << 10;   // as the extraction reads
constexpr int kRounds = 3;                 // best of

double Now() {
  return std::chrono::duration<double>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct Entry {
  uint64_t offset, csize, usize;
};

std::string ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::string data(size_t(std::max<std::streamoff>(in.tellg(), 0)), '\0');
  in.seekg(0);
  in.read(data.data(), std::streamsize(data.size()));
  data.resize(size_t(in.gcount()));
  return data;
}

// Best of kRounds, in MB/s of `bytes`.
template <typename F>
double Speed(double bytes, F f) {
  double best = 1e30;
  for (int i = 0; i < kRounds; ++i) {
    const double t0 = Now();
    f();
    best = std::min(best, Now() - t0);
  }
  return bytes / best / 1e6;
}

volatile uint32_t sink;

size_t ZlibInflate(const std::string& in, const Entry& e, char* out,
                   size_t budget) {
  z_stream zs{};
  inflateInit2(&zs, -15);
  zs.next_in = (Bytef*)in.data() + e.offset;
  zs.avail_in = uInt(e.csize);
  size_t total = 0;
  while (total < budget) {
    zs.next_out = (Bytef*)out;
    zs.avail_out = kOutChunk;
    const int rc = inflate(&zs, Z_NO_FLUSH);
    total += kOutChunk - zs.avail_out;
    if (rc != Z_OK) break;
  }
  inflateEnd(&zs);
  return total;
}

size_t IsalInflate(const std::string& in, const Entry& e, char* out,
                   size_t budget, inflate_state* st) {
  isal_inflate_init(st);
  st->next_in = (uint8_t*)in.data() + e.offset;
  st->avail_in = uint32_t(e.csize);
  size_t total = 0;
  while (total < budget) {
    st->next_out = (uint8_t*)out;
    st->avail_out = kOutChunk;
    const int rc = isal_inflate(st);
    total += kOutChunk - st->avail_out;
    if (rc < 0 || st->block_state == ISAL_BLOCK_FINISH) break;
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: kernels ARCHIVE ENTRIES SCRATCH_DIR\n");
    return 2;
  }
  const std::string archive = ReadFile(argv[1]);
  std::vector<Entry> entries;
  {
    std::ifstream list(argv[2]);
    Entry e;
    while (list >> e.offset >> e.csize >> e.usize) entries.push_back(e);
  }
  const std::string scratch = argv[3];

  // MD5 over (up to) the first 512 MB of the archive.
  const size_t md5_bytes = std::min<size_t>(archive.size(), 512u << 20);
  const double md5 = Speed(double(md5_bytes), [&] {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
    for (size_t at = 0; at < md5_bytes; at += 1 << 20) {
      EVP_DigestUpdate(ctx, archive.data() + at,
                       std::min<size_t>(1 << 20, md5_bytes - at));
    }
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n;
    EVP_DigestFinal_ex(ctx, d, &n);
    sink = d[0];
    EVP_MD_CTX_free(ctx);
  });

  // Inflate the deflated entries in order, up to kMaxSample of output; the
  // output is also kept (up to 64 MB) for the checksums.
  std::vector<char> out(kOutChunk);
  size_t sample_out = 0;
  for (const Entry& e : entries) {
    if (sample_out >= kMaxSample) break;
    sample_out += std::min<uint64_t>(e.usize, kMaxSample - sample_out);
  }
  double zlib_inflate = 0, isal_inflate_speed = 0;
  if (sample_out > 0) {
    zlib_inflate = Speed(double(sample_out), [&] {
      size_t left = kMaxSample;
      for (const Entry& e : entries) {
        if (left == 0) break;
        left -= std::min(left, ZlibInflate(archive, e, out.data(), left));
      }
    });
    auto* st = new inflate_state;
    isal_inflate_speed = Speed(double(sample_out), [&] {
      size_t left = kMaxSample;
      for (const Entry& e : entries) {
        if (left == 0) break;
        left -= std::min(left, IsalInflate(archive, e, out.data(), left, st));
      }
    });
    delete st;
  }

  const size_t crc_bytes = std::min<size_t>(archive.size(), 256u << 20);
  const double zlib_crc = Speed(double(crc_bytes), [&] {
    sink = uint32_t(crc32(0, (const Bytef*)archive.data(), uInt(crc_bytes)));
  });
  const double isal_crc = Speed(double(crc_bytes), [&] {
    sink = crc32_gzip_refl(0, (const unsigned char*)archive.data(), crc_bytes);
  });

  // Page-cache writes: small files as the extraction makes them (create,
  // write, close), and one large file in 256 KiB writes.
  const int small_files = 2000;
  std::vector<char> small(2500, 'x');
  double small_best = 1e30;
  for (int round = 0; round < kRounds; ++round) {
    const double t0 = Now();
    for (int i = 0; i < small_files; ++i) {
      const std::string p = scratch + "/f" + std::to_string(i);
      const int fd = open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0666);
      if (fd < 0 || write(fd, small.data(), small.size()) < 0) return 1;
      close(fd);
    }
    small_best = std::min(small_best, Now() - t0);
    for (int i = 0; i < small_files; ++i) {
      unlink((scratch + "/f" + std::to_string(i)).c_str());
    }
  }
  const size_t big_bytes = 256u << 20;
  std::vector<char> chunk(256u << 10, 'y');
  const std::string big = scratch + "/big";
  const double write_speed = Speed(double(big_bytes), [&] {
    const int fd = open(big.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0666);
    for (size_t at = 0; at < big_bytes; at += chunk.size()) {
      if (write(fd, chunk.data(), chunk.size()) < 0) break;
    }
    close(fd);
    unlink(big.c_str());
  });
  // Reads of the archive from the page cache, as the reader's pread does.
  const int afd = open(argv[1], O_RDONLY);
  const size_t read_bytes = std::min<size_t>(archive.size(), 512u << 20);
  const double read_speed = Speed(double(read_bytes), [&] {
    for (size_t at = 0; at < read_bytes; at += chunk.size()) {
      if (pread(afd, chunk.data(), chunk.size(), off_t(at)) < 0) break;
    }
  });
  close(afd);

  std::printf(
      "{\"md5_mbs\": %.1f, \"zlib_inflate_mbs\": %.1f, "
      "\"isal_inflate_mbs\": %.1f, \"zlib_crc_mbs\": %.1f, "
      "\"isal_crc_mbs\": %.1f, \"small_file_us\": %.2f, "
      "\"write_mbs\": %.1f, \"read_mbs\": %.1f, \"inflate_sample_mb\": %.1f}\n",
      md5, zlib_inflate, isal_inflate_speed, zlib_crc, isal_crc,
      small_best / small_files * 1e6, write_speed, read_speed,
      double(sample_out) / 1e6);
  return 0;
}
