// The application object of the host program.
#pragma once

#include "framework/framework.h"

class CHtml_viewApp : public CWinApp {
 public:
  CHtml_viewApp() = default;
  ~CHtml_viewApp() override = default;

  // Start-up: control hosting, profile, document template, the shell command (a new document,
  // or the file named on the command line), then the main window without menu, titled
  // "Vortelle Orvane", over the whole work area.
  BOOL InitInstance() override;

  // Command ID_APP_ABOUT: the About dialog, modal.
  void OnAppAbout();

  DECLARE_MESSAGE_MAP()
};

extern CHtml_viewApp theApp;
