// The host program's classes run in this test process: the application's start-up with a moved
// work area and a stored profile, and the browser view's event sink driven the way the browser
// drives it (IDispatch::Invoke with the event's DISPID).
#include <windows.h>
#include <commctrl.h>
#include <exdisp.h>
#include <exdispid.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "host_window.h"
#include "html_view_app_win32.h"
#include "html_view_view_win32.h"
#include "main_frame_win32.h"
#include "win/child_process.h"

namespace {

using hosttest::describe;
using hosttest::sameRect;

constexpr char kProfileKey[] = "Software\\Local AppWizard-Generated Applications\\html_view";
constexpr char kProfileRoot[] = "Software\\Local AppWizard-Generated Applications";
const RECT kMovedWorkArea{96, 48, 1000, 740};  // as with a task bar at the left and at the top

void setString(HKEY key, const char* name, const std::string& value) {
  RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                 static_cast<DWORD>(value.size() + 1));
}

std::string paneText();
std::string g_paneAfterStart;   // pane 0 right after InitInstance, before any message ran
std::string g_paneAtFirstIdle;  // and once the loop went idle

// Starts the application once for the whole program, the way the entry point does.
class StartedApp : public ::testing::Environment {
 public:
  void SetUp() override {
    RegDeleteTreeA(HKEY_CURRENT_USER, kProfileRoot);
    HKEY key = nullptr;
    RegCreateKeyExA(HKEY_CURRENT_USER, (std::string(kProfileKey) + "\\Recent File List").c_str(), 0,
                    nullptr, 0, KEY_WRITE, nullptr, &key, nullptr);
    setString(key, "File1", "C:\\shows\\first.orv");
    setString(key, "File2", "D:\\second.orv");
    setString(key, "File5", "C:\\beyond the four.orv");
    RegCloseKey(key);
    RegCreateKeyExA(HKEY_CURRENT_USER, (std::string(kProfileKey) + "\\Settings").c_str(), 0,
                    nullptr, 0, KEY_WRITE, nullptr, &key, nullptr);
    const DWORD pages = 3;
    RegSetValueExA(key, "PreviewPages", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&pages),
                   sizeof pages);
    RegCloseKey(key);

    SystemParametersInfoA(SPI_GETWORKAREA, 0, &savedWorkArea, 0);
    RECT moved = kMovedWorkArea;
    SystemParametersInfoA(SPI_SETWORKAREA, 0, &moved, 0);

    static char program[MAX_PATH];
    GetModuleFileNameA(nullptr, program, sizeof program);
    char* argv[] = {program, nullptr};
    ASSERT_TRUE(AfxWinInit(GetModuleHandleA(nullptr), 1, argv));
    ASSERT_TRUE(theApp.InitInstance());
    g_paneAfterStart = paneText();
    theApp.OnIdle(0);  // as the message loop does first
    g_paneAtFirstIdle = paneText();
    pump();
  }

  void TearDown() override {
    if (theApp.m_pMainWnd) theApp.m_pMainWnd->DestroyWindow();
    pump();
    SystemParametersInfoA(SPI_SETWORKAREA, 0, &savedWorkArea, 0);
    RegDeleteTreeA(HKEY_CURRENT_USER, kProfileRoot);
  }

  static void pump() {
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageA(&msg);
    }
  }

 private:
  RECT savedWorkArea{};
};

CMainFrame* mainFrame() { return dynamic_cast<CMainFrame*>(theApp.GetMainWnd()); }
CHtmlView_View* view() {
  CMainFrame* frame = mainFrame();
  return frame ? dynamic_cast<CHtmlView_View*>(frame->GetActiveView()) : nullptr;
}

std::string paneText() {
  HWND status = GetDlgItem(mainFrame()->m_hWnd, hosttest::kStatusBarId);
  char text[512] = {};
  SendMessageA(status, SB_GETTEXTA, 0, reinterpret_cast<LPARAM>(text));
  return text;
}

