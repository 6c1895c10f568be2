#include "file_writer_win32.h"

#include "video_log.h"

const CLSID CLSID_ExportFileWriter = {0xA1F3D5C2, 0x7B64, 0x4E0A, {0x9C, 0x21, 0x5D, 0x8E, 0x3B, 0x7A, 0x0F, 0x14}};

ExportFileWriter::ExportFileWriter(const wchar_t* path)
    : vkit::BaseFilter(nullptr, CLSID_ExportFileWriter), path_(path != nullptr ? path : L""),
      pin_(this, &mutex_, this, L"in"), stream_(this) {}

ExportFileWriter::~ExportFileWriter() {
  if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
}

IPin* ExportFileWriter::PinAt(int index) { return index == 0 ? static_cast<IPin*>(&pin_) : nullptr; }

HRESULT ExportFileWriter::PinCheckMediaType(const AM_MEDIA_TYPE& mt) {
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
    // multiplexer completes it after this filter has stopped.
    vkit::Lock lock(fileMutex_);
    const HRESULT hr = OpenLocked();
    if (FAILED(hr)) return hr;
  }
  return vkit::BaseFilter::Pause();
}

HRESULT ExportFileWriter::Stop() {
  {
    vkit::Lock lock(fileMutex_);
    if (file_ != INVALID_HANDLE_VALUE) FlushFileBuffers(file_);
  }
  return vkit::BaseFilter::Stop();
}

