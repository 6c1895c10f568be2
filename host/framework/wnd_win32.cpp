#include "wnd_win32.h"

#include <new>

#include <unordered_map>
#include <unordered_set>

namespace {

// All windows of the framework live on the user-interface thread.
std::unordered_map<HWND, CWnd*>& windowMap() {
  static std::unordered_map<HWND, CWnd*> map;
  return map;
}

// The object whose CreateEx is running: bound to the window at its first message.
CWnd* g_creating = nullptr;

// A message that only the system's own creation or destruction of a window brings. Another
// process can send or post any of them to any window; acted on, they would take a stranger's
// lParam for the window's own creation data or end objects whose window lives on.
bool isLifecycleMessage(UINT message) {
  switch (message) {
    case WM_NCCREATE:
    case WM_CREATE:
    case WM_INITDIALOG:
    case WM_DESTROY:
    case WM_NCDESTROY:
      return true;
    default:
      return false;
  }
}

// The system never posts those messages: on each thread with windows of the framework, a message
// hook turns a posted one for such a window into WM_NULL before any message loop (the
// application's, a modal dialog's, a message box's) dispatches it.
thread_local HHOOK t_postedLifecycleFilter = nullptr;

LRESULT CALLBACK dropPostedLifecycleMessage(int code, WPARAM wParam, LPARAM lParam) {
  if (code == HC_ACTION) {
    auto* msg = reinterpret_cast<MSG*>(lParam);
    if (msg->hwnd != nullptr && isLifecycleMessage(msg->message) &&
        CWnd::FromHandlePermanent(msg->hwnd) != nullptr)
      msg->message = WM_NULL;
  }
  return CallNextHookEx(nullptr, code, wParam, lParam);
}

// The framework's windows whose destruction this thread has begun (DestroyWindow on one of them,
// seen by a computer-based-training hook before the system destroys it), until their last
// message. Their destruction messages and those of the windows they take with them (children,
// owned windows) are the system's, whatever message this thread is handling: InSendMessageEx
// keeps describing a notify message from another thread for as long as its handler runs, since
// such a message cannot be replied to.
thread_local HHOOK t_destructionWatch = nullptr;
thread_local std::unordered_set<HWND>* t_beingDestroyed = nullptr;

LRESULT CALLBACK noteDestruction(int code, WPARAM wParam, LPARAM lParam) {
  if (code == HCBT_DESTROYWND) {
    const auto hWnd = reinterpret_cast<HWND>(wParam);
    if (CWnd::FromHandlePermanent(hWnd) != nullptr) {
      try {
        if (t_beingDestroyed == nullptr) t_beingDestroyed = new std::unordered_set<HWND>;
        t_beingDestroyed->insert(hWnd);
      } catch (const std::bad_alloc&) {
        // Not noted for want of memory (the exception must not cross the system's frames): the
        // window's destruction messages are then judged by the thread that sends them.
      }
    }
  }
  return CallNextHookEx(nullptr, code, wParam, lParam);
}

bool isBeingDestroyed(HWND hWnd) {
  if (t_beingDestroyed == nullptr || t_beingDestroyed->empty()) return false;
  // A window goes with its parent or owner; the chain is bounded in case of a cycle.
  for (int depth = 0; hWnd != nullptr && depth < 64; ++depth, hWnd = ::GetParent(hWnd))
    if (t_beingDestroyed->count(hWnd) != 0) return true;
  return false;
}

void destroyed(HWND hWnd) {
  if (t_beingDestroyed != nullptr) t_beingDestroyed->erase(hWnd);
}

void filterPostedLifecycleMessages() {
  if (t_postedLifecycleFilter == nullptr)
    t_postedLifecycleFilter = SetWindowsHookExA(WH_GETMESSAGE, dropPostedLifecycleMessage, nullptr,
                                                GetCurrentThreadId());
  if (t_destructionWatch == nullptr)
    t_destructionWatch =
        SetWindowsHookExA(WH_CBT, noteDestruction, nullptr, GetCurrentThreadId());
}

}  // namespace

bool AfxIsLifecycleMessage(UINT message) { return isLifecycleMessage(message); }

