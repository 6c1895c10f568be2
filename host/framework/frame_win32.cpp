/*
 * Keeps a top-level frame, its one view and an optional status bar working together. LoadFrame
 * creates the frame window, and while that creation is still running OnCreate makes the view from
 * the context's class record, which in turn joins the context's document. InitialUpdateFrame then
 * sets the title, lays out the panes, gives the views their first update and shows the frame.
 * Frame and view delete themselves once their windows are gone, so a failed creation may leave no
 * object to touch. The status bar keeps its own ids, widths and texts beside those of the control,
 * and these must stay in step.
 */
#include "frame_win32.h"

#include <commctrl.h>

#include <algorithm>

#include "app_win32.h"

namespace {

constexpr char kFrameClass[] = "OrvaneFrameWnd";
constexpr char kViewClass[] = "OrvaneViewWnd";

// Registers one of the framework's window classes (all run AfxWndProc).
const char* frameworkClass(const char* name, UINT style, HBRUSH background, HICON icon) {
  WNDCLASSA wc{};
  wc.style = style;
  wc.lpfnWndProc = AfxWndProc;
  wc.hInstance = AfxGetInstanceHandle();
  wc.hIcon = icon;
  wc.hCursor = LoadCursorA(nullptr, reinterpret_cast<LPCSTR>(IDC_ARROW));
  wc.hbrBackground = background;
  wc.lpszClassName = name;
  // Handing back the name lets a caller store it straight into lpszClass and test that field for
  // failure.
  return AfxRegisterClass(&wc) ? name : nullptr;
}

}  // namespace

// ---- CView

BEGIN_MESSAGE_MAP(CView, CWnd)
  ON_WM_PAINT()
END_MESSAGE_MAP()

CView::~CView() {
  // The document's list holds plain pointers, so the view has to leave it before its memory goes.
  if (m_pDocument) m_pDocument->RemoveView(this);
}

BOOL CView::PreCreateWindow(CREATESTRUCTA& cs) {
  // A class name that is already filled in is kept; only a null one gets the framework's class.
  if (cs.lpszClass == nullptr) {
    cs.lpszClass = frameworkClass(kViewClass, CS_DBLCLKS,
                                  reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1), nullptr);
    if (cs.lpszClass == nullptr) return FALSE;
  }
  // Keeps the view's own painting out of the area of its child windows, which would otherwise be
  // overdrawn and flicker.
  cs.style |= WS_CLIPCHILDREN;
  return TRUE;
}

BOOL CView::Create(DWORD dwStyle, const RECT& rect, CWnd* pParent, UINT nID,
                   CCreateContext* pContext) {
  CDocument* doc = pContext ? pContext->m_pCurrentDoc : nullptr;
  if (!CreateEx(0, nullptr, "", dwStyle | WS_CHILD, rect.left, rect.top, rect.right - rect.left,
                rect.bottom - rect.top, pParent ? pParent->m_hWnd : nullptr,
                reinterpret_cast<HMENU>(static_cast<UINT_PTR>(nID)), pContext))
    return FALSE;  // the view has deleted itself
  // The view joins the document only once its window exists, so a failed creation never adds a
  // deleted view to the list.
  if (doc) doc->AddView(this);
  return TRUE;
}

// Only marks the client area for repainting, background included; the drawing happens when
// WM_PAINT reaches OnPaint.
void CView::OnInitialUpdate() { InvalidateRect(m_hWnd, nullptr, TRUE); }

BOOL CView::OnCmdMsg(UINT nID) {
  if (CWnd::OnCmdMsg(nID)) return TRUE;
  return m_pDocument != nullptr && m_pDocument->OnCmdMsg(nID);
}

void CView::OnPaint() {
  PAINTSTRUCT ps;
  // BeginPaint also validates the update region. Without the BeginPaint and EndPaint pair, Windows
  // would keep sending WM_PAINT.
  HDC hdc = BeginPaint(m_hWnd, &ps);
  CDC dc(hdc);
  OnDraw(&dc);
  EndPaint(m_hWnd, &ps);
}

void CFormView::OnInitialUpdate() { CView::OnInitialUpdate(); }

// ---- CStatusBar

