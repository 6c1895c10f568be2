#include "app_win32.h"

#include <new>

#include <commdlg.h>
#include <ole2.h>

#include <cstring>

#include "frame_win32.h"

namespace {

CWinApp* g_app = nullptr;
// Set when the program itself asks its message loop to end (AfxPostQuitMessage).
bool g_quitAsked = false;

// Closes a registry key on every path.
class RegKey {
 public:
  explicit RegKey(HKEY key = nullptr) : key_(key) {}
  ~RegKey() {
    if (key_) RegCloseKey(key_);
  }
  // Two copies would close the same key twice.
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;
  HKEY get() const { return key_; }

 private:
  HKEY key_;
};

}  // namespace

CWinApp* AfxGetApp() { return g_app; }

void AfxPostQuitMessage(int nCode) {
  g_quitAsked = true;
  PostQuitMessage(nCode);
}

HINSTANCE AfxGetInstanceHandle() {
  return g_app && g_app->m_hInstance ? g_app->m_hInstance : GetModuleHandleA(nullptr);
}

HINSTANCE AfxGetResourceHandle() { return AfxGetInstanceHandle(); }

std::string AfxLoadString(UINT nID) {
  // With a zero length, LoadStringW hands back a pointer to the resource's own text.
  const wchar_t* text = nullptr;
  // The text is not null-terminated in the resource, so the returned length must go along with the
  // pointer in both conversions below.
  const int length = LoadStringW(AfxGetResourceHandle(), nID, reinterpret_cast<LPWSTR>(&text), 0);
  if (length <= 0 || text == nullptr) return {};
  const int bytes = WideCharToMultiByte(CP_ACP, 0, text, length, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(bytes), '\0');
  WideCharToMultiByte(CP_ACP, 0, text, length, out.data(), bytes, nullptr, nullptr);
  return out;
}

int AfxMessageBox(const std::string& text, UINT nType) {
  CWinApp* app = AfxGetApp();
  HWND owner = app && app->m_pMainWnd ? app->m_pMainWnd->m_hWnd : nullptr;
  if (owner && !IsWindowVisible(owner)) owner = nullptr;
  return MessageBoxA(owner, text.c_str(), app ? app->m_pszAppName.c_str() : "", nType);
}

BOOL AfxEnableControlContainer() { return SUCCEEDED(OleInitialize(nullptr)); }

BOOL Enable3dControlsStatic() { return TRUE; }

BOOL AfxRegisterClass(WNDCLASSA* lpWndClass) {
  WNDCLASSA existing;
  if (GetClassInfoA(lpWndClass->hInstance, lpWndClass->lpszClassName, &existing)) return TRUE;
  return RegisterClassA(lpWndClass) != 0;
}

void CCommandLineInfo::ParseParam(const char* param) {
  if (param[0] == '/' || param[0] == '-') {
    m_ignoredFlags.emplace_back(param);
    return;
  }
  // The first argument that is not a flag wins: "/q a.txt b.txt" collects "/q", opens a.txt and
  // ignores b.txt.
  if (m_strFileName.empty()) {
    m_strFileName = param;
    m_nShellCommand = FileOpen;
  }
}

BEGIN_MESSAGE_MAP(CWinApp, CCmdTarget)
END_MESSAGE_MAP()

CWinApp::CWinApp(const char* lpszAppName) {
  if (lpszAppName) m_pszAppName = lpszAppName;
  g_app = this;
}

CWinApp::~CWinApp() {
  // Clears the pointer only if a later application object has not replaced this one.
  if (g_app == this) g_app = nullptr;
}

BOOL CWinApp::InitInstance() { return TRUE; }

int CWinApp::Run() {
  MSG msg{};
  bool idle = true;
  LONG idleCount = 0;
  for (;;) {
    while (idle && !PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE)) {
      bool more = false;
      try {
        more = OnIdle(idleCount++);
      } catch (const std::bad_alloc&) {
        // Idle work out of memory (the status bar's text) waits for the next message.
      }
      if (!more) idle = false;
    }
    const BOOL got = GetMessageA(&msg, nullptr, 0, 0);
    // A failed call took no message: the loop goes on, as it does for a quit from outside; the
    // window's close stays the way out (ending here would end the program with 0, a success).
    if (got == -1) continue;
    if (got == 0) {
      if (g_quitAsked) break;
      continue;  // a quit posted from outside: the window's close is the way out
    }
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
    idle = true;
    idleCount = 0;
  }
  const int code = ExitInstance();
  return code != 0 ? code : static_cast<int>(msg.wParam);
}

