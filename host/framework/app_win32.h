// The application object: one per program, constructed as a global. The entry point calls
// InitInstance and, when it returns TRUE, runs the message loop. It keeps the document
// templates, the main window and the registry profile, and handles the standard file commands.
#pragma once

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "afx_ids.h"
#include "cmd_target_win32.h"
#include "doc_win32.h"
#include "wnd_win32.h"

// The command line as the shell passes it: no argument means a new document, a file name means
// that file opened as the document.
class CCommandLineInfo {
 public:
  enum Shell { FileNew, FileOpen };
  Shell m_nShellCommand = FileNew;
  std::string m_strFileName;
  // Flags ("/x" or "-x") are collected but not acted on: this framework has no printing, no
  // automation and no DDE.
  std::vector<std::string> m_ignoredFlags;
  void ParseParam(const char* param);
};

class CWinApp : public CCmdTarget {
 public:
  explicit CWinApp(const char* lpszAppName = nullptr);
  ~CWinApp() override;
  CWinApp(const CWinApp&) = delete;
  CWinApp& operator=(const CWinApp&) = delete;

  virtual BOOL InitInstance();
  // The message loop: whenever the queue runs empty after a message, OnIdle first.
  virtual int Run();
  // Idle-time work; COUNT counts the calls since the last message. TRUE asks for another call.
  // The default lets the main frame show its idle text.
  virtual BOOL OnIdle(LONG lCount);
  virtual int ExitInstance();

  CWnd* GetMainWnd() const { return m_pMainWnd; }
  CWnd* m_pMainWnd = nullptr;
  HINSTANCE m_hInstance = nullptr;
  // The application's name (string AFX_IDS_APP_TITLE, else the program file's name); set before
  // InitInstance.
  std::string m_pszAppName;
  std::string m_pszRegistryKey;
  std::string m_pszProfileName;

  // Profile under HKEY_CURRENT_USER\Software\KEY\<application name>.
  void SetRegistryKey(LPCSTR lpszRegistryKey);
  // Reads the recent-file list (at most NMAXMRU entries, "Recent File List"\"File1".."FileN")
  // and "Settings"\"PreviewPages". Reads only: nothing is created or written.
  void LoadStdProfileSettings(UINT nMaxMRU = 4);
  UINT GetProfileInt(LPCSTR lpszSection, LPCSTR lpszEntry, UINT nDefault) const;
  std::string GetProfileString(LPCSTR lpszSection, LPCSTR lpszEntry,
                               const std::string& strDefault = "") const;
  std::vector<std::string> m_recentFiles;
  UINT m_nNumPreviewPages = 0;

  void AddDocTemplate(CDocTemplate* pTemplate);
  void ParseCommandLine(CCommandLineInfo& rCmdInfo);
  // Carries out the parsed command; FALSE when the document or the main window could not be
  // made (the user has been told why).
  BOOL ProcessShellCommand(CCommandLineInfo& rCmdInfo);
  CDocument* OpenDocumentFile(LPCSTR lpszFileName);

  void OnFileNew();
  // The file dialog, then the chosen file as the document; one file dialog at a time.
  void OnFileOpen();

  // Set by the entry point: the program's command line arguments after its name.
  std::vector<std::string> m_args;

  DECLARE_MESSAGE_MAP()

 private:
  HKEY OpenSectionKey(LPCSTR lpszSection) const;
  std::vector<std::unique_ptr<CDocTemplate>> m_templates;
};

// Held while a command that opens something modal (a dialog, the file dialog) runs. The modal
// loop dispatches the queue to the main window, so a repeat of the command would otherwise open
// another one inside the running one, and a flood of them would nest until the stack ran out:
// a repeat that comes while one is open is dropped (Entered() is false).
class CModalCommandScope {
 public:
  explicit CModalCommandScope(bool& running) : m_running(running), m_entered(!running) {
    if (m_entered) m_running = true;
  }
  ~CModalCommandScope() {
    if (m_entered) m_running = false;
  }
  CModalCommandScope(const CModalCommandScope&) = delete;
  CModalCommandScope& operator=(const CModalCommandScope&) = delete;
  bool Entered() const { return m_entered; }

 private:
  bool& m_running;
  bool m_entered;
};

CWinApp* AfxGetApp();
// Asks the application's message loop to end with exit code NCODE. The loop ends only on a quit
// asked for this way: a WM_QUIT that anything else posts (another process may post one to the
// window or its thread) is ignored, so it can neither end the program nor give it an exit code.
void AfxPostQuitMessage(int nCode);
// Makes this process able to host ActiveX controls in place (OLE is started on this thread).
BOOL AfxEnableControlContainer();
// The three-dimensional look is the system's own on every supported system: kept as a call that
// succeeds so that programs written for older systems read the same.
BOOL Enable3dControlsStatic();
// Registers WNDCLASS unless a class of that name is already registered in its instance.
BOOL AfxRegisterClass(WNDCLASSA* lpWndClass);
// The string resource NID of the resource module, or empty.
std::string AfxLoadString(UINT nID);
// A message box with the application's name as caption.
int AfxMessageBox(const std::string& text, UINT nType = MB_OK | MB_ICONEXCLAMATION);
// Binds the application object to the program: instance, name, arguments (ARGV[0] is the
// program). Called by AfxWinMain before InitInstance.
BOOL AfxWinInit(HINSTANCE hInstance, int argc, char** argv);
// Runs the application object: InitInstance, then the message loop. Returns the exit code.
// Should the thread that runs it end any other way (a fault the system cannot report on that
// thread ends the thread alone), the process ends with it, with that thread's exit code (1 for 0):
// no process is left running without its windows.
int AfxWinMain(HINSTANCE hInstance, int argc, char** argv);