BOOL CStatusBar::Create(CWnd* pParentWnd, DWORD dwStyle, UINT nID) {
  if (pParentWnd == nullptr || pParentWnd->m_hWnd == nullptr) return FALSE;
  INITCOMMONCONTROLSEX icc{sizeof icc, ICC_BAR_CLASSES};
  InitCommonControlsEx(&icc);
  // CBRS_BOTTOM is the framework's own bit and not meant for the control, so it is removed and
  // replaced by the control's CCS_BOTTOM.
  DWORD style = dwStyle & ~CBRS_BOTTOM;
  if (dwStyle & CBRS_BOTTOM) style |= CCS_BOTTOM;
  // A size grip makes sense only on a parent with a resizable border.
  if (GetWindowLongA(pParentWnd->m_hWnd, GWL_STYLE) & WS_THICKFRAME) style |= SBARS_SIZEGRIP;
  HWND hWnd = CreateWindowExA(0, STATUSCLASSNAMEA, "", style, 0, 0, 0, 0, pParentWnd->m_hWnd,
                              reinterpret_cast<HMENU>(static_cast<UINT_PTR>(nID)),
                              AfxGetInstanceHandle(), nullptr);
  if (hWnd == nullptr) return FALSE;
  // Its messages pass through the framework first, so creation and destruction messages from
  // outside never reach the control; the control's own procedure answers everything else.
  if (!SubclassWindow(hWnd)) {
    ::DestroyWindow(hWnd);
    // The control is destroyed first, since otherwise it would stay in the parent as a child with
    // no object behind it.
    return FALSE;
  }
  return TRUE;
}

BOOL CStatusBar::SetIndicators(const UINT* lpIDArray, int nIDCount) {
  if (m_hWnd == nullptr || lpIDArray == nullptr || nIDCount < 1 || nIDCount > 255) return FALSE;
  // Right edges: indicator panes as wide as their text, message panes share what is left
  // (the control gives the last pane, edge -1, the rest of the bar).
  HDC dc = GetDC(m_hWnd);
  // A fresh DC does not carry the control's font, so that font is selected to measure the text as
  // it will be drawn.
  const auto font = reinterpret_cast<HGDIOBJ>(SendMessageA(m_hWnd, WM_GETFONT, 0, 0));
  HGDIOBJ old = font ? SelectObject(dc, font) : nullptr;
  std::vector<int> widths;
  for (int i = 0; i < nIDCount; ++i) {
    int width = 0;
    if (lpIDArray[i] != ID_SEPARATOR) {
      const std::string text = AfxLoadString(lpIDArray[i]);
      SIZE size{};
      GetTextExtentPoint32A(dc, text.c_str(), static_cast<int>(text.size()), &size);
      // The added 12 pixels leave room around the text. They also keep the width above zero when
      // the string has no text, so LayoutPanes does not take the pane for a message pane.
      width = size.cx + 12;
    }
    widths.push_back(width);
  }
  if (old) SelectObject(dc, old);
  ReleaseDC(m_hWnd, dc);

  std::vector<UINT> ids(lpIDArray, lpIDArray + nIDCount);
  // The new panes go in first because LayoutPanes reads the members. If the control refuses them,
  // all three lists are emptied and the earlier panes are not brought back.
  std::swap(m_ids, ids);
  std::swap(m_widths, widths);
  if (!LayoutPanes()) {
    m_ids.clear();
    m_widths.clear();
    m_texts.clear();
    return FALSE;
  }
  // The control keeps the texts of the panes it had; the kept copies follow it.
  m_texts.resize(m_ids.size());
  // Message panes are skipped, so a text set before a repeated call stays in the kept copy. FALSE
  // avoids forcing a redraw for each pane.
  for (int i = 0; i < nIDCount; ++i)
    if (m_ids[i] != ID_SEPARATOR) SetPaneText(i, AfxLoadString(m_ids[i]).c_str(), FALSE);
  return TRUE;
}

BOOL CStatusBar::LayoutPanes() {
  if (m_hWnd == nullptr || m_ids.empty()) return FALSE;
  RECT client{};
  GetClientRect(GetParent(m_hWnd), &client);
  int fixed = 0, separators = 0;
  for (int w : m_widths) {
    fixed += w;
    if (w == 0) ++separators;
  }
  // With a client width of 600 and widths 0, 80 and 60, fixed is 140 and share is 460, giving the
  // edges 460, 540 and -1. The maximum with 0 stops a narrow window from producing a negative
  // share, and a remainder of the division falls to the last pane.
  const int share = separators ? std::max(0, static_cast<int>(client.right) - fixed) / separators : 0;
  std::vector<int> edges(m_widths.size());
  int edge = 0;
  for (size_t i = 0; i < m_widths.size(); ++i) {
    edge += m_widths[i] ? m_widths[i] : share;
    edges[i] = i + 1 == m_widths.size() ? -1 : edge;  // the last pane runs to the bar's end
  }
  return SendMessageA(m_hWnd, SB_SETPARTS, edges.size(), reinterpret_cast<LPARAM>(edges.data())) != 0;
}

