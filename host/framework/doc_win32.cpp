/*
 * Creates the one document together with its frame and view, and fills it from a file or as a new
 * document. CSingleDocTemplate::OpenDocumentFile drives this: the first call builds the objects
 * from their class records, and later calls reuse the document and find its frame through its
 * view. OnNewDocument or OnOpenDocument then sets the contents, and InitialUpdateFrame shows the
 * result. Document and views hold plain pointers to each other, which AddView and RemoveView keep
 * in step.
 */
#include "doc_win32.h"

#include <algorithm>

#include "app_win32.h"
#include "frame_win32.h"

namespace {

// The system's text for error CODE, without its line end.
std::string systemMessage(DWORD code) {
  char* text = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address in the pointer
  // passed, hence the cast and the LocalFree below. IGNORE_INSERTS is needed because no insert
  // arguments are given.
  const DWORD n = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<LPSTR>(&text), 0, nullptr);
  std::string out = n && text ? std::string(text, n) : std::string();
  if (text) LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' '))
    out.pop_back();
  if (out.empty()) out = "System error " + std::to_string(code) + ".";
  return out;
}

// TEMPLATE with "%1" and "%2" replaced by A and B.
std::string formatMessage(std::string text, const std::string& a, const std::string& b) {
  for (const auto& [key, value] : {std::pair<std::string, const std::string&>{"%1", a},
                                   std::pair<std::string, const std::string&>{"%2", b}}) {
    // Replaces the first occurrence only; a text without the key stays as it is.
    const std::size_t at = text.find(key);
    if (at != std::string::npos) text.replace(at, key.size(), value);
  }
  return text;
}

}  // namespace

BOOL CDocument::OnNewDocument() {
  DeleteContents();
  m_strPathName.clear();
  SetModifiedFlag(FALSE);
  return TRUE;
}

BOOL CDocument::OnOpenDocument(LPCSTR lpszPathName) {
  HANDLE file = CreateFileA(lpszPathName, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    // Read before the string is loaded, since later system calls may overwrite the thread's last
    // error.
    const DWORD error = GetLastError();
    std::string text = AfxLoadString(AFX_IDP_OPEN_FAILED);
    if (text.empty()) text = "Cannot open the document \"%1\".\n%2";
    AfxMessageBox(formatMessage(text, lpszPathName, systemMessage(error)));
    return FALSE;
  }
  // Reached only once the file is open, so a failed open leaves the current contents in place.
  DeleteContents();
  CArchive ar(file, CArchive::load);
  Serialize(ar);
  // CArchive only borrows the handle, so it is closed here.
  CloseHandle(file);
  SetModifiedFlag(FALSE);
  return TRUE;
}

void CDocument::Serialize(CArchive&) {}

void CDocument::SetPathName(const std::string& path) {
  m_strPathName = path;
  if (path.empty()) return;
  // Without a separator find_last_of gives npos, and npos + 1 wraps to 0, so the whole path
  // becomes the title. "C:\docs\a.txt" has its last separator at 7 and gives "a.txt".
  m_strTitle = path.substr(path.find_last_of("\\/:") + 1);
}

void CDocument::AddView(CView* view) {
  m_views.push_back(view);
  view->m_pDocument = this;
}

void CDocument::RemoveView(CView* view) {
  m_views.erase(std::remove(m_views.begin(), m_views.end(), view), m_views.end());
  view->m_pDocument = nullptr;
}

CDocTemplate::CDocTemplate(UINT nIDResource, const CRuntimeClass* pDocClass,
                           const CRuntimeClass* pFrameClass, const CRuntimeClass* pViewClass)
    : m_nIDResource(nIDResource),
      m_pDocClass(pDocClass),
      m_pFrameClass(pFrameClass),
      m_pViewClass(pViewClass),
      m_strDocStrings(AfxLoadString(nIDResource)) {}

