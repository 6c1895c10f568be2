// Identifiers the framework and the programs built on it share: standard commands, strings and
// control ids. Plain numbers, so resource scripts and portable code can include this header.
#pragma once

// Standard commands.
#define ID_FILE_NEW 57600
#define ID_FILE_OPEN 57601
#define ID_APP_ABOUT 57664
#define ID_APP_EXIT 57665

// Standard strings.
#define AFX_IDS_APP_TITLE 57344      // the application's name: profile subkey, caption of boxes
#define AFX_IDS_IDLEMESSAGE 57345    // the status bar's idle text
#define AFX_IDS_UNTITLED 57346       // title of a new document
#define AFX_IDP_OPEN_FAILED 61700    // "cannot open the document" message; %s path, %s reason
#define AFX_IDP_FRAME_FAILED 61701   // "cannot create the window" message

// Status bar indicators.
#define ID_SEPARATOR 0
#define ID_INDICATOR_EXT 59136
#define ID_INDICATOR_CAPS 59137
#define ID_INDICATOR_NUM 59138
#define ID_INDICATOR_SCRL 59139
#define ID_INDICATOR_OVR 59140
#define ID_INDICATOR_REC 59141

// Child window ids inside a frame.
#define AFX_IDW_STATUS_BAR 59393
#define AFX_IDW_PANE_FIRST 59648
