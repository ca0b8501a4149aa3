/*
 * Strips trailing line ends, then lowers a leading capital unless another capital follows; a
 * one-letter text keeps its case.
 */
#include "http/curl_text.h"

namespace morvena {

std::string FromCurlText(std::string_view text) {
  std::string ours(text);
  while (!ours.empty() && (ours.back() == '\n' || ours.back() == '\r')) {
    ours.pop_back();
  }
  if (ours.size() >= 2 && ours[0] >= 'A' && ours[0] <= 'Z' &&
      !(ours[1] >= 'A' && ours[1] <= 'Z')) {
    ours[0] = static_cast<char>(ours[0] - 'A' + 'a');
  }
  return ours;
}

}  // namespace morvena
