#include "source_filter.h"

#include <algorithm>

#include "source_stream.h"

namespace vkit {

SourceFilter::SourceFilter(IUnknown* outer, const CLSID& clsid) : BaseFilter(outer, clsid) {}

SourceFilter::~SourceFilter() {
  // A pin's destructor removes it from the list: take them out one by one.
  for (;;) {
    BaseOutputPin* pin;
    {
      Lock lock(pins_mutex_);
      if (pins_.empty()) break;
      pin = pins_.back();
      pins_.pop_back();
    }
    delete pin;
  }
}

void SourceFilter::AddPin(BaseOutputPin* pin) {
  Lock lock(pins_mutex_);
  pins_.push_back(pin);
}

void SourceFilter::RemovePin(BaseOutputPin* pin) {
  Lock lock(pins_mutex_);
  pins_.erase(std::remove(pins_.begin(), pins_.end(), pin), pins_.end());
}

std::vector<BaseOutputPin*> SourceFilter::PinsSnapshot() {
  Lock lock(pins_mutex_);
  return pins_;
}

int SourceFilter::PinCount() {
  Lock lock(pins_mutex_);
  return static_cast<int>(pins_.size());
}

IPin* SourceFilter::PinAt(int index) {
  Lock lock(pins_mutex_);
  if (index < 0 || index >= static_cast<int>(pins_.size())) return nullptr;
  return pins_[static_cast<size_t>(index)];
}

HRESULT SourceFilter::Pause() try {
  bool from_stopped;
  {
    Lock lock(mutex_);
    from_stopped = state_ == State_Stopped;
    state_ = State_Paused;
  }
  if (!from_stopped) return S_OK;
  // The pins' threads start after the state has changed, so a worker sees the filter active.
  HRESULT result = S_OK;
  for (BaseOutputPin* pin : PinsSnapshot()) {
    const HRESULT hr = pin->Active();
    if (FAILED(hr) && SUCCEEDED(result)) result = hr;
  }
  return result;
} VKIT_COM_CATCH

HRESULT SourceFilter::Run(REFERENCE_TIME start) try {
  bool from_stopped;
  {
    Lock lock(mutex_);
    from_stopped = state_ == State_Stopped;
  }
  if (from_stopped) {
    const HRESULT hr = Pause();
    if (FAILED(hr)) return hr;
  }
  return BaseFilter::Run(start);
} VKIT_COM_CATCH

HRESULT SourceFilter::Stop() try {
  // Deactivated before the state changes and without the state lock: a worker thread finishing
  // its sample may need the lock, and the pins wait for their threads.
  HRESULT result = S_OK;
  for (BaseOutputPin* pin : PinsSnapshot()) {
    const HRESULT hr = pin->Inactive();
    if (FAILED(hr) && SUCCEEDED(result)) result = hr;
  }
  BaseFilter::Stop();
  return result;
} VKIT_COM_CATCH

void SourceFilter::HaltDelivery() {
  for (BaseOutputPin* pin : PinsSnapshot()) {
    if (auto* stream = dynamic_cast<SourceStream*>(pin)) stream->HaltDelivery();
  }
}

}  // namespace vkit