// One call of the event sink as the browser makes it: arguments last first.
HRESULT fire(DISPID id, std::vector<VARIANT> argsInOrder, UINT* argErr = nullptr) {
  std::vector<VARIANT> reversed(argsInOrder.rbegin(), argsInOrder.rend());
  DISPPARAMS params{reversed.empty() ? nullptr : reversed.data(), nullptr,
                    static_cast<UINT>(reversed.size()), 0};
  UINT err = 0;
  const HRESULT hr = view()->GetEventSink()->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT,
                                                     DISPATCH_METHOD, &params, nullptr, nullptr,
                                                     argErr ? argErr : &err);
  for (VARIANT& v : argsInOrder) VariantClear(&v);
  return hr;
}

VARIANT text(const wchar_t* value) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(value);
  return v;
}

// What the browser sent to its connection point, recorded by a second sink beside the view's.
class RecordingSink final : public IDispatch {
 public:
  struct Event {
    DISPID id;
    std::string text;  // StatusTextChange, TitleChange: the text; BeforeNavigate2: the URL
    std::wstring wide;  // the same as the browser sent it
  };
  std::vector<Event> events;

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == DIID_DWebBrowserEvents2) {
      *ppv = static_cast<IDispatch*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }  // lives on the test's stack
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP GetTypeInfoCount(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
    return DISP_E_UNKNOWNNAME;
  }
  STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* p, VARIANT*, EXCEPINFO*,
                      UINT*) override {
    Event e{id, {}, {}};
    const VARIANT* v = nullptr;
    if ((id == DISPID_STATUSTEXTCHANGE || id == DISPID_TITLECHANGE) && p->cArgs == 1)
      v = &p->rgvarg[0];
    if (id == DISPID_BEFORENAVIGATE2 && p->cArgs == 7) v = &p->rgvarg[5];
    while (v && v->vt == (VT_VARIANT | VT_BYREF)) v = v->pvarVal;
    if (v && v->vt == VT_BSTR && v->bstrVal) {
      char text[1024] = {};
      WideCharToMultiByte(CP_ACP, 0, v->bstrVal, -1, text, sizeof text - 1, nullptr, nullptr);
      e.text = text;
      e.wide = v->bstrVal;
    }
    events.push_back(e);
    return S_OK;
  }
};

TEST(HostApp, StartsWithReadyOverTheMovedWorkArea) {
  RECT area{};
  SystemParametersInfoA(SPI_GETWORKAREA, 0, &area, 0);
  ASSERT_TRUE(sameRect(area, kMovedWorkArea)) << "the work area did not move: " << describe(area);
  ASSERT_NE(mainFrame(), nullptr);
  HWND w = mainFrame()->m_hWnd;
  RECT rect{};
  GetWindowRect(w, &rect);
  EXPECT_TRUE(sameRect(rect, kMovedWorkArea)) << describe(rect);
  EXPECT_EQ(hosttest::className(w), hosttest::kMainClass);
  EXPECT_EQ(hosttest::windowText(w), hosttest::kTitle);
  EXPECT_EQ(GetMenu(w), nullptr);
  EXPECT_TRUE(IsWindowVisible(w));
  // Wine's browser reports an empty status text during the first navigation, inside
  // InitInstance; the frame's idle text then replaces it when the loop first goes idle.
  std::printf("pane 0 when InitInstance returned: \"%s\"\n", g_paneAfterStart.c_str());
  EXPECT_EQ(g_paneAtFirstIdle, "Ready");
  // Only once: later idle times leave the browser's texts alone.
  mainFrame()->m_wndStatusBar.SetPaneText(0, "from the browser", TRUE);
  theApp.OnIdle(0);
  EXPECT_EQ(paneText(), "from the browser");
}

TEST(HostApp, ProfileIsReadAtStart) {
  EXPECT_EQ(theApp.m_pszAppName, "html_view");
  EXPECT_EQ(theApp.m_recentFiles,
            (std::vector<std::string>{"C:\\shows\\first.orv", "D:\\second.orv"}));
  EXPECT_EQ(theApp.m_nNumPreviewPages, 3u);
}