bool AfxIsOwnLifecycleMessage(HWND hWnd, UINT message, bool creating) {
  switch (message) {
    case WM_NCCREATE:
    case WM_CREATE:
    case WM_INITDIALOG:
      // Only the window this thread is creating now receives creation messages, whatever
      // message the creation was started from.
      return creating;
    case WM_DESTROY:
    case WM_NCDESTROY:
      return isBeingDestroyed(hWnd) || !AfxIsSentFromOtherThread();
    default:
      return true;
  }
}

void AfxWindowGone(HWND hWnd) { destroyed(hWnd); }

bool AfxIsSentFromOtherThread() {
  // Once replied to, the message's sender is done with it and what follows is this thread's own.
  const DWORD flags = ::InSendMessageEx(nullptr);
  return (flags & (ISMEX_SEND | ISMEX_NOTIFY | ISMEX_CALLBACK)) != 0 && !(flags & ISMEX_REPLIED);
}

void AfxReplyToWaitingSender() {
  if (AfxIsSentFromOtherThread()) ::ReplyMessage(0);
}

CWnd::~CWnd() {
  if (m_hWnd != nullptr) {
    HWND h = m_hWnd;
    Detach();
    // A control's window may have gone with its parent already.
    if (::IsWindow(h)) ::DestroyWindow(h);
  }
}

CWnd* CWnd::FromHandlePermanent(HWND hWnd) {
  const auto it = windowMap().find(hWnd);
  return it == windowMap().end() ? nullptr : it->second;
}

void CWnd::Attach(HWND hWnd) {
  filterPostedLifecycleMessages();
  windowMap()[hWnd] = this;  // first: when it throws, the object is left as it was
  m_hWnd = hWnd;
}

void CWnd::Detach() {
  // A window that outlives its object gets its own window procedure back.
  if (m_pfnSuper != nullptr && ::IsWindow(m_hWnd))
    ::SetWindowLongPtrA(m_hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(m_pfnSuper));
  m_pfnSuper = nullptr;
  windowMap().erase(m_hWnd);
  m_hWnd = nullptr;
}

BOOL CWnd::SubclassWindow(HWND hWnd) {
  if (hWnd == nullptr || m_hWnd != nullptr || FromHandlePermanent(hWnd) != nullptr) return FALSE;
  Attach(hWnd);
  const auto previous = reinterpret_cast<WNDPROC>(
      ::SetWindowLongPtrA(hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&AfxWndProc)));
  if (previous == nullptr) {
    Detach();
    return FALSE;
  }
  m_pfnSuper = previous;
  return TRUE;
}

BOOL CWnd::PreCreateWindow(CREATESTRUCTA&) { return TRUE; }

BOOL CWnd::CreateEx(DWORD dwExStyle, LPCSTR lpszClassName, LPCSTR lpszWindowName, DWORD dwStyle,
                    int x, int y, int cx, int cy, HWND hWndParent, HMENU nIDorHMenu,
                    LPVOID lpParam) {
  CREATESTRUCTA cs{};
  cs.dwExStyle = dwExStyle;
  cs.lpszClass = lpszClassName;
  cs.lpszName = lpszWindowName;
  cs.style = dwStyle;
  cs.x = x;
  cs.y = y;
  cs.cx = cx;
  cs.cy = cy;
  cs.hwndParent = hWndParent;
  cs.hMenu = nIDorHMenu;
  cs.hInstance = AfxGetInstanceHandle();
  cs.lpCreateParams = lpParam;
  if (!PreCreateWindow(cs)) {
    PostNcDestroy();
    return FALSE;
  }

  AfxReplyToWaitingSender();
  CWnd* const outer = g_creating;
  g_creating = this;
  m_bCreating = true;
  HWND hWnd = ::CreateWindowExA(cs.dwExStyle, cs.lpszClass, cs.lpszName, cs.style, cs.x, cs.y,
                                cs.cx, cs.cy, cs.hwndParent, cs.hMenu, cs.hInstance,
                                cs.lpCreateParams);
  // AfxWndProc clears g_creating when it binds the window; a window that existed and failed in
  // WM_CREATE has been through WM_NCDESTROY already.
  const bool bound = g_creating != this;
  g_creating = outer;
  if (hWnd == nullptr) {
    if (!bound) {
      m_bCreating = false;
      PostNcDestroy();
    }
    return FALSE;
  }
  m_bCreating = false;
  if (!bound) Attach(hWnd);  // a class with a window procedure of its own: bound for lookup
  return TRUE;
}

