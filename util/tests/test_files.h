// Files for the Windows tests: a temporary folder of the test's own (removed with everything in
// it), whole-file reads and writes, and the Unix path of a file for the host's own programs
// (ffmpeg, ImageMagick), which Wine starts from a Windows program like any other.
#pragma once

#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "win/win_handle.h"

namespace utiltest {

class TempFolder {
public:
  explicit TempFolder(const std::string& name) {
    char tmp[MAX_PATH + 1] = {};
    GetTempPathA(sizeof tmp, tmp);
    path_ = std::string(tmp) + name + "-" + std::to_string(GetCurrentProcessId());
    remove();
    CreateDirectoryA(path_.c_str(), nullptr);
  }
  ~TempFolder() { remove(); }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "\\" + name; }

private:
  void remove() {
    const std::string from = path_ + '\0';  // the list ends with a second zero
    SHFILEOPSTRUCTA op = {};
    op.wFunc = FO_DELETE;
    op.pFrom = from.c_str();
    op.fFlags = FOF_NO_UI;
    SHFileOperationA(&op);
  }
  std::string path_;
};

inline bool fileExists(const std::string& path) {
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

inline std::string readFile(const std::string& path) {
  winbench::UniqueHandle f(CreateFileA(path.c_str(), GENERIC_READ,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                       OPEN_EXISTING, 0, nullptr));
  std::string text;
  if (!f) return text;
  char buf[65536];
  DWORD got = 0;
  while (ReadFile(f.get(), buf, sizeof buf, &got, nullptr) && got) text.append(buf, got);
  return text;
}

inline bool writeFile(const std::string& path, const std::string& bytes) {
  winbench::UniqueHandle f(CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  DWORD written = 0;
  return f && WriteFile(f.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
         written == bytes.size();
}

// The Unix path Wine maps PATH to; "" outside Wine.
inline std::string unixPath(const std::string& path) {
  using Fn = char*(CDECL*)(LPCWSTR);
  const auto fn = reinterpret_cast<Fn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "wine_get_unix_file_name")));
  if (fn == nullptr) return "";
  std::wstring wide(path.begin(), path.end());
  char* unix = fn(wide.c_str());
  if (unix == nullptr) return "";
  std::string out = unix;
  HeapFree(GetProcessHeap(), 0, unix);
  return out;
}

// Runs a shell command line of the host (paths in it as unixPath gives them, in single quotes)
// and waits until it has ended, up to TIMEOUTMS. Wine hands out no waitable handle or exit code
// for a Unix process, so the command touches MARKER (a Windows path) when it is done.
inline bool runHostCommand(const std::string& command, const std::string& marker, DWORD timeoutMs = 60000) {
  const std::string line = "/bin/sh -c \"" + command + "; touch '" + unixPath(marker) + "'\"";
  std::vector<char> cmd(line.begin(), line.end());
  cmd.push_back('\0');
  STARTUPINFOA si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  if (!CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    return false;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  const ULONGLONG until = GetTickCount64() + timeoutMs;
  while (!fileExists(marker)) {
    if (GetTickCount64() >= until) return false;
    Sleep(20);
  }
  return true;
}

// An ANSI path (as TempFolder makes them) in UTF-16.
inline std::wstring widen(const std::string& ansi) {
  std::wstring out(ansi.size() + 1, L'\0');
  const int n = MultiByteToWideChar(CP_ACP, 0, ansi.c_str(), -1, out.data(), static_cast<int>(out.size()));
  out.resize(n > 0 ? static_cast<std::size_t>(n - 1) : 0);
  return out;
}

// The names of the files in FOLDER, as the system holds them (UTF-16), in the order it lists them.
inline std::vector<std::wstring> fileNamesIn(const std::string& folder) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW found;
  const HANDLE find = FindFirstFileW((widen(folder) + L"\\*").c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return names;
  do {
    const std::wstring name = found.cFileName;
    if (name != L"." && name != L"..") names.push_back(name);
  } while (FindNextFileW(find, &found));
  FindClose(find);
  return names;
}

// A whole file read by its UTF-16 name.
inline std::string readWideFile(const std::wstring& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return "(missing)";
  std::string bytes(GetFileSize(file, nullptr), '\0');
  DWORD read = 0;
  if (!bytes.empty()) ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr);
  CloseHandle(file);
  bytes.resize(read);
  return bytes;
}

// Text as UTF-8 for a failure message.
inline std::string narrow(const std::wstring& text) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? static_cast<std::size_t>(n) : 1, '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, out.data(), n, nullptr, nullptr);
  out.resize(out.size() - 1);
  return out;
}

}  // namespace utiltest