// The running program's folder as the system names it, in UTF-16. Under a folder whose name the
// ANSI code page cannot hold (the next test runs this program from one), an ANSI read would give
// '?' in its place, and the folder would hold no such program.
std::wstring programFileName() {
  wchar_t path[MAX_PATH] = {};
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  const std::wstring whole(path, n);
  return whole.substr(whole.find_last_of(L'\\') + 1);
}

TEST(HostView, ProgramFolderIsTheRunningProgramsFolder) {
  std::wstring folder;
  ASSERT_TRUE(GetProgramFolder(folder));
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(folder.back(), L'\\');
  EXPECT_EQ(folder.find(L'?'), std::wstring::npos);
  EXPECT_NE(GetFileAttributesW((folder + programFileName()).c_str()), INVALID_FILE_ATTRIBUTES)
      << "the folder does not hold the running program";
  if (winbench::exeDirectory().find('?') == std::string::npos) {
    EXPECT_EQ(std::string(folder.begin(), folder.end()).size(), winbench::exeDirectory().size());
  }
}

// This program run again from a folder named in characters outside the ANSI code page: the
// program folder and the start page the browser is sent to are in that folder.
TEST(HostView, FolderOutsideTheCodePage) {
  const std::wstring name = L"\x65e5\x672c\x8a9e \x30db\x30b9\x30c8";
  char ansi[64] = {};
  BOOL lost = FALSE;
  WideCharToMultiByte(CP_ACP, 0, name.c_str(), -1, ansi, sizeof ansi, nullptr, &lost);
  std::printf("ANSI code page %u; the folder's name in it: \"%s\"\n", GetACP(), ansi);

  wchar_t temp[MAX_PATH] = {};
  GetTempPathW(MAX_PATH, temp);
  const std::wstring folder = std::wstring(temp) + name + L"-" + std::to_wstring(GetCurrentProcessId());
  const std::wstring copy = folder + L"\\" + programFileName();
  wchar_t self[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
  ASSERT_TRUE(CopyFileW(self, copy.c_str(), FALSE));

  std::wstring command = L"\"" + copy +
      L"\" --gtest_filter=HostView.ProgramFolderIsTheRunningProgramsFolder:"
      L"HostView.InitialUpdateSendsTheSilentBrowserToTheStartPage";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                             folder.c_str(), &si, &pi));
  const DWORD waited = WaitForSingleObject(pi.hProcess, 120000);
  DWORD code = 0xDEAD;
  if (waited != WAIT_OBJECT_0) TerminateProcess(pi.hProcess, 1);
  WaitForSingleObject(pi.hProcess, 10000);
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  DeleteFileW(copy.c_str());
  RemoveDirectoryW(folder.c_str());
  EXPECT_EQ(waited, WAIT_OBJECT_0) << "the copy did not end";
  EXPECT_EQ(code, 0u) << "the copy's tests failed (its output is above)";
}

