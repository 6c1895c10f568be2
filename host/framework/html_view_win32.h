// CHtmlView: a view whose whole client area is the WebBrowser control, activated in place
// through OLE. The view is the control's client site and in-place frame; an IDispatch sink
// connected to the control's DWebBrowserEvents2 turns each event into a virtual call on the view.
// Every event handler does nothing unless a derived view overrides it.
#pragma once

#include <windows.h>
#include <exdisp.h>
#include <ole2.h>
#include <wrl/client.h>

#include <string>

#include "frame_win32.h"

class CHtmlView : public CFormView {
 public:
  CHtmlView();
  ~CHtmlView() override;

  // Creates the view's window and the browser control in place over it. FALSE when the control
  // cannot be created or activated (the view is then not created).
  BOOL Create(DWORD dwStyle, const RECT& rect, CWnd* pParent, UINT nID,
              CCreateContext* pContext) override;

  // Sends the browser to URL: IWebBrowser2::Navigate2 with the URL as a string, the flags as a
  // 32-bit integer and TARGET and HEADERS as strings when given (empty otherwise); no post data.
  HRESULT Navigate2(LPCSTR lpszURL, DWORD dwFlags = 0, LPCSTR lpszTargetFrameName = nullptr,
                    LPCSTR lpszHeaders = nullptr);
  // The same with UTF-16 text, passed on as it is (no trip through the ANSI code page).
  HRESULT Navigate2(LPCWSTR lpszURL, DWORD dwFlags = 0, LPCWSTR lpszTargetFrameName = nullptr,
                    LPCWSTR lpszHeaders = nullptr);

  // The event sink the browser calls (connected to its DWebBrowserEvents2 connection point).
  IDispatch* GetEventSink() const;
  IWebBrowser2* GetBrowser() const { return m_pBrowserApp.Get(); }

  // Browser events, by DISPID: StatusTextChange 102, DownloadComplete 104, DownloadBegin 106,
  // ProgressChange 108, TitleChange 113, BeforeNavigate2 250, NavigateComplete2 252, OnQuit 253,
  // DocumentComplete 259. Texts arrive in the system's ANSI code page.
  virtual void OnStatusTextChange(LPCSTR lpszText);
  virtual void OnDownloadComplete();
  virtual void OnDownloadBegin();
  virtual void OnProgressChange(long nProgress, long nProgressMax);
  virtual void OnTitleChange(LPCSTR lpszText);
  virtual void OnBeforeNavigate2(LPCSTR lpszURL, DWORD nFlags, LPCSTR lpszTargetFrameName,
                                 LPCSTR lpszHeaders, BOOL* pbCancel);
  virtual void OnNavigateComplete2(LPCSTR strURL);
  virtual void OnQuit();
  virtual void OnDocumentComplete(LPCSTR lpszURL);

  void OnDraw(CDC*) override {}
  void OnSize(UINT nType, int cx, int cy);
  void OnDestroy();

  DECLARE_MESSAGE_MAP()

 protected:
  Microsoft::WRL::ComPtr<IWebBrowser2> m_pBrowserApp;

 private:
  class Site;
  class Events;
  BOOL CreateBrowser();
  template <class Text>
  HRESULT NavigateWith(const Text* lpszURL, DWORD dwFlags, const Text* lpszTargetFrameName,
                       const Text* lpszHeaders);
  void DestroyBrowser();

  Site* m_site;
  Events* m_events;
  Microsoft::WRL::ComPtr<IOleObject> m_oleObject;
  Microsoft::WRL::ComPtr<IOleInPlaceObject> m_inPlaceObject;
  Microsoft::WRL::ComPtr<IConnectionPoint> m_connectionPoint;
  DWORD m_adviseCookie = 0;
};
