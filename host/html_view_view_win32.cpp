#include "html_view_view_win32.h"

#include "main_frame_win32.h"
#include "program_path.h"

IMPLEMENT_DYNCREATE(CHtmlView_View)

BEGIN_MESSAGE_MAP(CHtmlView_View, CHtmlView)
END_MESSAGE_MAP()

bool GetProgramFolder(std::wstring& out) {
  out.clear();
  // Read wide: the browser takes the start page as UTF-16, and an ANSI read would turn every
  // character outside the code page into '?'.
  wchar_t path[orvane::host::kMaxPath];
  const DWORD length = GetModuleFileNameW(AfxGetInstanceHandle(), path, orvane::host::kMaxPath);
  // A cut path would give another folder; such a program has no start page.
  if (!orvane::host::ModulePathComplete(length, orvane::host::kMaxPath)) return false;
  out = orvane::host::ProgramFolderOf(std::wstring_view(path, length));
  return true;
}

BOOL CHtmlView_View::PreCreateWindow(CREATESTRUCTA& cs) { return CHtmlView::PreCreateWindow(cs); }

void CHtmlView_View::OnInitialUpdate() {
  CFormView::OnInitialUpdate();
  if (m_pBrowserApp) m_pBrowserApp->put_Silent(VARIANT_TRUE);
  std::wstring folder;
  if (!GetProgramFolder(folder)) return;
  const std::wstring startPage = orvane::host::StartPageIn(folder);
  if (startPage.empty()) return;  // too long for the system's path limit
  Navigate2(startPage.c_str(), 0, nullptr, nullptr);
}

void CHtmlView_View::OnDraw(CDC*) {}

void CHtmlView_View::OnStatusTextChange(LPCSTR lpszText) {
  CWinApp* app = AfxGetApp();
  auto* frame = app ? dynamic_cast<CMainFrame*>(app->GetMainWnd()) : nullptr;
  if (frame == nullptr) return;
  frame->m_wndStatusBar.SetPaneText(0, lpszText, TRUE);
}

void CHtmlView_View::OnDownloadComplete() { CHtmlView::OnDownloadComplete(); }

void CHtmlView_View::OnDocumentComplete(LPCSTR lpszURL) { CHtmlView::OnDocumentComplete(lpszURL); }