// The view's first update, run again as a new document would: silent mode, the start page, and
// every status text the real browser then reports lands in pane 0.
TEST(HostView, InitialUpdateSendsTheSilentBrowserToTheStartPage) {
  ASSERT_NE(view(), nullptr);
  IWebBrowser2* browser = view()->GetBrowser();
  ASSERT_NE(browser, nullptr);
  browser->put_Silent(VARIANT_FALSE);

  RecordingSink recorder;
  IConnectionPointContainer* container = nullptr;
  ASSERT_EQ(browser->QueryInterface(IID_IConnectionPointContainer,
                                    reinterpret_cast<void**>(&container)), S_OK);
  IConnectionPoint* point = nullptr;
  ASSERT_EQ(container->FindConnectionPoint(DIID_DWebBrowserEvents2, &point), S_OK);
  container->Release();
  DWORD cookie = 0;
  ASSERT_EQ(point->Advise(&recorder, &cookie), S_OK);

  mainFrame()->m_wndStatusBar.SetPaneText(0, "before the update", TRUE);
  view()->OnInitialUpdate();
  StartedApp::pump();
  point->Unadvise(cookie);
  point->Release();

  VARIANT_BOOL silent = VARIANT_FALSE;
  ASSERT_EQ(browser->get_Silent(&silent), S_OK);
  EXPECT_EQ(silent, VARIANT_TRUE);

  std::wstring folder;
  ASSERT_TRUE(GetProgramFolder(folder));
  const std::wstring wideStartPage = folder + L"orvane";
  BSTR location = nullptr;
  ASSERT_EQ(browser->get_LocationURL(&location), S_OK);
  const std::wstring where = location ? location : L"";
  SysFreeString(location);
  EXPECT_EQ(where.substr(where.size() - std::min(where.size(), wideStartPage.size())),
            wideStartPage)
      << "the browser is at another page";

  std::wstring navigatedTo;
  std::string lastStatus = "(none)";
  for (const auto& e : recorder.events) {
    if (e.id == DISPID_BEFORENAVIGATE2 && navigatedTo.empty()) navigatedTo = e.wide;
    if (e.id == DISPID_STATUSTEXTCHANGE) lastStatus = e.text;
  }
  EXPECT_NE(navigatedTo.find(wideStartPage), std::wstring::npos)
      << "the first navigation went elsewhere";
  if (lastStatus != "(none)") {
    EXPECT_EQ(paneText(), lastStatus) << "the browser's last status text";
  } else {
    EXPECT_EQ(paneText(), "before the update") << "no status text came, nothing else may";
  }
}

// Status texts through the sink as the browser calls it: each replaces pane 0 before Invoke
// returns, an empty text included.
TEST(HostView, StatusTextEventsReplacePaneZeroAtOnce) {
  ASSERT_NE(view(), nullptr);
  for (const wchar_t* t : {L"Opening page orvane...", L"", L"Done", L"\u00c4 100% \"quoted\""}) {
    ASSERT_EQ(fire(DISPID_STATUSTEXTCHANGE, {text(t)}), S_OK);
    char expected[256] = {};
    WideCharToMultiByte(CP_ACP, 0, t, -1, expected, sizeof expected - 1, nullptr, nullptr);
    EXPECT_EQ(paneText(), expected);
  }
  // A reference to the text, as some callers pass it.
  BSTR byRef = SysAllocString(L"by reference");
  VARIANT ref;
  VariantInit(&ref);
  ref.vt = VT_BSTR | VT_BYREF;
  ref.pbstrVal = &byRef;
  EXPECT_EQ(fire(DISPID_STATUSTEXTCHANGE, {ref}), S_OK);
  EXPECT_EQ(paneText(), "by reference");
  SysFreeString(byRef);
}

// A status text while the application has no main window (before the frame is its main window,
// or after it went) is dropped: the pane keeps its text and the sink answers as ever.
TEST(HostView, StatusTextWithoutAMainWindowIsDropped) {
  ASSERT_NE(view(), nullptr);
  ASSERT_EQ(fire(DISPID_STATUSTEXTCHANGE, {text(L"before")}), S_OK);
  CHtmlView_View* const shown = view();
  CWnd* const frame = theApp.m_pMainWnd;
  theApp.m_pMainWnd = nullptr;
  std::vector<VARIANT> args = {text(L"while there is none")};
  std::vector<VARIANT> reversed(args.rbegin(), args.rend());
  DISPPARAMS params{reversed.data(), nullptr, 1, 0};
  UINT err = 0;
  const HRESULT hr = shown->GetEventSink()->Invoke(DISPID_STATUSTEXTCHANGE, IID_NULL, LOCALE_USER_DEFAULT,
                                                   DISPATCH_METHOD, &params, nullptr, nullptr, &err);
  for (VARIANT& v : args) VariantClear(&v);
  theApp.m_pMainWnd = frame;
  EXPECT_EQ(hr, S_OK);
  EXPECT_EQ(paneText(), "before");
}