BOOL CStatusBar::SetPaneText(int nIndex, LPCSTR lpszNewText, BOOL bUpdate) {
  if (m_hWnd == nullptr || nIndex < 0 || nIndex >= GetCount()) return FALSE;
  const char* text = lpszNewText ? lpszNewText : "";
  if (!SendMessageA(m_hWnd, SB_SETTEXTA, static_cast<WPARAM>(nIndex),
                    reinterpret_cast<LPARAM>(text)))
    return FALSE;
  // Copied only after the control has accepted the text, so GetPaneText does not report a text
  // that was refused.
  m_texts[static_cast<size_t>(nIndex)] = text;
  if (bUpdate) ::UpdateWindow(m_hWnd);
  return TRUE;
}

std::string CStatusBar::GetPaneText(int nIndex) const {
  if (m_hWnd == nullptr || nIndex < 0 || nIndex >= GetCount()) return {};
  return m_texts[static_cast<size_t>(nIndex)];
}

// ---- CFrameWnd

BEGIN_MESSAGE_MAP(CFrameWnd, CWnd)
  ON_WM_CREATE()
  ON_WM_CLOSE()
  ON_WM_DESTROY()
  ON_WM_SIZE()
END_MESSAGE_MAP()

BOOL CFrameWnd::PreCreateWindow(CREATESTRUCTA& cs) {
  if (cs.lpszClass == nullptr) {
    cs.lpszClass = frameworkClass(kFrameClass, CS_DBLCLKS,
                                  reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1),
                                  LoadIconA(nullptr, reinterpret_cast<LPCSTR>(IDI_APPLICATION)));
    if (cs.lpszClass == nullptr) return FALSE;
  }
  cs.style |= WS_CLIPCHILDREN;
  return TRUE;
}

BOOL CFrameWnd::LoadFrame(UINT nIDResource, DWORD dwDefaultStyle, CWnd* pParentWnd,
                          CCreateContext* pContext) {
  std::string title = AfxLoadString(nIDResource);
  // Only the first field is the window title: "Editor\nNote" gives "Editor". Without a line break,
  // find returns npos and the whole string is used.
  title = title.substr(0, title.find('\n'));
  HMENU menu = LoadMenuA(AfxGetResourceHandle(), MAKEINTRESOURCEA(nIDResource));
  // OnCreate runs inside this call and receives pContext as lpCreateParams. A failure may already
  // have deleted the frame, so only locals are used afterwards.
  const BOOL created =
      CreateEx(0, nullptr, title.c_str(), dwDefaultStyle, CW_USEDEFAULT, CW_USEDEFAULT,
               CW_USEDEFAULT, CW_USEDEFAULT, pParentWnd ? pParentWnd->m_hWnd : nullptr, menu,
               pContext);
  // A window that was created and destroyed took its menu with it; otherwise it is still ours.
  if (!created && menu && IsMenu(menu)) DestroyMenu(menu);
  return created;
}

int CFrameWnd::OnCreate(LPCREATESTRUCTA lpCreateStruct) {
  // Answering WM_CREATE with -1 makes Windows destroy the window, and CreateEx then fails.
  if (CWnd::OnCreate(lpCreateStruct) == -1) return -1;
  auto* context = static_cast<CCreateContext*>(lpCreateStruct->lpCreateParams);
  // A frame without a view class is valid and simply has no active view.
  if (context == nullptr || context->m_pNewViewClass == nullptr) return 0;
  CObject* object = context->m_pNewViewClass->CreateObject();
  auto* view = dynamic_cast<CView*>(object);
  // An object of a class that is not a view is deleted here, because nothing else owns it yet.
  if (view == nullptr) {
    delete object;
    return -1;
  }
  // The empty rectangle is only a start; RecalcLayout finds the view by this id and gives it its
  // size.
  if (!view->Create(WS_CHILD | WS_VISIBLE, RECT{0, 0, 0, 0}, this, AFX_IDW_PANE_FIRST, context))
    return -1;  // the view has deleted itself
  m_pViewActive = view;
  return 0;
}

