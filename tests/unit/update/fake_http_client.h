// A test-only HttpClient: serves canned answers by address, hands a body to
// the sink in pieces of a chosen size and fails its read after it when told
// to, records every request, and moves its clock on by the time an address
// is said to take. An address with no answer fails to connect.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/http_client.h"

namespace morvena::updatetest {

// One address's answer. `body` goes to the sink as it is, `piece` bytes at a
// time (0: in one piece), whatever the status: a test may give a non-200
// answer a body to show that it is not read. With `read_error`, the read
// fails once `body` has been handed on.
struct Canned {
  int status = 200;
  std::string body;
  std::size_t piece = 0;
  std::optional<std::string> read_error;
};

inline Canned Answer(int status, std::string body, std::size_t piece = 0) {
  return Canned{status, std::move(body), piece, std::nullopt};
}

// The read fails with `message` after `before` has arrived.
inline Canned BodyFails(int status, std::string message,
                        std::string before = "", std::size_t piece = 0) {
  return Canned{status, std::move(before), piece, std::move(message)};
}

class FakeClient : public HttpClient {
 public:
  using Clock = std::chrono::steady_clock;
  Clock::time_point now{};

  void Serve(const std::string& url, Result<Canned> answer) {
    answers_.insert_or_assign(url, std::move(answer));
  }
  void Takes(const std::string& url, std::chrono::milliseconds duration) {
    durations_[url] = duration;
  }
  // The request fails as one over its time bound does, taking all of it.
  void TakesItsBudget(const std::string& url) { durations_[url] = kAll; }

  Result<HttpResponse> Get(std::string_view address, std::size_t max_body,
                           std::chrono::milliseconds budget,
                           BodySink& sink) override {
    const std::string url(address);
    requests.emplace_back(url, max_body);
    budgets.push_back(budget);
    if (auto took = durations_.find(url); took != durations_.end()) {
      if (took->second == kAll) {
        now += budget;
        return Fail("GET " + url + ": request took longer than budget");
      }
      now += took->second;
    }
    auto it = answers_.find(url);
    if (it == answers_.end()) return Fail("dial " + url + ": refused");
    if (!it->second) return std::unexpected(it->second.error());
    const Canned& canned = *it->second;
    const std::string_view body = canned.body;
    const std::size_t piece = canned.piece == 0 ? body.size() : canned.piece;
    for (std::size_t at = 0; at < body.size(); at += piece) {
      sink.Take(body.substr(at, std::min(piece, body.size() - at)));
    }
    HttpResponse response{canned.status, {}};
    if (canned.read_error) response.body = Fail(*canned.read_error);
    return response;
  }

  std::vector<std::pair<std::string, std::size_t>> requests;
  std::vector<std::chrono::milliseconds> budgets;

 private:
  static constexpr std::chrono::milliseconds kAll{-1};
  std::map<std::string, Result<Canned>> answers_;
  std::map<std::string, std::chrono::milliseconds> durations_;
};

}  // namespace morvena::updatetest