TEST(HostView, MalformedStatusEventsChangeNothing) {
  ASSERT_EQ(fire(DISPID_STATUSTEXTCHANGE, {text(L"kept")}), S_OK);
  EXPECT_EQ(fire(DISPID_STATUSTEXTCHANGE, {}), DISP_E_BADPARAMCOUNT);
  EXPECT_EQ(fire(DISPID_STATUSTEXTCHANGE, {text(L"a"), text(L"b")}), DISP_E_BADPARAMCOUNT);
  VARIANT object;
  VariantInit(&object);
  object.vt = VT_DISPATCH;
  object.pdispVal = nullptr;
  UINT argErr = 99;
  EXPECT_EQ(fire(DISPID_STATUSTEXTCHANGE, {object}, &argErr), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(argErr, 0u);
  EXPECT_EQ(paneText(), "kept");

  DISPPARAMS params{nullptr, nullptr, 0, 0};
  EXPECT_EQ(view()->GetEventSink()->Invoke(DISPID_STATUSTEXTCHANGE, IID_IDispatch, 0,
                                           DISPATCH_METHOD, &params, nullptr, nullptr, nullptr),
            DISP_E_UNKNOWNINTERFACE);
  EXPECT_EQ(fire(DISPID_STATUSTEXTCHANGE, {}), DISP_E_BADPARAMCOUNT);
  EXPECT_EQ(paneText(), "kept");
}

// The other events keep the platform's nothing: the title stays, the window stays, the pane
// stays.
TEST(HostView, TitleChangeQuitAndCompletionsLeaveTheWindowAlone) {
  ASSERT_EQ(fire(DISPID_STATUSTEXTCHANGE, {text(L"steady")}), S_OK);
  HWND w = mainFrame()->m_hWnd;
  EXPECT_EQ(fire(DISPID_TITLECHANGE, {text(L"A page with a title")}), S_OK);
  EXPECT_EQ(fire(DISPID_DOWNLOADBEGIN, {}), S_OK);
  EXPECT_EQ(fire(DISPID_DOWNLOADCOMPLETE, {}), S_OK);
  VARIANT url = text(L"file://C:\\orvane");
  VARIANT disp;
  VariantInit(&disp);
  disp.vt = VT_DISPATCH;
  disp.pdispVal = nullptr;
  EXPECT_EQ(fire(DISPID_DOCUMENTCOMPLETE, {disp, url}), S_OK);
  EXPECT_EQ(fire(DISPID_ONQUIT, {}), S_OK);
  StartedApp::pump();
  EXPECT_TRUE(IsWindow(w));
  EXPECT_TRUE(IsWindowVisible(w));
  EXPECT_EQ(hosttest::windowText(w), hosttest::kTitle);
  EXPECT_EQ(paneText(), "steady");
  EXPECT_EQ(theApp.GetMainWnd(), mainFrame());
}

// The framework's routing, seen from a view that records its handlers.
class RecordingView : public CHtmlView {
 public:
  std::vector<std::string> calls;
  void OnStatusTextChange(LPCSTR t) override { calls.push_back(std::string("status ") + t); }
  void OnTitleChange(LPCSTR t) override { calls.push_back(std::string("title ") + t); }
  void OnDownloadBegin() override { calls.push_back("download begin"); }
  void OnDownloadComplete() override { calls.push_back("download complete"); }
  void OnProgressChange(long p, long max) override {
    calls.push_back("progress " + std::to_string(p) + "/" + std::to_string(max));
  }
  void OnNavigateComplete2(LPCSTR url) override { calls.push_back(std::string("navigated ") + url); }
  void OnDocumentComplete(LPCSTR url) override { calls.push_back(std::string("document ") + url); }
  void OnQuit() override { calls.push_back("quit"); }
  void OnBeforeNavigate2(LPCSTR url, DWORD flags, LPCSTR target, LPCSTR headers,
                         BOOL* cancel) override {
    calls.push_back(std::string("before ") + url + " flags " + std::to_string(flags) + " target '" +
                    target + "' headers '" + headers + "'");
    *cancel = std::string(url).find("blocked") != std::string::npos;
  }
};

VARIANT longValue(long n) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I4;
  v.lVal = n;
  return v;
}

