// Source filter: a filter whose pins are all output pins (normally SourceStream pins) that it
// owns. A pin adds itself to its filter when constructed and removes itself when destroyed; the
// filter deletes the pins still listed when it is destroyed.
//
// Pause from stopped activates every connected pin (its allocator committed, its worker thread
// started); Stop deactivates them and returns once every worker thread has ended.
#pragma once

#include <windows.h>
#include <dshow.h>

#include <vector>

#include "kit_sync.h"
#include "base_filter.h"
#include "output_pin.h"

namespace vkit {

class SourceFilter : public BaseFilter {
 public:
  // IMediaFilter
  STDMETHODIMP Stop() override;
  STDMETHODIMP Pause() override;
  STDMETHODIMP Run(REFERENCE_TIME start) override;

  int PinCount() override;
  IPin* PinAt(int index) override;

  // The filter's state lock: guards the state, the clock and the pins' connections. A pin's hooks
  // (GetMediaType, ...) may take it; the kit never holds it when it calls them.
  vkit::Mutex* StateLock() { return &mutex_; }

  // Stops every pin's deliveries at once (see SourceStream::HaltDelivery): call it before the
  // graph is stopped when a filter downstream must receive nothing once it has stopped. The
  // next Pause from stopped delivers again.
  void HaltDelivery();

  // Pin list; used by the pins' constructors and destructors.
  void AddPin(BaseOutputPin* pin);
  void RemovePin(BaseOutputPin* pin);

 protected:
  SourceFilter(IUnknown* outer, const CLSID& clsid);
  // Deletes the pins still listed.
  ~SourceFilter() override;

 private:
  std::vector<BaseOutputPin*> PinsSnapshot();
  vkit::Mutex pins_mutex_;
  std::vector<BaseOutputPin*> pins_;
};

}  // namespace vkit
