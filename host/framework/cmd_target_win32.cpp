/*
 * Finds a command's handler by walking static message tables from the object's own class up
 * through its bases, and calls it through the stored member pointer.
 */
#include "cmd_target_win32.h"

const AFX_MSGMAP* CCmdTarget::GetThisMessageMap() {
  static const AFX_MSGMAP_ENTRY entries[] = {{0, 0, AfxSig::End, nullptr, nullptr, nullptr}};
  static const AFX_MSGMAP map = {nullptr, entries};
  return &map;
}

const AFX_MSGMAP* CCmdTarget::GetMessageMap() const { return GetThisMessageMap(); }

const AFX_MSGMAP_ENTRY* CCmdTarget::FindMessageEntry(UINT message, UINT nID) const {
  // The virtual GetMessageMap picks the most derived table; the root table's null base function
  // ends the walk.
  for (const AFX_MSGMAP* map = GetMessageMap(); map != nullptr;
       map = map->pfnGetBaseMap ? map->pfnGetBaseMap() : nullptr) {
    for (const AFX_MSGMAP_ENTRY* e = map->lpEntries; e->nSig != AfxSig::End; ++e)
      if (e->nMessage == message && e->nID == nID) return e;
  }
  return nullptr;
}

BOOL CCmdTarget::OnCmdMsg(UINT nID) {
  const AFX_MSGMAP_ENTRY* entry = FindMessageEntry(WM_COMMAND, nID);
  if (entry == nullptr) return FALSE;
  (this->*entry->pfn)();
  return TRUE;
}
