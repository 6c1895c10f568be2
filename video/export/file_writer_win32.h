// The export's own file writer: a filter with one input pin ("in") that takes a byte stream
// (MEDIATYPE_Stream) and writes it to a file. The pin offers IStream over the file, which is how
// the AVI multiplexer writes (it seeks back to complete the headers when it stops); samples that
// arrive through IMemInputPin are written at the byte position their start time gives.
// Used where the platform's writer offers no IStream on its input pin.
#pragma once

#include <windows.h>
#include <dshow.h>

#include <string>

#include "base_filter.h"
#include "input_pin.h"

// {A1F3D5C2-7B64-4E0A-9C21-5D8E3B7A0F14}: names the filter's type; never registered.
extern const CLSID CLSID_ExportFileWriter;

class ExportFileWriter : public vkit::BaseFilter, public vkit::InputPinSink {
 public:
  // Reference count 0: the caller takes the first reference.
  explicit ExportFileWriter(const wchar_t* path);
  ~ExportFileWriter() override;

  STDMETHODIMP Stop() override;
  STDMETHODIMP Pause() override;
  int PinCount() override { return 1; }
  IPin* PinAt(int index) override;

  HRESULT PinCheckMediaType(const AM_MEDIA_TYPE& mt) override;
  HRESULT PinSetMediaType(const AM_MEDIA_TYPE&) override { return S_OK; }
  HRESULT PinReceive(IMediaSample* sample) override;
  HRESULT PinEndOfStream() override;
  HRESULT PinBeginFlush() override { return S_OK; }
  HRESULT PinEndFlush() override { return S_OK; }
  HRESULT PinQueryInterface(REFIID riid, void** out) override;

  // Bytes written to the file since it was opened, and the performance-counter ticks spent in
  // the file writes (for the benchmark).
  ULONGLONG BytesWritten();
  LONGLONG WriteTicks();
  // A disk that is full once the file reaches LIMIT bytes, for tests of a recording that runs out
  // of space: a write that would make the file longer writes nothing and fails as a full disk
  // does (ERROR_DISK_FULL); writes inside the file still succeed.
  void LimitFileSize(ULONGLONG limit);

 private:
  // IStream over the file; its IUnknown is the pin's.
  class FileStream final : public IStream {
   public:
    explicit FileStream(ExportFileWriter* owner) : owner_(owner) {}
    STDMETHODIMP QueryInterface(REFIID riid, void** out) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;
    STDMETHODIMP Read(void* data, ULONG size, ULONG* read) override;
    STDMETHODIMP Write(const void* data, ULONG size, ULONG* written) override;
    STDMETHODIMP Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* position) override;
    STDMETHODIMP SetSize(ULARGE_INTEGER size) override;
    STDMETHODIMP CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override { return E_NOTIMPL; }
    STDMETHODIMP Commit(DWORD) override;
    STDMETHODIMP Revert() override { return E_NOTIMPL; }
    STDMETHODIMP LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
    STDMETHODIMP UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
    STDMETHODIMP Stat(STATSTG* stat, DWORD flags) override;
    STDMETHODIMP Clone(IStream**) override { return E_NOTIMPL; }

   private:
    ExportFileWriter* owner_;
  };

  HRESULT OpenLocked();
  HRESULT WriteAtLocked(const void* data, ULONG size, const LONGLONG* position, ULONG* written);
  // A write failed for lack of space: logged (once per file), and from now on writes past the
  // end of the file are dropped (see WriteAtLocked). Returns the failure to give the caller.
  HRESULT DiskFullLocked(DWORD error);

  std::mutex fileMutex_;  // the file and its position
  std::wstring path_;
  HANDLE file_ = INVALID_HANDLE_VALUE;
  ULONGLONG written_ = 0;
  ULONGLONG limit_ = ~0ull;  // LimitFileSize
  bool full_ = false;        // a write failed for lack of space since the file was opened
  LONGLONG writeTicks_ = 0;
  vkit::BaseInputPin pin_;
  FileStream stream_;
};
