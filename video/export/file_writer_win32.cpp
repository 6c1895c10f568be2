#include "file_writer_win32.h"

#include <new>

#include <algorithm>

#include "video_log.h"

const CLSID CLSID_ExportFileWriter = {0xA1F3D5C2, 0x7B64, 0x4E0A, {0x9C, 0x21, 0x5D, 0x8E, 0x3B, 0x7A, 0x0F, 0x14}};

// No file is touched here: creation waits for the first Pause, so a bad path is reported there.
ExportFileWriter::ExportFileWriter(const wchar_t* path)
    : vkit::BaseFilter(nullptr, CLSID_ExportFileWriter), path_(path != nullptr ? path : L""),
      pin_(this, &mutex_, this, L"in"), stream_(this) {}

ExportFileWriter::~ExportFileWriter() {
  if (file_ != INVALID_HANDLE_VALUE) {
    FlushPendingLocked();
    CloseHandle(file_);
  }
}

IPin* ExportFileWriter::PinAt(int index) { return index == 0 ? static_cast<IPin*>(&pin_) : nullptr; }

HRESULT ExportFileWriter::PinCheckMediaType(const AM_MEDIA_TYPE& mt) {
  // Only the major type is checked; every subtype is accepted. S_FALSE means refusal although it
  // is a success code, so a caller must compare with S_OK.
  return IsEqualGUID(mt.majortype, MEDIATYPE_Stream) ? S_OK : S_FALSE;
}

HRESULT ExportFileWriter::PinQueryInterface(REFIID riid, void** out) {
  if (IsEqualIID(riid, IID_IStream)) {
    *out = static_cast<IStream*>(&stream_);
    return S_OK;
  }
  return E_NOINTERFACE;
}

HRESULT ExportFileWriter::Pause() {
  bool fromStopped;
  {
    vkit::Lock lock(mutex_);
    fromStopped = state_ == State_Stopped;
  }
  if (fromStopped) {
    // Each run writes the file anew; the last run's file stays open until then, because the
    // multiplexer completes it after this filter has stopped. A file that cannot be made does
    // not stop the run: the multiplexer's first write is refused with the reason, so the
    // recording ends as a refused one (the handshake still answered), and everything after it is
    // dropped, so the multiplexer can stop and the graph be released.
    vkit::Lock lock(fileMutex_);
    OpenLocked();
  }
  const HRESULT hr = vkit::BaseFilter::Pause();
  if (SUCCEEDED(hr)) stopped_.store(false, std::memory_order_release);
  return hr;
}

HRESULT ExportFileWriter::Stop() {
  stopped_.store(true, std::memory_order_release);
  {
    vkit::Lock lock(fileMutex_);
    if (file_ != INVALID_HANDLE_VALUE) {
      FlushPendingLocked();
      FlushFileBuffers(file_);
    }
  }
  return vkit::BaseFilter::Stop();
}

