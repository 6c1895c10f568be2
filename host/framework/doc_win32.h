// Documents and the single-document template: the template creates the document, the frame and
// the view from their class records and reuses the one document for every later new or opened
// file.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "cmd_target_win32.h"

class CDocTemplate;
class CDocument;
class CFrameWnd;
class CView;

// What a new frame needs to create its view: passed as the frame's lpCreateParams.
struct CCreateContext {
  const CRuntimeClass* m_pNewViewClass = nullptr;
  CDocument* m_pCurrentDoc = nullptr;
  CDocTemplate* m_pNewDocTemplate = nullptr;
};

// A document file being read (or written) by Serialize.
class CArchive {
 public:
  enum Mode { load, store };
  CArchive(HANDLE file, Mode mode) : m_hFile(file), m_mode(mode) {}
  bool IsStoring() const { return m_mode == store; }
  bool IsLoading() const { return m_mode == load; }
  HANDLE m_hFile;

 private:
  Mode m_mode;
};

class CDocument : public CCmdTarget {
 public:
  ~CDocument() override = default;

  virtual BOOL OnNewDocument();
  // Opens PATH for reading and hands it to Serialize; FALSE (after a message naming the file
  // and the reason) when it cannot be opened.
  virtual BOOL OnOpenDocument(LPCSTR lpszPathName);
  virtual void Serialize(CArchive& ar);
  virtual void DeleteContents() {}

  void SetTitle(const std::string& title) { m_strTitle = title; }
  const std::string& GetTitle() const { return m_strTitle; }
  void SetPathName(const std::string& path);
  const std::string& GetPathName() const { return m_strPathName; }
  void SetModifiedFlag(BOOL modified = TRUE) { m_bModified = modified; }
  BOOL IsModified() const { return m_bModified; }

  void AddView(CView* view);
  void RemoveView(CView* view);
  const std::vector<CView*>& Views() const { return m_views; }

  CDocTemplate* m_pDocTemplate = nullptr;

 private:
  std::string m_strTitle;
  std::string m_strPathName;
  BOOL m_bModified = FALSE;
  std::vector<CView*> m_views;
};

class CDocTemplate : public CCmdTarget {
 public:
  CDocTemplate(UINT nIDResource, const CRuntimeClass* pDocClass, const CRuntimeClass* pFrameClass,
               const CRuntimeClass* pViewClass);
  // A new document (PATH null) or the file PATH, in a frame with its view; nullptr on failure.
  virtual CDocument* OpenDocumentFile(LPCSTR lpszPathName) = 0;

  UINT m_nIDResource;
  // The document string's fields separated by '\n': 0 window title, 1 document name, ...
  std::string GetDocString(int index) const;

 protected:
  CDocument* CreateNewDocument();
  CFrameWnd* CreateNewFrame(CDocument* doc);

  const CRuntimeClass* m_pDocClass;
  const CRuntimeClass* m_pFrameClass;
  const CRuntimeClass* m_pViewClass;
  std::string m_strDocStrings;
};

class CSingleDocTemplate : public CDocTemplate {
 public:
  using CDocTemplate::CDocTemplate;
  ~CSingleDocTemplate() override;
  CDocument* OpenDocumentFile(LPCSTR lpszPathName) override;

 private:
  CDocument* m_pOnlyDoc = nullptr;
};