VARIANT nothing() {
  VARIANT v;
  VariantInit(&v);
  return v;
}

// The browser passes BeforeNavigate2's URL, flags, target and headers as references to variants
// and Cancel as a reference to a VARIANT_BOOL.
TEST(HtmlViewFramework, EventsRouteToTheirHandlers) {
  RecordingView* recording = new RecordingView;  // a view without a window; deleted below
  IDispatch* sink = recording->GetEventSink();
  const auto invoke = [&](DISPID id, std::vector<VARIANT> args) {
    std::vector<VARIANT> reversed(args.rbegin(), args.rend());
    DISPPARAMS params{reversed.empty() ? nullptr : reversed.data(), nullptr,
                      static_cast<UINT>(reversed.size()), 0};
    const HRESULT hr =
        sink->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr);
    for (VARIANT& v : args) VariantClear(&v);
    return hr;
  };
  const auto byRef = [](VARIANT* target) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_VARIANT | VT_BYREF;
    v.pvarVal = target;
    return v;
  };

  EXPECT_EQ(invoke(DISPID_STATUSTEXTCHANGE, {text(L"s")}), S_OK);
  EXPECT_EQ(invoke(DISPID_TITLECHANGE, {text(L"t")}), S_OK);
  EXPECT_EQ(invoke(DISPID_DOWNLOADBEGIN, {}), S_OK);
  EXPECT_EQ(invoke(DISPID_PROGRESSCHANGE, {longValue(40), longValue(100)}), S_OK);
  EXPECT_EQ(invoke(DISPID_DOWNLOADCOMPLETE, {}), S_OK);
  VARIANT url = text(L"file://C:\\orvane");
  EXPECT_EQ(invoke(DISPID_NAVIGATECOMPLETE2, {nothing(), byRef(&url)}), S_OK);
  EXPECT_EQ(invoke(DISPID_DOCUMENTCOMPLETE, {nothing(), byRef(&url)}), S_OK);
  VariantClear(&url);

  for (const wchar_t* where : {L"file://C:\\orvane", L"http://blocked.example/"}) {
    VARIANT u = text(where), flags = longValue(2), target = text(L"_top"), post = nothing(),
            headers = text(L"X: 1");
    VARIANT_BOOL cancel = VARIANT_FALSE;
    VARIANT c;
    VariantInit(&c);
    c.vt = VT_BOOL | VT_BYREF;
    c.pboolVal = &cancel;
    EXPECT_EQ(invoke(DISPID_BEFORENAVIGATE2, {nothing(), byRef(&u), byRef(&flags), byRef(&target),
                                              byRef(&post), byRef(&headers), c}),
              S_OK);
    EXPECT_EQ(cancel, std::wstring(where).find(L"blocked") != std::wstring::npos ? VARIANT_TRUE
                                                                                 : VARIANT_FALSE);
    for (VARIANT* v : {&u, &flags, &target, &post, &headers}) VariantClear(v);
  }
  EXPECT_EQ(invoke(DISPID_ONQUIT, {}), S_OK);
  EXPECT_EQ(invoke(DISPID_NAVIGATEERROR, {}), DISP_E_MEMBERNOTFOUND) << "not routed";
  EXPECT_EQ(invoke(DISPID_PROGRESSCHANGE, {longValue(1)}), DISP_E_BADPARAMCOUNT);

  EXPECT_EQ(recording->calls,
            (std::vector<std::string>{
                "status s", "title t", "download begin", "progress 40/100", "download complete",
                "navigated file://C:\\orvane", "document file://C:\\orvane",
                "before file://C:\\orvane flags 2 target '_top' headers 'X: 1'",
                "before http://blocked.example/ flags 2 target '_top' headers 'X: 1'", "quit"}));

  // The sink outlives the view while the browser holds it: later events are dropped.
  sink->AddRef();
  delete recording;
  EXPECT_EQ(invoke(DISPID_STATUSTEXTCHANGE, {text(L"late")}), S_OK);
  sink->Release();
}

