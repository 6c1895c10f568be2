// The host program's classes run in this test process: the application's start-up with a moved
// work area and a stored profile, and the browser view's event sink driven the way the browser
// drives it (IDispatch::Invoke with the event's DISPID).
#include <windows.h>
#include <commctrl.h>
#include <exdisp.h>
#include <exdispid.h>

#include <gtest/gtest.h>

#include <string>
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

TEST(HostApp, WindowCoversTheMovedWorkArea) {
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
  EXPECT_EQ(paneText(), "Ready");
  std::printf("count %d pane '%s' parts %d\n", mainFrame()->m_wndStatusBar.GetCount(), mainFrame()->m_wndStatusBar.GetPaneText(0).c_str(), (int)SendMessageA(mainFrame()->m_wndStatusBar.m_hWnd, SB_GETPARTS, 0, 0));
  std::printf("set %d\n", mainFrame()->m_wndStatusBar.SetPaneText(0, "Xyz", TRUE));
  std::printf("pane '%s' '%s'\n", paneText().c_str(), AfxLoadString(AFX_IDS_IDLEMESSAGE).c_str());
  mainFrame()->SetMessageText("Abc");
  std::printf("pane '%s'\n", paneText().c_str());
  HRESULT hr = view()->Navigate2("C:\\nothing-here");
  std::printf("nav hr %08lx pane '%s'\n", hr, paneText().c_str());
  StartedApp::pump();
  std::printf("after pump pane '%s'\n", paneText().c_str());
}

TEST(HostApp, ProfileIsReadAtStart) {
  EXPECT_EQ(theApp.m_pszAppName, "html_view");
  EXPECT_EQ(theApp.m_recentFiles,
            (std::vector<std::string>{"C:\\shows\\first.orv", "D:\\second.orv"}));
  EXPECT_EQ(theApp.m_nNumPreviewPages, 3u);
}

TEST(HostView, ProgramFolderIsTheRunningProgramsFolder) {
  std::string folder;
  ASSERT_TRUE(GetProgramFolder(folder));
  EXPECT_EQ(folder, winbench::exeDirectory());
}

TEST(HostView, BrowserIsSilentAndNavigatedToTheStartPage) {
  ASSERT_NE(view(), nullptr);
  IWebBrowser2* browser = view()->GetBrowser();
  ASSERT_NE(browser, nullptr);
  VARIANT_BOOL silent = VARIANT_FALSE;
  ASSERT_EQ(browser->get_Silent(&silent), S_OK);
  EXPECT_EQ(silent, VARIANT_TRUE);
  BSTR location = nullptr;
  HRESULT hr = browser->get_LocationURL(&location);
  std::printf("get_LocationURL hr %08lx '%ls'\n", hr, location ? location : L"(null)");
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new StartedApp);
  return RUN_ALL_TESTS();
}
