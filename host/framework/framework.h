// The whole framework for a program's own classes.
#pragma once

#include "afx_ids.h"
#include "app_win32.h"
#include "cmd_target_win32.h"
#include "dialog_win32.h"
#include "doc_win32.h"
#include "frame_win32.h"
#include "html_view_win32.h"
#include "wnd_win32.h"