// Command 57600 sent to the main window goes frame -> application map -> the framework's
// OnFileNew: the one document and its view are reused and the view gets its first update again.
// The frame shows the new document's title, as the platform does for a new document.
TEST(HostApp, FileNewCommandReusesTheDocumentAndUpdatesTheView) {
  CMainFrame* frame = mainFrame();
  ASSERT_NE(frame, nullptr);
  CDocument* doc = frame->GetActiveDocument();
  CHtmlView_View* before = view();
  ASSERT_NE(doc, nullptr);
  before->GetBrowser()->put_Silent(VARIANT_FALSE);

  SendMessageA(frame->m_hWnd, WM_COMMAND, MAKEWPARAM(ID_FILE_NEW, 0), 0);
  StartedApp::pump();
  EXPECT_EQ(mainFrame(), frame);
  EXPECT_EQ(frame->GetActiveDocument(), doc);
  EXPECT_EQ(view(), before);
  EXPECT_EQ(doc->Views().size(), 1u);
  VARIANT_BOOL silent = VARIANT_FALSE;
  before->GetBrowser()->get_Silent(&silent);
  EXPECT_EQ(silent, VARIANT_TRUE) << "the view's initial update did not run again";
  EXPECT_EQ(hosttest::windowText(frame->m_hWnd), "Untitled - html_view");
  frame->SetWindowText(hosttest::kTitle);
}

// A framework window that records its creation and its last message.
class LifecycleProbe : public CWnd {
 public:
  bool created = false;
  bool gone = false;
  int OnCreate(LPCREATESTRUCTA cs) {
    created = true;
    return CWnd::OnCreate(cs);
  }

 protected:
  void PostNcDestroy() override { gone = true; }
  DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(LifecycleProbe, CWnd)
  ON_WM_CREATE()
END_MESSAGE_MAP()

struct NotifyWork {
  DWORD sendFlags = 0;  // InSendMessageEx while the notify message is handled
  BOOL createdOk = FALSE;
  bool created = false, gone = false, destroyed = false, done = false;
};
NotifyWork g_notifyWork;

// Handling a message another thread sent without waiting: a framework window made and
// destroyed here.
LRESULT CALLBACK notifyReceiverProc(HWND w, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message != WM_APP) return DefWindowProcA(w, message, wParam, lParam);
  NotifyWork& work = g_notifyWork;
  work.sendFlags = InSendMessageEx(nullptr);
  LifecycleProbe probe;
  work.createdOk = probe.CreateEx(0, "OrvaneLifecycleProbe", "", WS_POPUP, 0, 0, 20, 20, nullptr,
                                  nullptr);
  work.created = probe.created;
  if (work.createdOk) work.destroyed = probe.DestroyWindow() != FALSE;
  work.gone = probe.gone;
  work.done = true;
  return 0;
}

// A window created and destroyed while the thread handles a notify message from another thread
// (which cannot be replied to, so the system calls it unanswered throughout) gets its own
// creation and destruction messages: it is created, and its object hears its end.
TEST(WndFramework, WindowMadeWhileHandlingANotifyMessageGetsItsOwnLifecycle) {
  WNDCLASSA probeClass{};
  probeClass.lpfnWndProc = AfxWndProc;
  probeClass.hInstance = GetModuleHandleA(nullptr);
  probeClass.lpszClassName = "OrvaneLifecycleProbe";
  ASSERT_TRUE(AfxRegisterClass(&probeClass));
  WNDCLASSA receiverClass{};
  receiverClass.lpfnWndProc = notifyReceiverProc;
  receiverClass.hInstance = GetModuleHandleA(nullptr);
  receiverClass.lpszClassName = "OrvaneNotifyReceiver";
  ASSERT_TRUE(AfxRegisterClass(&receiverClass));
  HWND receiver = CreateWindowExA(0, "OrvaneNotifyReceiver", "", WS_POPUP, 0, 0, 10, 10, nullptr,
                                  nullptr, GetModuleHandleA(nullptr), nullptr);
  ASSERT_NE(receiver, nullptr);

  g_notifyWork = NotifyWork{};
  std::thread sender([receiver] { SendNotifyMessageA(receiver, WM_APP, 0, 0); });
  sender.join();
  const ULONGLONG end = GetTickCount64() + 5000;
  MSG msg;
  while (!g_notifyWork.done && GetTickCount64() < end) {
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
    Sleep(1);
  }
  DestroyWindow(receiver);
  ASSERT_TRUE(g_notifyWork.done) << "the notify message never came";
  EXPECT_NE(g_notifyWork.sendFlags & ISMEX_NOTIFY, 0u) << "not handled as a notify message";
  EXPECT_TRUE(g_notifyWork.createdOk) << "creation failed";
  EXPECT_TRUE(g_notifyWork.created) << "WM_CREATE did not reach the object";
  EXPECT_TRUE(g_notifyWork.destroyed);
  EXPECT_TRUE(g_notifyWork.gone) << "the object did not hear the window's end";
}

