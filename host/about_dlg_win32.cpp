/*
 * Leaves the About dialog's messages and data exchange to CDialog.
 */
#include "about_dlg_win32.h"

// No entries, so lookup continues in CDialog's map.
BEGIN_MESSAGE_MAP(CAboutDlg, CDialog)
END_MESSAGE_MAP()

void CAboutDlg::DoDataExchange(CDataExchange* pDX) { CDialog::DoDataExchange(pDX); }
