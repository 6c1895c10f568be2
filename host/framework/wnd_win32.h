// CWnd: a C++ object bound to one window. Every window of a class the framework registers runs
// AfxWndProc, which finds the object for the window and dispatches the message through the
// object's message map; what no map entry handles goes to DefWindowProc.
#pragma once

#include <windows.h>

#include "cmd_target_win32.h"

// A device context handed to drawing code.
class CDC {
 public:
  explicit CDC(HDC hdc) : m_hDC(hdc) {}
  HDC m_hDC;
};

class CWnd : public CCmdTarget {
 public:
  CWnd() = default;
  ~CWnd() override;
  CWnd(const CWnd&) = delete;
  CWnd& operator=(const CWnd&) = delete;

  HWND m_hWnd = nullptr;

  // The object bound to HWND by this framework, or nullptr.
  static CWnd* FromHandlePermanent(HWND hWnd);

  // Fills in or adjusts the creation parameters; FALSE refuses creation.
  virtual BOOL PreCreateWindow(CREATESTRUCTA& cs);
  // Creates the window: PreCreateWindow, then CreateWindowExA with this object bound from the
  // first message on. LPPARAM reaches WM_CREATE as lpCreateParams. After a failure PostNcDestroy
  // has run (an object that owns itself is gone), whether or not a window existed.
  BOOL CreateEx(DWORD dwExStyle, LPCSTR lpszClassName, LPCSTR lpszWindowName, DWORD dwStyle,
                int x, int y, int cx, int cy, HWND hWndParent, HMENU nIDorHMenu,
                LPVOID lpParam = nullptr);
  // Binds an existing window of another class (a common control) to this object and routes its
  // messages through AfxWndProc, the class's own procedure answering what no map entry handles:
  // the window gets the framework's protection against creation and destruction messages from
  // outside. FALSE when the object already has a window or the window is already bound.
  BOOL SubclassWindow(HWND hWnd);
  // Destroys the window (see AfxReplyToWaitingSender); FALSE without one.
  BOOL DestroyWindow();

  BOOL SetMenu(HMENU hMenu) { return ::SetMenu(m_hWnd, hMenu); }
  HMENU GetMenu() const { return ::GetMenu(m_hWnd); }
  void SetWindowText(LPCSTR text) { ::SetWindowTextA(m_hWnd, text); }
  BOOL SetWindowPos(HWND hWndInsertAfter, int x, int y, int cx, int cy, UINT nFlags) {
    return ::SetWindowPos(m_hWnd, hWndInsertAfter, x, y, cx, cy, nFlags);
  }
  BOOL ShowWindow(int nCmdShow) { return ::ShowWindow(m_hWnd, nCmdShow); }
  void UpdateWindow() { ::UpdateWindow(m_hWnd); }
  HWND GetDlgItem(int nID) const { return ::GetDlgItem(m_hWnd, nID); }

  // The window procedure of this object: the message map, else DefWindowProc.
  virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);
  // WM_COMMAND: routes the id through OnCmdMsg.
  virtual BOOL OnCommand(WPARAM wParam, LPARAM lParam);
  // The system's handling of the message being dispatched now.
  LRESULT Default();

  // Default handlers, reached through message map entries.
  int OnCreate(LPCREATESTRUCTA lpCreateStruct);
  void OnClose();
  void OnDestroy();
  void OnPaint();
  void OnSize(UINT nType, int cx, int cy);

  friend LRESULT CALLBACK AfxWndProc(HWND, UINT, WPARAM, LPARAM);

 protected:
  virtual LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam);
  // Called after the window's last message (WM_NCDESTROY during its real destruction); objects
  // that own themselves delete themselves here.
  virtual void PostNcDestroy() {}

  BOOL OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult);
  // Binds HWND to this object for FromHandlePermanent (and, for windows of the framework's own
  // classes, for message dispatch).
  void Attach(HWND hWnd);
  void Detach();

 private:
  MSG m_current{};  // the message being dispatched, for Default()
  WNDPROC m_pfnSuper = nullptr;  // a subclassed window's own procedure
  bool m_bCreating = false;  // CreateEx is creating the window: its creation messages count
};

LRESULT CALLBACK AfxWndProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam);
// WM_NCCREATE, WM_CREATE, WM_INITDIALOG, WM_DESTROY, WM_NCDESTROY: the messages that only the
// system's creation or destruction of a window may bring. A posted one never reaches a window
// the framework has bound (a message hook on its thread drops it); one sent from another thread
// must not be acted on.
bool AfxIsLifecycleMessage(UINT message);
// Whether lifecycle message MESSAGE for HWND is the system's own: a creation message only while
// the window is being created on this thread (CREATING), a destruction message while this thread
// destroys the window or one it belongs to, or when no other thread's message is being handled.
// Any other message is.
bool AfxIsOwnLifecycleMessage(HWND hWnd, UINT message, bool creating);
// A window of the framework has had its last message (WM_NCDESTROY).
void AfxWindowGone(HWND hWnd);
// The message being handled was sent by another thread or process and not yet replied to.
bool AfxIsSentFromOtherThread();
// Creating or destroying windows while handling such a message first answers it (with 0): the
// sender is not held through that work (a modal dialog), and the creation and destruction
// messages the work brings are then this thread's own.
void AfxReplyToWaitingSender();
