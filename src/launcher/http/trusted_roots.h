// Where the trusted root certificates are. SSL_CERT_FILE and SSL_CERT_DIR
// each decide their own half when set, as they do for OpenSSL; the half left
// unset is what the distribution provides. Nothing here fails: an empty half
// trusts nothing from there.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace morvena {

struct TrustedRoots {
  std::string file;  // a PEM bundle, "" for none
  std::string dir;   // hashed folders separated by ':', "" for none
};

// `cert_file` and `cert_dir` are the variables' values ("" when unset);
// `exists` tells whether a path names something.
TrustedRoots FindTrustedRoots(
    std::string_view cert_file, std::string_view cert_dir,
    const std::function<bool(const std::string&)>& exists);

}  // namespace morvena
