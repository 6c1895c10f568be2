#include "dialog_win32.h"

#include "app_win32.h"

namespace {

// The dialog whose DoModal is creating its window on this thread, until its WM_INITDIALOG.
thread_local CDialog* t_creatingDialog = nullptr;

}  // namespace

CDialog::CDialog(UINT nIDTemplate, CWnd* pParentWnd)
    : m_nIDTemplate(nIDTemplate), m_pParentWnd(pParentWnd) {}

INT_PTR CDialog::DoModal() {
  CWnd* parent = m_pParentWnd;
  if (parent == nullptr && AfxGetApp()) parent = AfxGetApp()->GetMainWnd();
  AfxReplyToWaitingSender();
  CDialog* const outer = t_creatingDialog;
  t_creatingDialog = this;
  const INT_PTR result =
      DialogBoxParamA(AfxGetResourceHandle(), MAKEINTRESOURCEA(m_nIDTemplate),
                      parent ? parent->m_hWnd : nullptr, &CDialog::DialogProc,
                      reinterpret_cast<LPARAM>(this));
  t_creatingDialog = outer;
  return result;
}

BOOL CDialog::UpdateData(BOOL bSaveAndValidate) {
  CDataExchange dx(bSaveAndValidate);
  DoDataExchange(&dx);
  return TRUE;
}

BOOL CDialog::OnInitDialog() {
  UpdateData(FALSE);
  return TRUE;  // the system sets the focus to the first control
}

void CDialog::OnOK() {
  if (UpdateData(TRUE)) EndDialog(IDOK);
}

void CDialog::OnCancel() { EndDialog(IDCANCEL); }

void CDialog::CenterOverOwner() {
  RECT dialog{}, area{}, owner{};
  GetWindowRect(m_hWnd, &dialog);
  SystemParametersInfoA(SPI_GETWORKAREA, 0, &area, 0);
  HWND ownerWnd = GetWindow(m_hWnd, GW_OWNER);
  if (ownerWnd == nullptr || !GetWindowRect(ownerWnd, &owner)) owner = area;
  const LONG w = dialog.right - dialog.left, h = dialog.bottom - dialog.top;
  LONG x = owner.left + (owner.right - owner.left - w) / 2;
  LONG y = owner.top + (owner.bottom - owner.top - h) / 2;
  if (x + w > area.right) x = area.right - w;
  if (y + h > area.bottom) y = area.bottom - h;
  if (x < area.left) x = area.left;
  if (y < area.top) y = area.top;
  SetWindowPos(HWND_TOP, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void CDialog::EndDialog(int nResult) { ::EndDialog(m_hWnd, nResult); }

INT_PTR CALLBACK CDialog::DialogProc(HWND hDlg, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    // Only the dialog DoModal is creating on this thread carries itself as lParam, once; any
    // other WM_INITDIALOG is not a creation. That one is the dialog's own whatever message the
    // creation was started from (a notify message from another process cannot be replied to, so
    // the system keeps describing it as unanswered until its handler returns).
    CDialog* const dialog = t_creatingDialog;
    const bool own = dialog != nullptr && lParam == reinterpret_cast<LPARAM>(dialog) &&
                     FromHandlePermanent(hDlg) == nullptr;
    // Answered as handled, so the default dialog procedure does not act on it either.
    if (!own) return TRUE;
    t_creatingDialog = nullptr;
    dialog->Attach(hDlg);
    RECT before{};
    GetWindowRect(hDlg, &before);
    const BOOL result = dialog->OnInitDialog();
    // Left where the template put it, the dialog goes to the middle of its owner.
    RECT after{};
    GetWindowRect(hDlg, &after);
    if (EqualRect(&before, &after)) dialog->CenterOverOwner();
    return result;
  }
  // A destruction message sent from another thread or process is not this dialog's.
  if (AfxIsLifecycleMessage(message) && !AfxIsOwnLifecycleMessage(hDlg, message, false))
    return TRUE;
  auto* dialog = dynamic_cast<CDialog*>(FromHandlePermanent(hDlg));
  if (dialog == nullptr) return FALSE;
  switch (message) {
    case WM_COMMAND:
      switch (LOWORD(wParam)) {
        case IDOK:
          dialog->OnOK();
          return TRUE;
        case IDCANCEL:
          dialog->OnCancel();
          return TRUE;
        default:
          return dialog->OnCmdMsg(LOWORD(wParam));
      }
    case WM_NCDESTROY:
      AfxWindowGone(hDlg);
      dialog->Detach();
      return FALSE;
    default:
      return FALSE;
  }
}
