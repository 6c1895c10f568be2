// A modal dialog box from a dialog template in the program's resources.
#pragma once

#include <windows.h>

#include "wnd_win32.h"

// Passed to DoDataExchange: which way the dialog's data moves.
class CDataExchange {
 public:
  explicit CDataExchange(BOOL bSaveAndValidate) : m_bSaveAndValidate(bSaveAndValidate) {}
  BOOL m_bSaveAndValidate;  // TRUE: controls to members; FALSE: members to controls
};

class CDialog : public CWnd {
 public:
  explicit CDialog(UINT nIDTemplate, CWnd* pParentWnd = nullptr);
  // Runs the dialog modally over its parent (the main window by default). Returns the id that
  // ended it (IDOK, IDCANCEL), or -1 when the dialog could not be created.
  virtual INT_PTR DoModal();
  virtual BOOL OnInitDialog();
  virtual void OnOK();
  virtual void OnCancel();
  void EndDialog(int nResult);
  // Moves the dialog to the middle of its owner (of the work area without one), kept inside
  // the work area. Done after OnInitDialog unless that moved the dialog itself.
  void CenterOverOwner();
  BOOL UpdateData(BOOL bSaveAndValidate = TRUE);

 protected:
  virtual void DoDataExchange(CDataExchange*) {}
  UINT m_nIDTemplate;
  CWnd* m_pParentWnd;

 private:
  static INT_PTR CALLBACK DialogProc(HWND hDlg, UINT message, WPARAM wParam, LPARAM lParam);
};