void ExportFileWriter::OpenLocked() {
  if (file_ != INVALID_HANDLE_VALUE) {
    FlushPendingLocked();
    CloseHandle(file_);
  }
  pending_.clear();
  // Pieces are held only in room made here: an allocation during the run would throw into the
  // platform's multiplexer. Without the room each piece is written as it comes.
  try {
    pending_.reserve(kCoalesceBytes);
    coalesce_ = true;
  } catch (const std::bad_alloc&) {
    coalesce_ = false;
  }
  file_ = CreateFileW(path_.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                      CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  everOpened_ = true;
  written_ = 0;
  position_ = length_ = 0;
  failed_ = told_ = false;
  creationError_ = 0;
  dropPosition_ = dropLength_ = 0;
  if (file_ == INVALID_HANDLE_VALUE) {
    creationError_ = GetLastError();
    if (creationError_ == 0) creationError_ = ERROR_INVALID_HANDLE;
    failed_ = true;
    LogMessage("export file writer: cannot create %S (error %lu): nothing of this run is stored\n", path_.c_str(),
               creationError_);
  }
}

namespace {

bool isDiskFull(DWORD error) { return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL; }

}  // namespace

HRESULT ExportFileWriter::FailLocked(const char* why, DWORD error) {
  if (!failed_)
    LogMessage("export file writer: %s (error %lu): %S ends at byte %llu, and what is written past it is dropped\n",
               why, error, path_.c_str(), static_cast<unsigned long long>(length_));
  failed_ = true;
  // Once this filter has stopped, the multiplexer is completing the file: a failure then is
  // dropped too, or it would never stop. During the run it hears of the first one, which ends
  // the recording as a refused one.
  if (told_ || stopped_.load(std::memory_order_acquire)) return S_FALSE;
  told_ = true;
  return HRESULT_FROM_WIN32(error);
}

HRESULT ExportFileWriter::DropLocked(ULONG size, ULONG* written) {
  if (file_ == INVALID_HANDLE_VALUE) {
    dropPosition_ += size;
    dropLength_ = std::max(dropLength_, dropPosition_);
  } else {
    position_ += size;
    LARGE_INTEGER to;
    to.QuadPart = static_cast<LONGLONG>(position_);
    SetFilePointerEx(file_, to, nullptr, FILE_BEGIN);
  }
  if (written) *written = size;
  return S_OK;
}

HRESULT ExportFileWriter::WriteAtLocked(const void* data, ULONG size, const LONGLONG* position, ULONG* written) {
  if (written) *written = 0;
  if (file_ == INVALID_HANDLE_VALUE) {
    // No file in this run (it could not be made, or the writer never ran).
    if (position != nullptr) dropPosition_ = static_cast<ULONGLONG>(std::max<LONGLONG>(*position, 0));
    if (!failed_) {
      failed_ = true;
      creationError_ = ERROR_INVALID_HANDLE;
    }
    if (!told_ && !stopped_.load(std::memory_order_acquire)) {
      told_ = true;
      return HRESULT_FROM_WIN32(creationError_);
    }
    return DropLocked(size, written);
  }
  if (position != nullptr && !(static_cast<ULONGLONG>(*position) == position_ && !pending_.empty())) {
    // Elsewhere than where the held bytes end: they go first.
    const HRESULT flushed = FlushPendingLocked();
    if (flushed != S_OK) return flushed == S_FALSE ? DropLocked(size, written) : flushed;
    LARGE_INTEGER to;
    to.QuadPart = *position;
    if (!SetFilePointerEx(file_, to, nullptr, FILE_BEGIN)) {
      const DWORD error = GetLastError();
      const HRESULT hr = failed_ ? S_FALSE : FailLocked("a seek failed", error);
      if (hr != S_FALSE) return hr;
      if (written) *written = size;
      return S_OK;
    }
    position_ = static_cast<ULONGLONG>(*position);
  }
  const ULONGLONG end = position_ + size;
  if (end > length_) {
    // The file would grow.
    if (failed_) return DropLocked(size, written);
    if (end > limit_) {
      // Everything before the refused write is in the file.
      const HRESULT flushed = FlushPendingLocked();
      if (flushed != S_OK) return flushed == S_FALSE ? DropLocked(size, written) : flushed;
      if (limit_ == kMuxAddressableBytes) {
        const HRESULT hr = FailLocked("the file reached the largest size the multiplexer can address",
                                      ERROR_FILE_TOO_LARGE);
        return hr == S_FALSE ? DropLocked(size, written) : hr;
      }
      const HRESULT hr = FailLocked("the disk is full", ERROR_DISK_FULL);
      return hr == S_FALSE ? DropLocked(size, written) : hr;
    }
  }
  if (coalesce_ && size < kCoalesceBytes && !stopped_.load(std::memory_order_acquire)) {
    // Held with the pieces before it, to reach the file in one large write. Once this filter has
    // stopped nothing is held: what the multiplexer writes then completes the file, which is
    // read as soon as the graph has stopped.
    if (pending_.size() + size > kCoalesceBytes) {
      const HRESULT flushed = FlushPendingLocked();
      if (flushed != S_OK) return flushed == S_FALSE ? DropLocked(size, written) : flushed;
    }
    if (pending_.empty()) pendingStart_ = position_;
    pending_.append(static_cast<const char*>(data), size);
    position_ = end;
    length_ = std::max(length_, position_);
    if (written) *written = size;
    return S_OK;
  }
  {
    const HRESULT flushed = FlushPendingLocked();
    if (flushed != S_OK) return flushed == S_FALSE ? DropLocked(size, written) : flushed;
  }
  DWORD done = 0;
  LARGE_INTEGER t0, t1;
  QueryPerformanceCounter(&t0);
  writeCalls_ += 1;
  const BOOL ok = WriteFile(file_, data, size, &done, nullptr);
  QueryPerformanceCounter(&t1);
  writeTicks_ += t1.QuadPart - t0.QuadPart;
  if (ok && done == size) {
    position_ = end;
    length_ = std::max(length_, position_);
    written_ += done;
    if (written) *written = done;
    return S_OK;
  }
  const DWORD error = !ok ? GetLastError() : ERROR_DISK_FULL;
  if (ok) written_ += done;
  if (!failed_) {
    // What part reached the disk is read back from the file.
    LARGE_INTEGER here = {}, zero = {}, length = {};
    if (SetFilePointerEx(file_, zero, &here, FILE_CURRENT)) position_ = static_cast<ULONGLONG>(here.QuadPart);
    if (GetFileSizeEx(file_, &length)) length_ = static_cast<ULONGLONG>(length.QuadPart);
    const HRESULT hr = FailLocked(isDiskFull(error) ? "the disk is full" : "a write failed", error);
    if (hr != S_FALSE) {
      if (written) *written = ok ? done : 0;
      return hr;
    }
  }
  // After the first failure nothing more is reported: the rest is taken as written.
  position_ = end - size;
  return DropLocked(size, written);
}

HRESULT ExportFileWriter::FlushPendingLocked() {
  if (pending_.empty()) return S_OK;
  const ULONGLONG size = pending_.size();
  DWORD done = 0;
  LARGE_INTEGER t0, t1;
  QueryPerformanceCounter(&t0);
  writeCalls_ += 1;
  const BOOL ok = WriteFile(file_, pending_.data(), static_cast<DWORD>(size), &done, nullptr);
  QueryPerformanceCounter(&t1);
  writeTicks_ += t1.QuadPart - t0.QuadPart;
  pending_.clear();
  if (ok) written_ += done;
  if (ok && done == size) return S_OK;
  // The held pieces were answered as written: what reached the disk is read back from the file,
  // and the rest is lost as a failed write's bytes are. The multiplexer's position stays where
  // its writes took it.
  const DWORD error = !ok ? GetLastError() : ERROR_DISK_FULL;
  LARGE_INTEGER length = {}, to;
  if (GetFileSizeEx(file_, &length)) length_ = static_cast<ULONGLONG>(length.QuadPart);
  to.QuadPart = static_cast<LONGLONG>(position_);
  SetFilePointerEx(file_, to, nullptr, FILE_BEGIN);
  if (failed_) return S_FALSE;
  return FailLocked(isDiskFull(error) ? "the disk is full" : "a write failed", error);
}

HRESULT ExportFileWriter::SeekLocked(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* position) {
  if (file_ == INVALID_HANDLE_VALUE) {
    // No file: the position the multiplexer would have, so that it can complete its work.
    const LONGLONG base = origin == STREAM_SEEK_SET   ? 0
                          : origin == STREAM_SEEK_CUR ? static_cast<LONGLONG>(dropPosition_)
                                                      : static_cast<LONGLONG>(dropLength_);
    if (move.QuadPart < -base) return STG_E_INVALIDFUNCTION;
    dropPosition_ = static_cast<ULONGLONG>(base + move.QuadPart);
    if (position) position->QuadPart = dropPosition_;
    return S_OK;
  }
  if (!pending_.empty()) {
    // Asking where the held bytes end (or going there) moves nothing; any other seek puts them
    // in the file first.
    const LONGLONG base = origin == STREAM_SEEK_SET   ? 0
                          : origin == STREAM_SEEK_CUR ? static_cast<LONGLONG>(position_)
                                                      : static_cast<LONGLONG>(length_);
    if (base + move.QuadPart == static_cast<LONGLONG>(position_)) {
      if (position) position->QuadPart = position_;
      return S_OK;
    }
    const HRESULT flushed = FlushPendingLocked();
    if (flushed != S_OK && flushed != S_FALSE) return flushed;
  }
  LARGE_INTEGER now;
  // STREAM_SEEK_SET/CUR/END have the values of FILE_BEGIN/CURRENT/END.
  if (!SetFilePointerEx(file_, move, &now, origin)) {
    const DWORD error = GetLastError();
    if (error == ERROR_NEGATIVE_SEEK) return STG_E_INVALIDFUNCTION;  // the file is still right
    const HRESULT hr = FailLocked("a seek failed", error);
    if (hr != S_FALSE) return STG_E_INVALIDFUNCTION;
    if (position) position->QuadPart = position_;
    return S_OK;
  }
  position_ = static_cast<ULONGLONG>(now.QuadPart);
  if (position) position->QuadPart = position_;
  return S_OK;
}

DWORD ExportFileWriter::CreationError() {
  vkit::Lock lock(fileMutex_);
  return file_ == INVALID_HANDLE_VALUE ? creationError_ : 0;
}

bool ExportFileWriter::EverOpened() {
  vkit::Lock lock(fileMutex_);
  return everOpened_;
}

HRESULT ExportFileWriter::PinReceive(IMediaSample* sample) {
  BYTE* data = nullptr;
  if (FAILED(sample->GetPointer(&data)) || data == nullptr) return E_POINTER;
  const long length = sample->GetActualDataLength();
  if (length < 0) return E_INVALIDARG;
  REFERENCE_TIME start = 0, stop = 0;
  // On this stream connection the sample's start time is a byte offset, not a time: a start of
  // 4096 with 512 bytes of data fills bytes 4096 to 4607. A sample without a time continues at the
  // file pointer.
  const bool placed = SUCCEEDED(sample->GetTime(&start, &stop));
  vkit::Lock lock(fileMutex_);
  return WriteAtLocked(data, static_cast<ULONG>(length), placed ? &start : nullptr, nullptr);
}

HRESULT ExportFileWriter::PinEndOfStream() {
  vkit::Lock lock(fileMutex_);
  if (file_ != INVALID_HANDLE_VALUE) {
    FlushPendingLocked();
    FlushFileBuffers(file_);
  }
  return S_OK;
}

ULONGLONG ExportFileWriter::BytesWritten() {
  vkit::Lock lock(fileMutex_);
  return written_;
}

void ExportFileWriter::LimitFileSize(ULONGLONG limit) {
  vkit::Lock lock(fileMutex_);
  limit_ = limit;
}

ULONGLONG ExportFileWriter::WriteCalls() {
  vkit::Lock lock(fileMutex_);
  return writeCalls_;
}

// Performance counter ticks spent inside WriteFile, failed writes included; divide by
// QueryPerformanceFrequency for seconds. OpenLocked resets the byte count but not this sum.
LONGLONG ExportFileWriter::WriteTicks() {
  vkit::Lock lock(fileMutex_);
  return writeTicks_;
}

// ---- IStream over the file ----

HRESULT ExportFileWriter::FileStream::QueryInterface(REFIID riid, void** out) {
  // Identity and lifetime are the pin's: the stream is a member of the filter and keeps no count
  // of its own.
  return owner_->pin_.QueryInterface(riid, out);
}
ULONG ExportFileWriter::FileStream::AddRef() { return owner_->pin_.AddRef(); }
ULONG ExportFileWriter::FileStream::Release() { return owner_->pin_.Release(); }

HRESULT ExportFileWriter::FileStream::Read(void* data, ULONG size, ULONG* read) {
  if (read) *read = 0;
  if (data == nullptr) return STG_E_INVALIDPOINTER;
  vkit::Lock lock(owner_->fileMutex_);
  if (owner_->file_ == INVALID_HANDLE_VALUE) return S_FALSE;  // nothing was stored
  owner_->FlushPendingLocked();
  DWORD done = 0;
  if (!ReadFile(owner_->file_, data, size, &done, nullptr)) return HRESULT_FROM_WIN32(GetLastError());
  owner_->position_ += done;
  if (read) *read = done;
  return done == size ? S_OK : S_FALSE;
}

HRESULT ExportFileWriter::FileStream::Write(const void* data, ULONG size, ULONG* written) {
  if (data == nullptr) return STG_E_INVALIDPOINTER;
  vkit::Lock lock(owner_->fileMutex_);
  // Writes wherever the last Seek, read or write left the pointer, including a sample's write, so
  // a caller patching a header seeks first.
  return owner_->WriteAtLocked(data, size, nullptr, written);
}

HRESULT ExportFileWriter::FileStream::Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* position) {
  if (origin > STREAM_SEEK_END) return STG_E_INVALIDFUNCTION;
  vkit::Lock lock(owner_->fileMutex_);
  return owner_->SeekLocked(move, origin, position);
}