BOOL CWnd::DestroyWindow() {
  if (m_hWnd == nullptr) return FALSE;
  AfxReplyToWaitingSender();
  return ::DestroyWindow(m_hWnd);
}

LRESULT CWnd::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  if (m_pfnSuper != nullptr) return ::CallWindowProcA(m_pfnSuper, m_hWnd, message, wParam, lParam);
  return ::DefWindowProcA(m_hWnd, message, wParam, lParam);
}

LRESULT CWnd::Default() {
  return DefWindowProc(m_current.message, m_current.wParam, m_current.lParam);
}

LRESULT CWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  LRESULT result = 0;
  if (!OnWndMsg(message, wParam, lParam, &result))
    result = DefWindowProc(message, wParam, lParam);
  return result;
}

BOOL CWnd::OnCommand(WPARAM wParam, LPARAM) { return OnCmdMsg(LOWORD(wParam)); }

BOOL CWnd::OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult) {
  if (message == WM_COMMAND) {
    if (!OnCommand(wParam, lParam)) return FALSE;
    *pResult = 0;
    return TRUE;
  }
  const AFX_MSGMAP_ENTRY* entry = FindMessageEntry(message, 0);
  if (entry == nullptr) return FALSE;
  switch (entry->nSig) {
    case AfxSig::Create: {
      *pResult = (this->*entry->pfnCreate)(reinterpret_cast<LPCREATESTRUCTA>(lParam));
      return TRUE;
    }
    case AfxSig::Size: {
      (this->*entry->pfnSize)(static_cast<UINT>(wParam), static_cast<short>(LOWORD(lParam)),
                  static_cast<short>(HIWORD(lParam)));
      *pResult = 0;
      return TRUE;
    }
    case AfxSig::Void:
    case AfxSig::Command:
      (this->*entry->pfn)();
      *pResult = 0;
      return TRUE;
    case AfxSig::End:
      break;
  }
  return FALSE;
}

int CWnd::OnCreate(LPCREATESTRUCTA) { return static_cast<int>(Default()); }
void CWnd::OnClose() { Default(); }
void CWnd::OnDestroy() { Default(); }
void CWnd::OnPaint() { Default(); }
void CWnd::OnSize(UINT, int, int) { Default(); }

LRESULT CALLBACK AfxWndProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam) {
  CWnd* wnd = CWnd::FromHandlePermanent(hWnd);
  if (wnd == nullptr) {
    if (g_creating == nullptr) return ::DefWindowProcA(hWnd, message, wParam, lParam);
    try {
      g_creating->Attach(hWnd);
    } catch (const std::bad_alloc&) {
      // The window cannot be bound to its object for want of memory: the object stays the one
      // being created (the next message tries again) and, at the latest, its creation is refused.
      if (message == WM_NCCREATE) return FALSE;
      if (message == WM_CREATE) return -1;
      return ::DefWindowProcA(hWnd, message, wParam, lParam);
    }
    wnd = g_creating;
    g_creating = nullptr;
  }
  // Creation messages count only while the window's own CreateEx runs (WM_CREATE once),
  // destruction messages only from the system on the window's thread; any other copy (sent from
  // another thread or process) is answered without reaching a handler or the default procedure.
  if (isLifecycleMessage(message)) {
    if (!AfxIsOwnLifecycleMessage(hWnd, message, wnd->m_bCreating)) return 0;
    if (message == WM_CREATE) wnd->m_bCreating = false;
  }
  const MSG outer = wnd->m_current;
  wnd->m_current = MSG{hWnd, message, wParam, lParam, 0, {}};
  LRESULT result = 0;
  try {
    result = wnd->WindowProc(message, wParam, lParam);
  } catch (const std::bad_alloc&) {
    // A handler out of memory: the exception must not cross the platform's frames, which call
    // this procedure. A window being created is refused; any other message is answered 0.
    result = message == WM_CREATE ? -1 : 0;
  }
  if (message == WM_NCDESTROY) {
    wnd->m_bCreating = false;
    destroyed(hWnd);
    wnd->Detach();
    wnd->PostNcDestroy();  // may delete the object
  } else {
    wnd->m_current = outer;
  }
  return result;
}