// Indicator panes beside the message pane: sized by their strings, showing them.
TEST(StatusBarFramework, IndicatorsAndPaneTexts) {
  CWnd parent;
  ASSERT_TRUE(parent.CreateEx(0, "STATIC", "", WS_POPUP | WS_THICKFRAME, 0, 0, 400, 80, nullptr,
                              nullptr));
  CStatusBar bar;
  ASSERT_TRUE(bar.Create(&parent, WS_CHILD | WS_VISIBLE | CBRS_BOTTOM, 1234));
  EXPECT_EQ(GetDlgCtrlID(bar.m_hWnd), 1234);
  EXPECT_FALSE(bar.SetIndicators(nullptr, 1));
  const UINT ids[] = {ID_SEPARATOR, ID_INDICATOR_CAPS, ID_INDICATOR_NUM};
  EXPECT_FALSE(bar.SetIndicators(ids, 0));
  ASSERT_TRUE(bar.SetIndicators(ids, 3));
  EXPECT_EQ(SendMessageA(bar.m_hWnd, SB_GETPARTS, 0, 0), 3);
  EXPECT_EQ(bar.GetPaneText(1), "CAP");
  EXPECT_EQ(bar.GetPaneText(2), "NUM");
  int edges[3] = {};
  SendMessageA(bar.m_hWnd, SB_GETPARTS, 3, reinterpret_cast<LPARAM>(edges));
  EXPECT_GT(edges[0], edges[1] - edges[0]) << "the message pane takes the free width";
  EXPECT_EQ(edges[2], -1);
  EXPECT_TRUE(bar.SetPaneText(0, "message", TRUE));
  EXPECT_EQ(bar.GetPaneText(0), "message");
  EXPECT_FALSE(bar.SetPaneText(3, "no such pane", TRUE));
  EXPECT_FALSE(bar.SetPaneText(-1, "no such pane", TRUE));
}

// Pane texts of any length come back whole, past what a 16-bit length can count.
TEST(StatusBarFramework, LongPaneTextsComeBackWhole) {
  CWnd parent;
  ASSERT_TRUE(parent.CreateEx(0, "STATIC", "", WS_POPUP, 0, 0, 400, 80, nullptr, nullptr));
  CStatusBar bar;
  ASSERT_TRUE(bar.Create(&parent));
  const UINT ids[] = {ID_SEPARATOR};
  ASSERT_TRUE(bar.SetIndicators(ids, 1));
  for (size_t length : {65535u, 65536u, 70000u, 200000u}) {
    std::string text(length, 'x');
    text.front() = '<';
    text.back() = '>';
    ASSERT_TRUE(bar.SetPaneText(0, text.c_str(), FALSE));
    const std::string got = bar.GetPaneText(0);
    EXPECT_EQ(got.size(), length);
    EXPECT_TRUE(got == text) << "text of " << length << " characters";
  }
  ASSERT_TRUE(bar.SetPaneText(0, "short again", FALSE));
  EXPECT_EQ(bar.GetPaneText(0), "short again");
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new StartedApp);
  return RUN_ALL_TESTS();
}
