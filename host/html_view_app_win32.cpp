/*
 * Starts the application: registers the one document template, lets the command line open the
 * first document, then strips the frame's menu and stretches it over the work area.
 */
#include "html_view_app_win32.h"

#include "about_dlg_win32.h"
#include "html_view_doc_win32.h"
#include "html_view_view_win32.h"
#include "main_frame_win32.h"
#include "resource.h"

BEGIN_MESSAGE_MAP(CHtml_viewApp, CWinApp)
  ON_COMMAND(ID_APP_ABOUT, OnAppAbout)
  ON_COMMAND(ID_FILE_NEW, OnFileNew)
  ON_COMMAND(ID_FILE_OPEN, OnFileOpen)
END_MESSAGE_MAP()

CHtml_viewApp theApp;

BOOL CHtml_viewApp::InitInstance() {
  AfxEnableControlContainer();
  Enable3dControlsStatic();
  SetRegistryKey("Local AppWizard-Generated Applications");
  LoadStdProfileSettings(4);

  AddDocTemplate(new CSingleDocTemplate(IDR_MAINFRAME, RUNTIME_CLASS(CHtml_viewDoc),
                                        RUNTIME_CLASS(CMainFrame), RUNTIME_CLASS(CHtmlView_View)));

  CCommandLineInfo cmdInfo;
  ParseCommandLine(cmdInfo);
  if (!ProcessShellCommand(cmdInfo)) return FALSE;

  // The frame is reached through m_pMainWnd from here on, so this must follow the shell command.
  m_pMainWnd->SetMenu(nullptr);
  m_pMainWnd->SetWindowText("Vortelle Orvane");

  // Right and bottom are edges, not sizes: a work area from (0,40) to (1920,1080) gives 1920 by
  // 1040.
  RECT workArea{};
  SystemParametersInfoA(SPI_GETWORKAREA, 0, &workArea, 0);
  m_pMainWnd->SetWindowPos(HWND_TOP, workArea.left, workArea.top, workArea.right - workArea.left,
                           workArea.bottom - workArea.top, 0);
  m_pMainWnd->ShowWindow(SW_SHOW);
  m_pMainWnd->UpdateWindow();
  return TRUE;
}

void CHtml_viewApp::OnAppAbout() {
  // One About at a time: those that come while it is open are dropped.
  static bool running = false;
  // DoModal pumps messages, so the command can re-enter here before the first call returns.
  const CModalCommandScope scope(running);
  if (!scope.Entered()) return;
  CAboutDlg aboutDlg;
  aboutDlg.DoModal();
}
