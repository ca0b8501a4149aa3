// Work that a wait can take up in small pieces: whoever waits on something
// else (the network) calls Step whenever it would otherwise sleep, one slice
// at a time, so the work makes progress on the one thread without holding
// up what is waited for by more than one slice. Nothing here fails: the work
// keeps its own verdict for whoever asks for its result later.
#pragma once

namespace morvena {

class IdleWork {
 public:
  virtual ~IdleWork() = default;
  // Does one bounded slice of the work (a millisecond or two); false once
  // nothing is left to do, and on every later call.
  virtual bool Step() = 0;
};

}  // namespace morvena
