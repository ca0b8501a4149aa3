#include "http/trusted_roots.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "http/request_clock.h"

namespace morvena {
namespace {

constexpr char kDebian[] = "/etc/ssl/certs/ca-certificates.crt";
constexpr char kFedora[] = "/etc/pki/tls/certs/ca-bundle.crt";
constexpr char kSuse[] = "/etc/ssl/ca-bundle.pem";
constexpr char kOldRhel[] = "/etc/pki/tls/cacert.pem";
constexpr char kRhel[] = "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem";
constexpr char kAlpine[] = "/etc/ssl/cert.pem";
constexpr char kSslCerts[] = "/etc/ssl/certs";
constexpr char kPkiCerts[] = "/etc/pki/tls/certs";

TEST(TrustedRootsTest, DistributionLayouts) {
  struct Case {
    const char* name;
    std::set<std::string> present;
    std::string cert_file, cert_dir;  // the variables, "" when unset
    TrustedRoots want;
  };
  const Case cases[] = {
      {"Debian", {kDebian, kSslCerts, kAlpine}, "", "", {kDebian, kSslCerts}},
      {"Fedora",
       {kFedora, kRhel, kPkiCerts, kSslCerts},
       "",
       "",
       {kFedora, "/etc/ssl/certs:/etc/pki/tls/certs"}},
      {"openSUSE", {kSuse, kSslCerts}, "", "", {kSuse, kSslCerts}},
      {"older RHEL", {kOldRhel, kRhel}, "", "", {kOldRhel, ""}},
      {"RHEL extracted only", {kRhel}, "", "", {kRhel, ""}},
      {"Alpine", {kAlpine, kSslCerts}, "", "", {kAlpine, kSslCerts}},
      {"nothing at all", {}, "", "", {"", ""}},
      {"hashed folder only", {kPkiCerts}, "", "", {"", kPkiCerts}},
      {"both variables",
       {kDebian, kSslCerts},
       "/my/ca.pem",
       "/my/certs",
       {"/my/ca.pem", "/my/certs"}},
      {"variables need not exist",
       {},
       "/missing.pem",
       "/a:/b",
       {"/missing.pem", "/a:/b"}},
      // Each variable replaces its own half only, as OpenSSL's defaults do.
      {"file variable only",
       {kDebian, kSslCerts},
       "/my/ca.pem",
       "",
       {"/my/ca.pem", kSslCerts}},
      {"folder variable only",
       {kFedora, kPkiCerts},
       "",
       "/my/certs",
       {kFedora, "/my/certs"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::set<std::string> asked;
    TrustedRoots got =
        FindTrustedRoots(c.cert_file, c.cert_dir, [&](const std::string& path) {
          asked.insert(path);
          return c.present.contains(path);
        });
    EXPECT_EQ(got.file, c.want.file);
    EXPECT_EQ(got.dir, c.want.dir);
    // A variable that is set is taken as it is, without looking around.
    if (!c.cert_file.empty()) {
      EXPECT_FALSE(asked.contains(kDebian));
    }
    if (!c.cert_dir.empty()) {
      EXPECT_FALSE(asked.contains(kSslCerts));
    }
  }
}

TEST(RequestClockTest, BoundsPassed) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  const SteadyClock::time_point t0{};
  RequestClock clock;
  clock.Start(t0, milliseconds(2500));
  EXPECT_EQ(PassedBound(clock, t0 + milliseconds(2499)), std::nullopt);
  EXPECT_EQ(PassedBound(clock, t0 + milliseconds(2500)),
            "request took longer than 2500 ms");

  clock.Start(t0, seconds(120));
  EXPECT_EQ(PassedBound(clock, t0 + seconds(30)), std::nullopt);
  EXPECT_EQ(PassedBound(clock, t0 + seconds(31)),
            "connection not established after 30 s");
  clock.handshake_begun = clock.in_handshake = true;
  clock.handshake_start = t0 + seconds(29);
  EXPECT_EQ(PassedBound(clock, t0 + seconds(39)), std::nullopt);
  EXPECT_EQ(PassedBound(clock, t0 + seconds(40)),
            "TLS handshake timed out after 10 s");
  clock.in_handshake = false;
  clock.ready = true;
  EXPECT_EQ(PassedBound(clock, t0 + seconds(119)), std::nullopt);
  EXPECT_EQ(PassedBound(clock, t0 + seconds(120)),
            "request took longer than 120 s");

  // A later hop starts its set-up clocks afresh but keeps the deadline.
  clock.StartHop(t0 + seconds(100));
  EXPECT_FALSE(clock.ready);
  EXPECT_EQ(PassedBound(clock, t0 + seconds(119)), std::nullopt);
  EXPECT_EQ(PassedBound(clock, t0 + seconds(121)),
            "request took longer than 120 s");
}

}  // namespace
}  // namespace morvena