std::string CDocTemplate::GetDocString(int index) const {
  std::size_t start = 0;
  for (int i = 0; i < index; ++i) {
    start = m_strDocStrings.find('\n', start);
    if (start == std::string::npos) return {};
    ++start;
  }
  // For "App\nDoc" and index 1, start is 4 and no further '\n' is found; the huge count that
  // results makes substr take the rest, "Doc".
  return m_strDocStrings.substr(start, m_strDocStrings.find('\n', start) - start);
}

CDocument* CDocTemplate::CreateNewDocument() {
  CObject* object = m_pDocClass ? m_pDocClass->CreateObject() : nullptr;
  auto* doc = dynamic_cast<CDocument*>(object);
  if (doc == nullptr) {
    // The record may have made an object of another class, which must not leak; deleting null does
    // nothing.
    delete object;
    return nullptr;
  }
  doc->m_pDocTemplate = this;
  return doc;
}

CFrameWnd* CDocTemplate::CreateNewFrame(CDocument* doc) {
  CObject* object = m_pFrameClass ? m_pFrameClass->CreateObject() : nullptr;
  auto* frame = dynamic_cast<CFrameWnd*>(object);
  if (frame == nullptr) {
    delete object;
    return nullptr;
  }
  // May live on the stack because the frame reads it in WM_CREATE, which arrives before LoadFrame
  // returns.
  CCreateContext context;
  context.m_pNewViewClass = m_pViewClass;
  context.m_pCurrentDoc = doc;
  context.m_pNewDocTemplate = this;
  // On failure the frame has deleted itself.
  if (!frame->LoadFrame(m_nIDResource, WS_OVERLAPPEDWINDOW, nullptr, &context)) return nullptr;
  return frame;
}

// The template owns the document. Views must be gone by now, since their destructor calls back
// into it.
CSingleDocTemplate::~CSingleDocTemplate() { delete m_pOnlyDoc; }

CDocument* CSingleDocTemplate::OpenDocumentFile(LPCSTR lpszPathName) {
  CDocument* doc = m_pOnlyDoc;
  CFrameWnd* frame = nullptr;
  const bool created = doc == nullptr;
  if (created) {
    doc = CreateNewDocument();
    frame = doc ? CreateNewFrame(doc) : nullptr;
    if (frame == nullptr) {
      delete doc;
      std::string text = AfxLoadString(AFX_IDP_FRAME_FAILED);
      AfxMessageBox(text.empty() ? "Cannot create the main window." : text);
      return nullptr;
    }
    m_pOnlyDoc = doc;
  } else {
    // The one document is reused; its frame is the one holding its view.
    for (CView* view : doc->Views()) {
      frame = dynamic_cast<CFrameWnd*>(CWnd::FromHandlePermanent(GetParent(view->m_hWnd)));
      if (frame) break;
    }
  }

  // Undoes a first creation only; a reused document keeps its frame. The frame goes before the
  // document because the view's destructor still calls RemoveView on it.
  const auto fail = [&]() -> CDocument* {
    if (created) {
      frame->DestroyWindow();  // the frame and its view delete themselves
      delete doc;
      m_pOnlyDoc = nullptr;
    }
    return nullptr;
  };
  if (lpszPathName == nullptr) {
    std::string untitled = AfxLoadString(AFX_IDS_UNTITLED);
    doc->SetTitle(untitled.empty() ? "Untitled" : untitled);
    if (!doc->OnNewDocument()) return fail();
  } else {
    if (!doc->OnOpenDocument(lpszPathName)) return fail();
    // Set after a successful open, so a failed one keeps the former path and title.
    doc->SetPathName(lpszPathName);
  }

  CWinApp* app = AfxGetApp();
  // Set only after loading succeeded: destroying the main frame posts the quit message, which the
  // clean-up in fail must not do.
  if (created && app && app->m_pMainWnd == nullptr) app->m_pMainWnd = frame;
  if (frame) frame->InitialUpdateFrame(doc, TRUE);
  return doc;
}