void CFrameWnd::OnClose() { DestroyWindow(); }

void CFrameWnd::OnDestroy() {
  CWinApp* app = AfxGetApp();
  // Only the main window ends the program. The pointer is cleared here because the frame deletes
  // itself soon after, in PostNcDestroy.
  if (app && app->m_pMainWnd == this) {
    app->m_pMainWnd = nullptr;
    AfxPostQuitMessage(0);
  }
  Default();
}

void CFrameWnd::OnSize(UINT nType, int, int) {
  // A minimized frame has no useful client area, so the children keep their places until it is
  // restored.
  if (nType != SIZE_MINIMIZED) RecalcLayout();
}

void CFrameWnd::RecalcLayout() {
  RECT rc{};
  GetClientRect(m_hWnd, &rc);
  // The bar is placed first because its height decides what is left for the view; a hidden bar
  // takes no space.
  if (HWND status = GetDlgItem(AFX_IDW_STATUS_BAR); status && IsWindowVisible(status)) {
    SendMessageA(status, WM_SIZE, 0, 0);  // a bottom status window places itself
    if (auto* bar = dynamic_cast<CStatusBar*>(FromHandlePermanent(status))) bar->LayoutPanes();
    RECT sr{};
    GetWindowRect(status, &sr);
    // With a client bottom of 400 and a bar 22 high, the view ends at 378. The maximum keeps its
    // height from going negative in a very low frame.
    rc.bottom = std::max(rc.top, rc.bottom - (sr.bottom - sr.top));
  }
  if (HWND view = GetDlgItem(AFX_IDW_PANE_FIRST))
    MoveWindow(view, rc.left, rc.top, rc.right - rc.left, rc.bottom - rc.top, TRUE);
}

void CFrameWnd::SetMessageText(LPCSTR lpszText) {
  if (auto* bar = dynamic_cast<CStatusBar*>(FromHandlePermanent(GetDlgItem(AFX_IDW_STATUS_BAR))))
    bar->SetPaneText(0, lpszText, TRUE);
}

CDocument* CFrameWnd::GetActiveDocument() const {
  return m_pViewActive ? m_pViewActive->GetDocument() : nullptr;
}

BOOL CFrameWnd::OnCmdMsg(UINT nID) {
  if (m_pViewActive && m_pViewActive->OnCmdMsg(nID)) return TRUE;
  if (CWnd::OnCmdMsg(nID)) return TRUE;
  CWinApp* app = AfxGetApp();
  return app != nullptr && app->OnCmdMsg(nID);
}

void CFrameWnd::InitialUpdateFrame(CDocument* pDoc, BOOL bMakeVisible) {
  if (pDoc) {
    const CWinApp* app = AfxGetApp();
    std::string title = pDoc->GetTitle();
    // A document titled "Notes" in an application named "Editor" gives "Notes - Editor".
    if (app && !app->m_pszAppName.empty()) title += " - " + app->m_pszAppName;
    SetWindowText(title.c_str());
  }
  // Done before the first updates so that each view already has its real size in OnInitialUpdate.
  RecalcLayout();
  if (pDoc) {
    // A copy, so that an update which adds or removes views does not invalidate the loop's
    // iterators. The parent test below leaves out views that sit in other windows.
    const std::vector<CView*> views = pDoc->Views();
    for (CView* view : views)
      if (GetParent(view->m_hWnd) == m_hWnd) view->OnInitialUpdate();
  }
  if (bMakeVisible) ActivateFrame();
}

void CFrameWnd::OnIdleUpdate() {
  if (m_bIdleTextShown) return;
  // Set before the text is shown and never reset, so later idle periods leave newer messages
  // alone.
  m_bIdleTextShown = true;
  SetMessageText(AfxLoadString(AFX_IDS_IDLEMESSAGE).c_str());
}

void CFrameWnd::ActivateFrame(int nCmdShow) {
  ShowWindow(nCmdShow == -1 ? SW_SHOW : nCmdShow);
  // Paints at once instead of waiting for WM_PAINT to come up in the message queue.
  UpdateWindow();
}
