#include "update/lookup.h"

namespace morvena {

std::string UpdateURL() { return MORVENA_UPDATE_URL; }

Result<std::optional<VersionInfo>> GetLatestVersion(HttpClient&, bool) {
  return Fail("not implemented");
}

std::string parseMD5File(std::string_view) { return ""; }

std::string_view TrimWhiteSpace(std::string_view text) { return text; }

}  // namespace morvena
