// The host program's main window: its own window class "VortelleOrvane" with the program's
// icon, a one-pane status bar, and a close that ends the process.
#pragma once

#include "framework/framework.h"

class CMainFrame : public CFrameWnd {
  DECLARE_DYNCREATE(CMainFrame)

 public:
  ~CMainFrame() override = default;
  BOOL PreCreateWindow(CREATESTRUCTA& cs) override;

  int OnCreate(LPCREATESTRUCTA lpCreateStruct);
  // Ends the process at once with exit code -1: no prompt, nothing torn down first.
  void OnClose();

  CStatusBar m_wndStatusBar;

  DECLARE_MESSAGE_MAP()
};