HRESULT ExportFileWriter::FileStream::SetSize(ULARGE_INTEGER size) {
  vkit::Lock lock(owner_->fileMutex_);
  if (owner_->file_ == INVALID_HANDLE_VALUE) {
    owner_->dropLength_ = size.QuadPart;
    return S_OK;
  }
  owner_->FlushPendingLocked();
  if (owner_->failed_) return S_OK;  // the file keeps what it has
  LARGE_INTEGER here = {}, to;
  here.QuadPart = static_cast<LONGLONG>(owner_->position_);
  to.QuadPart = static_cast<LONGLONG>(size.QuadPart);
  const bool ok = SetFilePointerEx(owner_->file_, to, nullptr, FILE_BEGIN) && SetEndOfFile(owner_->file_);
  SetFilePointerEx(owner_->file_, here, nullptr, FILE_BEGIN);
  if (ok) owner_->length_ = size.QuadPart;
  return ok ? S_OK : STG_E_MEDIUMFULL;
}

HRESULT ExportFileWriter::FileStream::Commit(DWORD) {
  vkit::Lock lock(owner_->fileMutex_);
  if (owner_->file_ != INVALID_HANDLE_VALUE) {
    owner_->FlushPendingLocked();
    FlushFileBuffers(owner_->file_);
  }
  return S_OK;
}

HRESULT ExportFileWriter::FileStream::Stat(STATSTG* stat, DWORD) {
  if (stat == nullptr) return STG_E_INVALIDPOINTER;
  ZeroMemory(stat, sizeof *stat);
  vkit::Lock lock(owner_->fileMutex_);
  stat->type = STGTY_STREAM;
  stat->cbSize.QuadPart = owner_->file_ == INVALID_HANDLE_VALUE ? owner_->dropLength_ : owner_->length_;
  return S_OK;
}