BOOL CWinApp::OnIdle(LONG lCount) {
  if (lCount == 0)
    if (auto* frame = dynamic_cast<CFrameWnd*>(m_pMainWnd)) frame->OnIdleUpdate();
  return FALSE;
}

int CWinApp::ExitInstance() { return 0; }

void CWinApp::SetRegistryKey(LPCSTR lpszRegistryKey) {
  m_pszRegistryKey = lpszRegistryKey ? lpszRegistryKey : "";
  // Copies the name as it is now; changing m_pszAppName afterwards does not move the profile.
  m_pszProfileName = m_pszAppName;
}

HKEY CWinApp::OpenSectionKey(LPCSTR lpszSection) const {
  // Without a registry key there is no profile, and the readers return their defaults. The caller
  // owns a key returned from here and must close it.
  if (m_pszRegistryKey.empty()) return nullptr;
  const std::string path =
      "Software\\" + m_pszRegistryKey + "\\" + m_pszProfileName + "\\" + lpszSection;
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
    return nullptr;
  return key;
}

UINT CWinApp::GetProfileInt(LPCSTR lpszSection, LPCSTR lpszEntry, UINT nDefault) const {
  RegKey key(OpenSectionKey(lpszSection));
  if (!key.get()) return nDefault;
  DWORD type = 0, value = 0, size = sizeof value;
  // A value of another type or size counts as absent, so a string "12" yields the default, not its
  // bytes read as a number.
  if (RegQueryValueExA(key.get(), lpszEntry, nullptr, &type, reinterpret_cast<BYTE*>(&value),
                       &size) != ERROR_SUCCESS ||
      type != REG_DWORD || size != sizeof value)
    return nDefault;
  return value;
}

std::string CWinApp::GetProfileString(LPCSTR lpszSection, LPCSTR lpszEntry,
                                      const std::string& strDefault) const {
  RegKey key(OpenSectionKey(lpszSection));
  if (!key.get()) return strDefault;
  DWORD type = 0, size = 0;
  if (RegQueryValueExA(key.get(), lpszEntry, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ))
    return strDefault;
  // One byte more than the stored size guarantees a terminator. "hello" stored as 5 or as 6 bytes
  // gets a buffer of 6 or 7, and strlen trims both to 5.
  std::string value(size + 1, '\0');
  if (RegQueryValueExA(key.get(), lpszEntry, nullptr, &type, reinterpret_cast<BYTE*>(value.data()),
                       &size) != ERROR_SUCCESS)
    return strDefault;
  value.resize(std::strlen(value.c_str()));  // the stored size may or may not count a terminator
  return value;
}

void CWinApp::LoadStdProfileSettings(UINT nMaxMRU) {
  m_recentFiles.clear();
  for (UINT i = 1; i <= nMaxMRU; ++i) {
    const std::string entry = "File" + std::to_string(i);
    std::string file = GetProfileString("Recent File List", entry.c_str());
    // Gaps are skipped, so with only File1 and File3 present, File3 lands at index 1.
    if (!file.empty()) m_recentFiles.push_back(std::move(file));
  }
  m_nNumPreviewPages = GetProfileInt("Settings", "PreviewPages", 0);
}

// Takes ownership: the template must come from new and is deleted with the application object.
void CWinApp::AddDocTemplate(CDocTemplate* pTemplate) { m_templates.emplace_back(pTemplate); }

void CWinApp::ParseCommandLine(CCommandLineInfo& rCmdInfo) {
  for (const std::string& arg : m_args) rCmdInfo.ParseParam(arg.c_str());
}

CDocument* CWinApp::OpenDocumentFile(LPCSTR lpszFileName) {
  if (m_templates.empty()) return nullptr;
  return m_templates.front()->OpenDocumentFile(lpszFileName);
}

void CWinApp::OnFileNew() {
  if (!m_templates.empty()) m_templates.front()->OpenDocumentFile(nullptr);
}

