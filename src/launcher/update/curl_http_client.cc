#include "update/curl_http_client.h"

namespace morvena {

struct CurlHttpClient::Impl {};

CurlHttpClient::CurlHttpClient() : impl_(std::make_unique<Impl>()) {}
CurlHttpClient::~CurlHttpClient() = default;

Result<HttpResponse> CurlHttpClient::Get(const std::string&, std::size_t) {
  return Fail("not implemented");
}

}  // namespace morvena
