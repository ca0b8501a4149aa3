#include "http/trusted_roots.h"

namespace morvena {
namespace {

// Where each family of distributions keeps its bundle, the most common
// first; the first that exists is taken.
constexpr const char* kBundles[] = {
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Arch
    "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL
    "/etc/ssl/ca-bundle.pem",                             // openSUSE
    "/etc/pki/tls/cacert.pem",                            // older RHEL
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // RHEL 7 and later
    "/etc/ssl/cert.pem",                                  // Alpine
};

// Folders of certificates named by subject hash; every one that exists.
constexpr const char* kHashedDirs[] = {
    "/etc/ssl/certs",
    "/etc/pki/tls/certs",
};

}  // namespace

TrustedRoots FindTrustedRoots(
    std::string_view cert_file, std::string_view cert_dir,
    const std::function<bool(const std::string&)>& exists) {
  TrustedRoots roots{std::string(cert_file), std::string(cert_dir)};
  if (roots.file.empty()) {
    for (const char* bundle : kBundles) {
      if (exists(bundle)) {
        roots.file = bundle;
        break;
      }
    }
  }
  if (roots.dir.empty()) {
    for (const char* dir : kHashedDirs) {
      if (!exists(dir)) continue;
      if (!roots.dir.empty()) roots.dir += ':';
      roots.dir += dir;
    }
  }
  return roots;
}

}  // namespace morvena
