// The framework's base: runtime class records (create an object from its class name) and message
// maps (a static table per class, chained to the base class's table, searched most-derived
// first). CCmdTarget routes WM_COMMAND ids through its map.
#pragma once

#include <windows.h>

class CObject;
class CCmdTarget;

// The module the program's windows are registered in, and the module its resources come from.
HINSTANCE AfxGetInstanceHandle();
HINSTANCE AfxGetResourceHandle();

// A class record: its name and, for classes the framework creates itself, a factory.
struct CRuntimeClass {
  const char* m_lpszClassName;
  CObject* (*m_pfnCreateObject)();
  CObject* CreateObject() const { return m_pfnCreateObject ? m_pfnCreateObject() : nullptr; }
};

class CObject {
 public:
  virtual ~CObject() = default;
  virtual const CRuntimeClass* GetRuntimeClass() const { return nullptr; }
};

// Creatable by name: DECLARE_DYNCREATE(cls) in the class, IMPLEMENT_DYNCREATE(cls) in its file.
// RUNTIME_CLASS(cls) names the record.
#define DECLARE_DYNCREATE(cls)                                \
 public:                                                      \
  static const CRuntimeClass class##cls;                      \
  static CObject* CreateObject() { return new cls; }          \
  const CRuntimeClass* GetRuntimeClass() const override { return &class##cls; }

#define IMPLEMENT_DYNCREATE(cls) const CRuntimeClass cls::class##cls = {#cls, &cls::CreateObject};
#define RUNTIME_CLASS(cls) (&cls::class##cls)

// Message maps. A handler is stored as a member pointer of CCmdTarget in the field of its
// signature and called back through that field.
using AFX_PMSG = void (CCmdTarget::*)();
using AFX_PMSG_CREATE = int (CCmdTarget::*)(LPCREATESTRUCTA);
using AFX_PMSG_SIZE = void (CCmdTarget::*)(UINT, int, int);

enum class AfxSig {
  End,
  Command,   // void OnX()                       WM_COMMAND with an id
  Create,    // int OnCreate(LPCREATESTRUCTA)    WM_CREATE
  Void,      // void OnX()                       WM_CLOSE, WM_DESTROY, WM_PAINT, WM_NCDESTROY
  Size,      // void OnSize(UINT, int, int)      WM_SIZE
};

struct AFX_MSGMAP_ENTRY {
  UINT nMessage;
  UINT nID;
  AfxSig nSig;
  AFX_PMSG pfn;                 // Command, Void
  AFX_PMSG_CREATE pfnCreate;    // Create
  AFX_PMSG_SIZE pfnSize;        // Size
};

struct AFX_MSGMAP {
  const AFX_MSGMAP* (*pfnGetBaseMap)();
  const AFX_MSGMAP_ENTRY* lpEntries;
};

#define DECLARE_MESSAGE_MAP()                    \
 protected:                                      \
  static const AFX_MSGMAP* GetThisMessageMap();  \
  const AFX_MSGMAP* GetMessageMap() const override;

#define BEGIN_MESSAGE_MAP(theClass, baseClass)                                              \
  const AFX_MSGMAP* theClass::GetMessageMap() const { return GetThisMessageMap(); }         \
  const AFX_MSGMAP* theClass::GetThisMessageMap() {                                         \
    using ThisClass [[maybe_unused]] = theClass;                                            \
    using TheBaseClass = baseClass;                                                         \
    static const AFX_MSGMAP_ENTRY entries[] = {

#define END_MESSAGE_MAP()                                                   \
  {0, 0, AfxSig::End, nullptr, nullptr, nullptr}                            \
  };                                                                        \
  static const AFX_MSGMAP map = {&TheBaseClass::GetThisMessageMap, entries}; \
  return &map;                                                              \
  }

#define ON_COMMAND(id, memberFn)                                                        \
  {WM_COMMAND, id, AfxSig::Command,                                                     \
   static_cast<AFX_PMSG>(static_cast<void (ThisClass::*)()>(&ThisClass::memberFn)), nullptr, \
   nullptr},
#define ON_WM_CREATE()                                                                  \
  {WM_CREATE, 0, AfxSig::Create, nullptr,                                               \
   static_cast<AFX_PMSG_CREATE>(                                                        \
       static_cast<int (ThisClass::*)(LPCREATESTRUCTA)>(&ThisClass::OnCreate)),         \
   nullptr},
#define AFX_ON_VOID(message, memberFn)                                                  \
  {message, 0, AfxSig::Void,                                                            \
   static_cast<AFX_PMSG>(static_cast<void (ThisClass::*)()>(&ThisClass::memberFn)), nullptr, \
   nullptr},
#define ON_WM_CLOSE() AFX_ON_VOID(WM_CLOSE, OnClose)
#define ON_WM_DESTROY() AFX_ON_VOID(WM_DESTROY, OnDestroy)
#define ON_WM_PAINT() AFX_ON_VOID(WM_PAINT, OnPaint)
#define ON_WM_SIZE()                                                                    \
  {WM_SIZE, 0, AfxSig::Size, nullptr, nullptr,                                          \
   static_cast<AFX_PMSG_SIZE>(                                                          \
       static_cast<void (ThisClass::*)(UINT, int, int)>(&ThisClass::OnSize))},

class CCmdTarget : public CObject {
 public:
  // Runs the handler of command ID from this object's map chain; FALSE when none handles it.
  // Frames and views override it to pass commands on (view, document, frame, application).
  virtual BOOL OnCmdMsg(UINT nID);

  static const AFX_MSGMAP* GetThisMessageMap();
  virtual const AFX_MSGMAP* GetMessageMap() const;

 protected:
  // The first entry for MESSAGE (and ID, for commands) in the map chain, or nullptr.
  const AFX_MSGMAP_ENTRY* FindMessageEntry(UINT message, UINT nID) const;
};
