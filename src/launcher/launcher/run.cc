#include "launcher/run.h"

#include <openssl/crypto.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/console.h"
#include "base/os_error.h"
#include "base/progress.h"
#include "base/sys_path.h"
#include "http/curl_http_client.h"
#include "launcher/archive_digest.h"
#include "launcher/extract.h"
#include "launcher/killall.h"
#include "launcher/paths.h"
#include "launcher/sandbox.h"
#include "update/lookup.h"

namespace morvena {
namespace {

constexpr char kProcessName[] = "morvena-deploy";

// Each build checks the checksum published for its own architecture's
// package; which one is fixed when it is built.
#if defined(__aarch64__)
constexpr std::string VersionInfo::*kOwnChecksum = &VersionInfo::ARMMD5;
#elif defined(__x86_64__)
constexpr std::string VersionInfo::*kOwnChecksum = &VersionInfo::AMDMD5;
#else
#error "the launcher is built for x86-64 or aarch64"
#endif

// Returns the limit as it was, for the programs we start. Extraction opens
// files one after another; the headroom is for whatever else holds files.
rlimit RaiseOpenFileLimit() {
  rlimit original{};
  if (getrlimit(RLIMIT_NOFILE, &original) != 0) return original;
  rlimit raised = original;
  if (raised.rlim_max != RLIM_INFINITY && raised.rlim_max > 0 &&
      raised.rlim_cur < raised.rlim_max - 1) {
    raised.rlim_cur = raised.rlim_max - 1;
    setrlimit(RLIMIT_NOFILE, &raised);
  }
  return original;
}

Result<std::string> ExecutablePath() {
  std::vector<char> buf(4096);
  while (true) {
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0)
      return std::unexpected(OsError("readlink", "/proc/self/exe", errno));
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), n);
    buf.resize(buf.size() * 2);
  }
}

bool Exists(const std::string& path) {
  struct stat st;
  return StatPath(path, &st) == 0;
}

// Hexadecimal digits name the same checksum in either letter case.
bool SameChecksum(std::string_view digest, std::string_view published) {
  if (digest.size() != published.size()) return false;
  for (size_t i = 0; i < digest.size(); ++i) {
    char c = published[i];
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (digest[i] != c) return false;
  }
  return true;
}

}  // namespace

int RunLauncher() {
  const rlimit original_nofile = RaiseOpenFileLimit();
  // The launcher carries its own libcrypto: a host's openssl.cnf could make
  // it load the host's provider modules, built for another C library.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);

  PrintLine("-- Morvena Vevuve Launcher --");
  PrintLine("Checking for updates to install...");
  StopApplication(kProcessName, original_nofile);
  // From here on the run starts nothing and maps no code: a flaw in what
  // parses the network's or the archive's bytes cannot make it do so.
  EnterSandbox(SandboxStage::kAfterKillall);

  Result<std::string> execPath = ExecutablePath();
  if (!execPath) {
    PrintLine("checkUpdatesAvailable " + execPath.error().message);
    return 0;
  }
  const std::string currentFolder = DirName(NormalizePath(*execPath));
  const std::string dlPath = currentFolder + "/morvena-update.zip";
  const std::string betaFile = currentFolder + "/.BETA";

  if (!Exists(dlPath)) {
    PrintLine("No updates to install, starting Morvena Vevuve...");
    return 0;
  }
  // Any object stat finds there lets pre-releases qualify (update/listing.h).
  const bool isBeta = Exists(betaFile);

  // The archive is read while the lookup waits on the network; what became
  // of it is told only once a checksum is published, and an archive that
  // changed meanwhile is read again from its start then.
  ArchiveDigest digest(dlPath);
  Result<std::optional<VersionInfo>> v;
  {
    CurlHttpClient client(&digest);
    v = GetLatestVersion(client, isBeta);
  }
  // The lookup's connections are closed; no other is opened.
  EnterSandbox(SandboxStage::kAfterLookup);
  if (!v) {
    PrintLine(v.error().message);
    return 0;
  }
  // No release or no checksum for this build: the run ends without a word.
  if (!v->has_value() || ((**v).*kOwnChecksum).empty()) return 0;
  const std::string& hash = (**v).*kOwnChecksum;

  PrintLine("Update found, checking MD5 hash...");
  Result<std::string> hex = digest.Finish(TerminalProgress());
  if (!hex) {
    PrintLine(hex.error().message);
    return 0;
  }
  if (!SameChecksum(*hex, hash)) {
    PrintLine("[ERROR] MD5 mismatch - aborting update!");
    UnlinkPath(dlPath);
    return 0;
  }

  PrintLine("MD5 hash matches, extracting update...");
  // The file just digested, not the name opened again: what is installed
  // is what was checked.
  if (Result<void> done =
          unzip(digest.TakeArchive(), currentFolder, &TerminalProgress());
      !done) {
    PrintLine(done.error().message);
    return 0;
  }
  UnlinkPath(dlPath);
  PrintLine("Update complete, starting Morvena Vevuve...");
  return 0;
}

}  // namespace morvena
