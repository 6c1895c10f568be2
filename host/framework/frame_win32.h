// The frame window (a top-level window holding one view above an optional status bar), the view
// and the status bar on the common-controls status window.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "afx_ids.h"
#include "doc_win32.h"
#include "wnd_win32.h"

// Control-bar styles understood by CStatusBar::Create (besides the WS_ styles).
constexpr DWORD CBRS_BOTTOM = 0x2000;

class CView : public CWnd {
 public:
  ~CView() override;
  CDocument* GetDocument() const { return m_pDocument; }

  // Creates the view as a child pane of PARENT with id NID; the context names its document.
  virtual BOOL Create(DWORD dwStyle, const RECT& rect, CWnd* pParent, UINT nID,
                      CCreateContext* pContext);
  BOOL PreCreateWindow(CREATESTRUCTA& cs) override;
  // First update with its document: at start-up and whenever a new or opened document
  // replaces the current one.
  virtual void OnInitialUpdate();
  virtual void OnDraw(CDC* pDC) = 0;
  // Commands go to the view, then to its document.
  BOOL OnCmdMsg(UINT nID) override;

  void OnPaint();

  DECLARE_MESSAGE_MAP()

 protected:
  void PostNcDestroy() override { delete this; }

 private:
  friend class CDocument;
  CDocument* m_pDocument = nullptr;
};

// A view filled by a control; its first update is the plain one.
class CFormView : public CView {
 public:
  void OnInitialUpdate() override;
};

class CStatusBar : public CWnd {
 public:
  // The common-controls status window as a child of PARENT with control id NID; CBRS_BOTTOM
  // puts it at the bottom of the parent.
  BOOL Create(CWnd* pParentWnd, DWORD dwStyle = WS_CHILD | WS_VISIBLE | CBRS_BOTTOM,
              UINT nID = AFX_IDW_STATUS_BAR);
  // One pane per id: ID_SEPARATOR gives a message pane (the first one stretches), any other id
  // a pane as wide as its string resource, showing that string. FALSE when NCOUNT is not
  // 1..255 or the control refuses the panes.
  BOOL SetIndicators(const UINT* lpIDArray, int nIDCount);
  // Text of pane NINDEX; with BUPDATE the pane is redrawn before this returns.
  BOOL SetPaneText(int nIndex, LPCSTR lpszNewText, BOOL bUpdate = TRUE);
  // The text pane NINDEX shows, whole: kept as it was set, since the control reports a text's
  // length in 16 bits and copies it out without a buffer size.
  std::string GetPaneText(int nIndex) const;
  int GetCount() const { return static_cast<int>(m_ids.size()); }
  // Sets the panes' edges for the parent's present width.
  BOOL LayoutPanes();

 private:
  std::vector<UINT> m_ids;
  std::vector<int> m_widths;  // 0: a message pane sharing the free width
  std::vector<std::string> m_texts;  // what each pane shows
};

class CFrameWnd : public CWnd {
 public:
  ~CFrameWnd() override = default;

  // Fills in the frame's own window class (registered on first use) and the overlapped style.
  BOOL PreCreateWindow(CREATESTRUCTA& cs) override;
  // Creates the frame with menu NIDRESOURCE and a view as the context says.
  virtual BOOL LoadFrame(UINT nIDResource, DWORD dwDefaultStyle, CWnd* pParentWnd,
                         CCreateContext* pContext);
  // Sets the title, gives the views their first update and shows the frame.
  void InitialUpdateFrame(CDocument* pDoc, BOOL bMakeVisible);
  virtual void ActivateFrame(int nCmdShow = -1);
  // Places the status bar at the bottom and the view over the rest of the client area.
  virtual void RecalcLayout();
  // Shows TEXT in pane 0 of the frame's status bar (id AFX_IDW_STATUS_BAR), if it has one.
  void SetMessageText(LPCSTR lpszText);
  // Called when the application first goes idle (its message queue empty): shows the idle
  // text (string AFX_IDS_IDLEMESSAGE, "Ready") in pane 0, once. Texts set during start-up
  // are replaced by it; texts set later replace it.
  virtual void OnIdleUpdate();

  CView* GetActiveView() const { return m_pViewActive; }
  CDocument* GetActiveDocument() const;
  // Commands go to the active view (and its document), then to the frame, then the application.
  BOOL OnCmdMsg(UINT nID) override;

  int OnCreate(LPCREATESTRUCTA lpCreateStruct);
  void OnClose();
  void OnDestroy();
  void OnSize(UINT nType, int cx, int cy);

  DECLARE_MESSAGE_MAP()

 protected:
  void PostNcDestroy() override { delete this; }
  CView* m_pViewActive = nullptr;
  bool m_bIdleTextShown = false;
};
