/*
 * Registers a window class before creation, adds the status bar during it, and ends the process on
 * close.
 */
#include "main_frame_win32.h"

#include <cstdlib>

#include "resource.h"

IMPLEMENT_DYNCREATE(CMainFrame)

BEGIN_MESSAGE_MAP(CMainFrame, CFrameWnd)
  ON_WM_CREATE()
  ON_WM_CLOSE()
END_MESSAGE_MAP()

namespace {

constexpr char kWindowClass[] = "VortelleOrvane";

// The status bar has one pane: the message pane.
const UINT kIndicators[] = {ID_SEPARATOR};

}  // namespace

BOOL CMainFrame::PreCreateWindow(CREATESTRUCTA& cs) {
  if (!CFrameWnd::PreCreateWindow(cs)) return FALSE;
  WNDCLASSA wc;
  // The base call comes first: this lookup uses the class name it leaves in cs.
  if (!GetClassInfoA(AfxGetInstanceHandle(), cs.lpszClass, &wc)) return FALSE;
  // Only icon and name change; the window procedure and styles carry over from the copied class.
  wc.hIcon = LoadIconA(AfxGetResourceHandle(), MAKEINTRESOURCEA(IDR_MAINFRAME));
  wc.lpszClassName = kWindowClass;
  if (!AfxRegisterClass(&wc)) return FALSE;
  cs.lpszClass = kWindowClass;
  return TRUE;
}

int CMainFrame::OnCreate(LPCREATESTRUCTA lpCreateStruct) {
  if (CFrameWnd::OnCreate(lpCreateStruct) == -1) return -1;
  // A failure here returns -1, which makes the window's creation fail.
  if (!m_wndStatusBar.Create(this, WS_CHILD | WS_VISIBLE | CBRS_BOTTOM, AFX_IDW_STATUS_BAR) ||
      !m_wndStatusBar.SetIndicators(kIndicators, 1))
    return -1;
  return 0;
}

void CMainFrame::OnClose() { std::exit(-1); }
