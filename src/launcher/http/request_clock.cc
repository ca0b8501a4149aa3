/*
 * Turns time points the caller passes in into the first bound that has run out, without reading a
 * clock itself; Start sets the deadline, and StartHop then resets only what belongs to one hop.
 */
#include "http/request_clock.h"

namespace morvena {

void RequestClock::Start(SteadyClock::time_point now,
                         std::chrono::milliseconds budget_ms) {
  budget = budget_ms;
  deadline = now + budget_ms;
  StartHop(now);
}

void RequestClock::StartHop(SteadyClock::time_point now) {
  // handshake_start may keep its old value, since PassedBound reads it only while in_handshake is
  // set.
  hop_start = now;
  ready = false;
  handshake_begun = false;
  in_handshake = false;
}

std::optional<std::string> PassedBound(const RequestClock& clock,
                                       SteadyClock::time_point now) {
  if (now >= clock.deadline) {
    return "request took longer than " + DurationText(clock.budget);
  }
  if (clock.in_handshake && now - clock.handshake_start > kHandshakeBound) {
    return "TLS handshake timed out after " + DurationText(kHandshakeBound);
  }
  // A begun handshake lifts this bound for the rest of the hop: 35 s after hop_start, a handshake
  // 5 s old breaks neither hop bound.
  if (!clock.ready && !clock.handshake_begun &&
      now - clock.hop_start > kSetupBound) {
    return "connection not established after " + DurationText(kSetupBound);
  }
  return std::nullopt;
}

std::string DurationText(std::chrono::milliseconds duration) {
  const long long ms = duration.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

}  // namespace morvena
