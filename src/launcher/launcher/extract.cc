#include "launcher/extract.h"

namespace morvena {

Result<void> unzip(const std::string&, const std::string&) {
  return Fail("not implemented");
}

}  // namespace morvena
