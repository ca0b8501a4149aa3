/*
 * Offers a request whose body comes back as one string, built on the virtual Get and a sink that
 * gathers the pieces.
 */
#include "http/http_client.h"

#include <utility>

namespace morvena {
namespace {

class StringSink : public BodySink {
 public:
  void Take(std::string_view bytes) override { text.append(bytes); }

  std::string text;
};

}  // namespace

Result<HttpTextResponse> HttpClient::GetText(std::string_view url,
                                             std::size_t max_body,
                                             std::chrono::milliseconds budget) {
  StringSink sink;
  Result<HttpResponse> response = Get(url, max_body, budget, sink);
  if (!response) return std::unexpected(response.error());
  HttpTextResponse answer{response->status, std::move(sink.text)};
  // Replaces the text gathered so far, so a partial body is never returned as a whole one.
  if (!response->body) answer.body = std::unexpected(response->body.error());
  return answer;
}

}  // namespace morvena
