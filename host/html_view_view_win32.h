// The host program's only view: the WebBrowser control, sent to the start page "orvane" in the
// program's folder, whose status text goes to the main window's status bar.
#pragma once

#include <string>

#include "framework/framework.h"

// The drive and folder of the running program file, ending in a backslash, in UTF-16 as the
// system names it (any characters, whatever the ANSI code page holds). FALSE (and OUT empty) when
// the program's path cannot be read whole within the system's 260-character limit.
bool GetProgramFolder(std::wstring& out);

class CHtmlView_View : public CHtmlView {
  DECLARE_DYNCREATE(CHtmlView_View)

 public:
  ~CHtmlView_View() override = default;
  BOOL PreCreateWindow(CREATESTRUCTA& cs) override;
  // Silent mode, then the start page.
  void OnInitialUpdate() override;
  void OnDraw(CDC* pDC) override;
  // Pane 0 of the main window's status bar shows TEXT at once.
  void OnStatusTextChange(LPCSTR lpszText) override;
  void OnDownloadComplete() override;
  void OnDocumentComplete(LPCSTR lpszURL) override;

  DECLARE_MESSAGE_MAP()
};
