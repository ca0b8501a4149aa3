// libcurl's error texts in the form of ours. Nothing here fails.
#pragma once

#include <string>
#include <string_view>

namespace morvena {

// libcurl's texts begin in capitals ("Could not resolve host") and some end
// in a line feed; ours begin in lower case, but an acronym ("SSL peer
// certificate") stays as it is.
std::string FromCurlText(std::string_view text);

}  // namespace morvena