void CWinApp::OnFileOpen() {
  static bool running = false;
  // The flag is static, so a nested call sees the outer call's value; the scope resets it on every
  // return.
  const CModalCommandScope scope(running);
  if (!scope.Entered()) return;
  char path[MAX_PATH] = {};
  OPENFILENAMEA ofn{};
  ofn.lStructSize = sizeof ofn;
  ofn.hwndOwner = m_pMainWnd ? m_pMainWnd->m_hWnd : nullptr;
  ofn.lpstrFilter = "All Files (*.*)\0*.*\0";
  ofn.lpstrFile = path;
  ofn.nMaxFile = sizeof path;
  ofn.Flags = OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY;
  if (GetOpenFileNameA(&ofn)) OpenDocumentFile(path);
}

BOOL CWinApp::ProcessShellCommand(CCommandLineInfo& rCmdInfo) {
  switch (rCmdInfo.m_nShellCommand) {
    case CCommandLineInfo::FileNew:
      // A derived class's map entry for the command takes precedence over OnFileNew. OnCmdMsg only
      // tells whether a handler was found, so success is judged by the main window existing.
      if (!OnCmdMsg(ID_FILE_NEW)) OnFileNew();
      return m_pMainWnd != nullptr;
    case CCommandLineInfo::FileOpen:
      return OpenDocumentFile(rCmdInfo.m_strFileName.c_str()) != nullptr;
  }
  return FALSE;
}

BOOL AfxWinInit(HINSTANCE hInstance, int argc, char** argv) {
  CWinApp* app = AfxGetApp();
  if (app == nullptr) return FALSE;
  app->m_hInstance = hInstance;
  if (app->m_pszAppName.empty()) app->m_pszAppName = AfxLoadString(AFX_IDS_APP_TITLE);
  if (app->m_pszAppName.empty() && argc > 0) {
    std::string name = argv[0];
    // "C:\bin\viewer.exe" becomes "viewer.exe", then "viewer". With no separator, npos + 1 wraps
    // to 0 and the whole string is kept.
    name = name.substr(name.find_last_of("\\/:") + 1);
    app->m_pszAppName = name.substr(0, name.rfind('.'));
  }
  for (int i = 1; i < argc; ++i) app->m_args.emplace_back(argv[i]);
  return TRUE;
}

namespace {

// Ends the process when the thread running the application ends without ending the process
// (its return from the entry point ends the process first, so this never races a normal end).
DWORD WINAPI endWithTheApplicationThread(LPVOID param) {
  const auto thread = static_cast<HANDLE>(param);
  // A wait that fails says nothing of the thread: the watch ends and the process goes on (ending
  // it here killed a running program with the thread's "still active" code).
  if (WaitForSingleObject(thread, INFINITE) != WAIT_OBJECT_0) {
    CloseHandle(thread);
    return 0;
  }
  DWORD code = 1;
  if (!GetExitCodeThread(thread, &code) || code == 0) code = 1;
  TerminateProcess(GetCurrentProcess(), code);
  return 0;
}

void watchTheApplicationThread() {
  HANDLE thread = nullptr;
  // GetCurrentThread returns a pseudo handle meaning whichever thread uses it, so the watcher
  // would wait on itself; duplication gives it a real one.
  if (!DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &thread,
                       SYNCHRONIZE | THREAD_QUERY_LIMITED_INFORMATION, FALSE, 0))
    return;
  HANDLE watcher = CreateThread(nullptr, 64 * 1024, endWithTheApplicationThread, thread,
                                STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (watcher == nullptr) {
    CloseHandle(thread);
    return;
  }
  // Closing this handle does not stop the watcher, which keeps using the duplicated thread handle.
  CloseHandle(watcher);
}

}  // namespace

int AfxWinMain(HINSTANCE hInstance, int argc, char** argv) {
  bool started = false;
  CWinApp* app = AfxGetApp();
  try {
    if (!AfxWinInit(hInstance, argc, argv)) return 1;
    watchTheApplicationThread();
    started = app->InitInstance() != FALSE;
  } catch (const std::bad_alloc&) {
    // Out of memory while starting (outside any window procedure, which answers for itself):
    // the start fails as any other, instead of ending the process through the runtime's abort.
  }
  if (!started) {
    if (app->m_pMainWnd != nullptr) app->m_pMainWnd->DestroyWindow();
    app->ExitInstance();
    return 1;  // start-up failed
  }
  return app->Run();
}