HRESULT ExportFileWriter::OpenLocked() {
  if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
  file_ = CreateFileW(path_.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                      CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  written_ = 0;
  full_ = false;
  if (file_ == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    LogMessage("export file writer: cannot create %S (error %lu)\n", path_.c_str(), error);
    return HRESULT_FROM_WIN32(error);
  }
  return S_OK;
}

namespace {

bool isDiskFull(DWORD error) { return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL; }

}  // namespace

HRESULT ExportFileWriter::WriteAtLocked(const void* data, ULONG size, const LONGLONG* position, ULONG* written) {
  if (written) *written = 0;
  if (file_ == INVALID_HANDLE_VALUE) return E_UNEXPECTED;
  if (position != nullptr) {
    LARGE_INTEGER to;
    to.QuadPart = *position;
    if (!SetFilePointerEx(file_, to, nullptr, FILE_BEGIN)) return HRESULT_FROM_WIN32(GetLastError());
  }
  if (full_ || limit_ != ~0ull) {
    LARGE_INTEGER here = {}, zero = {}, length = {};
    if (!SetFilePointerEx(file_, zero, &here, FILE_CURRENT) || !GetFileSizeEx(file_, &length))
      return HRESULT_FROM_WIN32(GetLastError());
    const ULONGLONG end = static_cast<ULONGLONG>(here.QuadPart) + size;
    if (full_ && end > static_cast<ULONGLONG>(length.QuadPart)) {
      // The disk filled up earlier in this file, and the failure went back to the multiplexer
      // then. What it writes past the end since (its queue and index when it stops) is dropped
      // as if written: a multiplexer whose final writes fail never reaches the stopped state
      // (Wine's), and a graph holding it can then never be released. Writes inside the file (the
      // headers it completes) still go to the disk, so the file keeps every frame stored before.
      LARGE_INTEGER skip;
      skip.QuadPart = size;
      SetFilePointerEx(file_, skip, nullptr, FILE_CURRENT);
      if (written) *written = size;
      return S_OK;
    }
    if (end > limit_) return DiskFullLocked(ERROR_DISK_FULL);
  }
  DWORD done = 0;
  LARGE_INTEGER t0, t1;
  QueryPerformanceCounter(&t0);
  const BOOL ok = WriteFile(file_, data, size, &done, nullptr);
  QueryPerformanceCounter(&t1);
  writeTicks_ += t1.QuadPart - t0.QuadPart;
  if (!ok) {
    const DWORD error = GetLastError();
    return isDiskFull(error) ? DiskFullLocked(error) : HRESULT_FROM_WIN32(error);
  }
  written_ += done;
  if (written) *written = done;
  return done == size ? S_OK : DiskFullLocked(ERROR_DISK_FULL);
}

HRESULT ExportFileWriter::DiskFullLocked(DWORD error) {
  if (!full_) {
    LARGE_INTEGER length = {};
    GetFileSizeEx(file_, &length);
    LogMessage("export file writer: the disk is full (error %lu): %S ends at byte %llu, and what is written "
               "past it is dropped\n",
               error, path_.c_str(), static_cast<unsigned long long>(length.QuadPart));
  }
  full_ = true;
  return HRESULT_FROM_WIN32(error);
}

HRESULT ExportFileWriter::PinReceive(IMediaSample* sample) {
  BYTE* data = nullptr;
  if (FAILED(sample->GetPointer(&data)) || data == nullptr) return E_POINTER;
  const long length = sample->GetActualDataLength();
  if (length < 0) return E_INVALIDARG;
  REFERENCE_TIME start = 0, stop = 0;
  const bool placed = SUCCEEDED(sample->GetTime(&start, &stop));
  vkit::Lock lock(fileMutex_);
  return WriteAtLocked(data, static_cast<ULONG>(length), placed ? &start : nullptr, nullptr);
}

HRESULT ExportFileWriter::PinEndOfStream() {
  vkit::Lock lock(fileMutex_);
  if (file_ != INVALID_HANDLE_VALUE) FlushFileBuffers(file_);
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

LONGLONG ExportFileWriter::WriteTicks() {
  vkit::Lock lock(fileMutex_);
  return writeTicks_;
}

// ---- IStream over the file ----

HRESULT ExportFileWriter::FileStream::QueryInterface(REFIID riid, void** out) {
  return owner_->pin_.QueryInterface(riid, out);
}
ULONG ExportFileWriter::FileStream::AddRef() { return owner_->pin_.AddRef(); }
ULONG ExportFileWriter::FileStream::Release() { return owner_->pin_.Release(); }

HRESULT ExportFileWriter::FileStream::Read(void* data, ULONG size, ULONG* read) {
  if (read) *read = 0;
  if (data == nullptr) return STG_E_INVALIDPOINTER;
  vkit::Lock lock(owner_->fileMutex_);
  if (owner_->file_ == INVALID_HANDLE_VALUE) return E_UNEXPECTED;
  DWORD done = 0;
  if (!ReadFile(owner_->file_, data, size, &done, nullptr)) return HRESULT_FROM_WIN32(GetLastError());
  if (read) *read = done;
  return done == size ? S_OK : S_FALSE;
}

HRESULT ExportFileWriter::FileStream::Write(const void* data, ULONG size, ULONG* written) {
  if (data == nullptr) return STG_E_INVALIDPOINTER;
  vkit::Lock lock(owner_->fileMutex_);
  return owner_->WriteAtLocked(data, size, nullptr, written);
}

HRESULT ExportFileWriter::FileStream::Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* position) {
  if (origin > STREAM_SEEK_END) return STG_E_INVALIDFUNCTION;
  vkit::Lock lock(owner_->fileMutex_);
  if (owner_->file_ == INVALID_HANDLE_VALUE) return E_UNEXPECTED;
  LARGE_INTEGER now;
  // STREAM_SEEK_SET/CUR/END have the values of FILE_BEGIN/CURRENT/END.
  if (!SetFilePointerEx(owner_->file_, move, &now, origin)) return STG_E_INVALIDFUNCTION;
  if (position) position->QuadPart = static_cast<ULONGLONG>(now.QuadPart);
  return S_OK;
}

HRESULT ExportFileWriter::FileStream::SetSize(ULARGE_INTEGER size) {
  vkit::Lock lock(owner_->fileMutex_);
  if (owner_->file_ == INVALID_HANDLE_VALUE) return E_UNEXPECTED;
  LARGE_INTEGER here = {}, zero = {}, to;
  SetFilePointerEx(owner_->file_, zero, &here, FILE_CURRENT);
  to.QuadPart = static_cast<LONGLONG>(size.QuadPart);
  const bool ok = SetFilePointerEx(owner_->file_, to, nullptr, FILE_BEGIN) && SetEndOfFile(owner_->file_);
  SetFilePointerEx(owner_->file_, here, nullptr, FILE_BEGIN);
  return ok ? S_OK : STG_E_MEDIUMFULL;
}

HRESULT ExportFileWriter::FileStream::Commit(DWORD) {
  vkit::Lock lock(owner_->fileMutex_);
  if (owner_->file_ != INVALID_HANDLE_VALUE) FlushFileBuffers(owner_->file_);
  return S_OK;
}

HRESULT ExportFileWriter::FileStream::Stat(STATSTG* stat, DWORD) {
  if (stat == nullptr) return STG_E_INVALIDPOINTER;
  ZeroMemory(stat, sizeof *stat);
  vkit::Lock lock(owner_->fileMutex_);
  if (owner_->file_ == INVALID_HANDLE_VALUE) return E_UNEXPECTED;
  LARGE_INTEGER size;
  if (!GetFileSizeEx(owner_->file_, &size)) return STG_E_ACCESSDENIED;
  stat->type = STGTY_STREAM;
  stat->cbSize.QuadPart = static_cast<ULONGLONG>(size.QuadPart);
  return S_OK;
}
