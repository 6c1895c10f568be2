// Resource identifiers of the host program (plain numbers: read by the resource compiler too).
#pragma once

#define IDR_MAINFRAME 128  // menu, icon and document string of the document template
#define IDD_ABOUTBOX 100
