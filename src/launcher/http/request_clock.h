// The time bounds of one request and its redirects: the caller's budget for
// the whole chain, and for each hop 30 s to have a connection ready (resolve,
// connect, proxy tunnel) and 10 s for a TLS handshake. The callbacks of the
// transfer mark what the hop has reached; PassedBound says which bound, if
// any, has run out, as the text the failed request carries.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace morvena {

using SteadyClock = std::chrono::steady_clock;

inline constexpr std::chrono::seconds kSetupBound{30};
inline constexpr std::chrono::seconds kHandshakeBound{10};

struct RequestClock {
  SteadyClock::time_point deadline;  // of the whole chain
  std::chrono::milliseconds budget{0};
  SteadyClock::time_point hop_start;
  bool ready = false;  // connected (or reused) and about to send
  bool handshake_begun = false;
  bool in_handshake = false;
  SteadyClock::time_point handshake_start;

  // Starts the chain's clock with `budget` from `now`.
  void Start(SteadyClock::time_point now, std::chrono::milliseconds budget);
  // Starts the next hop's set-up clocks, keeping the chain's deadline.
  void StartHop(SteadyClock::time_point now);
};

// "request took longer than 120 s" and the like, or nothing.
std::optional<std::string> PassedBound(const RequestClock& clock,
                                       SteadyClock::time_point now);

// "120 s", or "2500 ms" for a budget that is not whole seconds.
std::string DurationText(std::chrono::milliseconds duration);

}  // namespace morvena
