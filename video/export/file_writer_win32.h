// The export's own file writer: a filter with one input pin ("in") that takes a byte stream
// (MEDIATYPE_Stream) and writes it to a file. The pin offers IStream over the file, which is how
// the AVI multiplexer writes (it seeks back to complete the headers when it stops); samples that
// arrive through IMemInputPin are written at the byte position their start time gives.
// Used where the platform's writer offers no IStream on its input pin.
// The multiplexer writes a frame in pieces of 64 KiB; pieces that follow each other in the file
// are held while the filter runs and reach it in one large write (kCoalesceBytes at most), before
// anything that reads, seeks elsewhere, sizes, commits or stops, so the file's bytes are the same
// as with a write per piece; once stopped, every write goes straight to the file. A write that fails then fails the call that made it (the next piece, or a seek); what
// was held counts as the pieces of a failed write.
#pragma once

#include <windows.h>
#include <dshow.h>

#include <atomic>
#include <string>

#include "kit_sync.h"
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
  // WriteFile calls made on the file since the filter was made.
  ULONGLONG WriteCalls();
  // A disk that is full once the file reaches LIMIT bytes, for tests of a recording that runs out
  // of space: a write that would make the file longer writes nothing and fails as a full disk
  // does (ERROR_DISK_FULL); writes inside the file still succeed. Without a call the limit is
  // kMuxAddressableBytes.
  void LimitFileSize(ULONGLONG limit);
  // The largest file the writer lets the multiplexer write. The platform's multiplexer keeps
  // file positions in signed 32-bit integers (Wine's does), so past 2^31 it would write every
  // later piece at a wrapped position; the writer refuses the write that would cross this bound
  // (64 MiB below 2^31, more than the largest frame and index piece) as a full disk, so the
  // recording ends whole at the last frame before it.
  static constexpr ULONGLONG kMuxAddressableBytes = 0x80000000ull - 0x4000000ull;

  // Why the file was never made in the current or last run (the error of its creation), or 0
  // when it was (or no run began).
  DWORD CreationError();
  // True once a run has opened (or tried to open) the file: a later run writes it anew.
  bool EverOpened();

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

  // The most bytes held before they are written; a piece this large or larger is written at once.
  static constexpr size_t kCoalesceBytes = 1u << 20;

  void OpenLocked();
  // Writes the held bytes (at pendingStart_, where the file's own pointer is while any are held).
  // S_OK, or the failure as FailLocked gives it (S_FALSE: not to be reported).
  HRESULT FlushPendingLocked();
  HRESULT WriteAtLocked(const void* data, ULONG size, const LONGLONG* position, ULONG* written);
  HRESULT SeekLocked(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* position);
  // Takes a write that cannot go to the file any more (none was made, or an earlier write or seek
  // failed) as done, keeping the position the multiplexer expects.
  HRESULT DropLocked(ULONG size, ULONG* written);
  // A write or seek failed (WHY tells what, ERROR the system's code): logged once per file, and
  // from now on what cannot be written is dropped (see WriteAtLocked). Returns the failure to
  // give the caller this once.
  HRESULT FailLocked(const char* why, DWORD error);

  vkit::Mutex fileMutex_;  // the file and its position
  std::wstring path_;
  HANDLE file_ = INVALID_HANDLE_VALUE;
  ULONGLONG written_ = 0;
  ULONGLONG limit_ = kMuxAddressableBytes;  // LimitFileSize
  // Since the file was opened (or its creation failed) a write, a seek or the creation failed:
  // the multiplexer was told once, and everything it writes since that cannot reach the disk is
  // taken and dropped. A multiplexer whose writes fail never reaches the stopped state (Wine's),
  // and a graph holding it can then never be released, so it must be let finish.
  bool failed_ = false;
  bool told_ = false;           // the failure was returned to the multiplexer once
  DWORD creationError_ = 0;     // the file could not be created in this run
  bool everOpened_ = false;
  ULONGLONG dropPosition_ = 0;  // with no file: where the multiplexer believes it writes
  ULONGLONG dropLength_ = 0;    // with no file: the length it believes the file has
  // The file's position and length as the writes left them (every change goes through here).
  ULONGLONG position_ = 0;
  ULONGLONG length_ = 0;
  std::string pending_;          // bytes answered as written, not yet in the file
  bool coalesce_ = false;        // pending_ has its room: pieces are held
  ULONGLONG pendingStart_ = 0;   // where they go
  std::atomic<bool> stopped_{true};  // this filter is stopped: the multiplexer completes the file
  LONGLONG writeTicks_ = 0;
  ULONGLONG writeCalls_ = 0;
  vkit::BaseInputPin pin_;
  FileStream stream_;
};
