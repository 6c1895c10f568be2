/*
 * Hosts the system's WebBrowser control inside a view and turns its events into calls of the
 * view's handlers. Create makes the view's window first and then the control, which asks the Site
 * object for its window and placement and reports to the Events object through a connection point.
 * NavigateWith packs a request into variants for the control, and the sink unpacks event arguments
 * the other way. Site and Events are reference counted and may outlive the view, so the view
 * detaches itself from both before releasing them. DestroyBrowser undoes the setup, on WM_DESTROY
 * and again in the destructor, where a second run finds nothing left to do.
 */
#include "html_view_win32.h"

#include <new>

#include <exdispid.h>
#include <ocidl.h>
#include <oleauto.h>

#include <atomic>
#include <string>

// ---- helpers for event arguments

namespace {

// Converts exactly LENGTH characters to the ANSI code page, so embedded nulls survive and no
// terminator is counted. The first call only measures, the second fills the buffer.
std::string fromWide(const wchar_t* text, int length) {
  if (text == nullptr || length <= 0) return {};
  const int bytes = WideCharToMultiByte(CP_ACP, 0, text, length, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(bytes), '\0');
  WideCharToMultiByte(CP_ACP, 0, text, length, out.data(), bytes, nullptr, nullptr);
  return out;
}

// The caller owns the result and must free it; it is null when memory runs out.
BSTR toBstr(LPCSTR text) {
  const int length = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
  // With -1 the measured length includes the terminator: "abc" gives 4, so 3 characters are
  // allocated. SysAllocStringLen adds room for a terminator itself, which is why the conversion
  // may write all 4.
  BSTR out = SysAllocStringLen(nullptr, static_cast<UINT>(length > 0 ? length - 1 : 0));
  if (out != nullptr && length > 1) MultiByteToWideChar(CP_ACP, 0, text, -1, out, length);
  return out;
}

// Argument INDEX (in the event's declared order) of PARAMS: the caller stores them last first.
// References to variants are followed.
const VARIANT* argument(const DISPPARAMS* params, UINT index) {
  // With 7 arguments, index 1 is found at rgvarg[5]. INDEX must be below cArgs, or the subtraction
  // wraps; route checks the count before it asks for an argument. A null reference along the way
  // comes back as null, which callers have to test.
  const VARIANT* v = &params->rgvarg[params->cArgs - 1 - index];
  while (v != nullptr && v->vt == (VT_VARIANT | VT_BYREF)) v = v->pvarVal;
  return v;
}

// A text argument: a string (or a reference to one), empty or null as "", anything else the
// system can turn into a string.
HRESULT textArgument(const DISPPARAMS* params, UINT index, std::string& out) {
  const VARIANT* v = argument(params, index);
  if (v == nullptr) return DISP_E_TYPEMISMATCH;
  if (v->vt == VT_BSTR) {
    // SysStringLen returns 0 for a null BSTR, so a null string becomes an empty text rather than
    // an error.
    out = fromWide(v->bstrVal, static_cast<int>(SysStringLen(v->bstrVal)));
    return S_OK;
  }
  if (v->vt == (VT_BSTR | VT_BYREF)) {
    if (v->pbstrVal == nullptr) return DISP_E_TYPEMISMATCH;
    out = fromWide(*v->pbstrVal, static_cast<int>(SysStringLen(*v->pbstrVal)));
    return S_OK;
  }
  if (v->vt == VT_EMPTY || v->vt == VT_NULL) {
    out.clear();
    return S_OK;
  }
  // The conversion goes into a separate variant because the argument belongs to the caller. Only
  // this copy is cleared.
  VARIANT copy;
  VariantInit(&copy);
  if (FAILED(VariantChangeType(&copy, const_cast<VARIANT*>(v), 0, VT_BSTR))) return DISP_E_TYPEMISMATCH;
  out = fromWide(copy.bstrVal, static_cast<int>(SysStringLen(copy.bstrVal)));
  VariantClear(&copy);
  return S_OK;
}

HRESULT longArgument(const DISPPARAMS* params, UINT index, long& out) {
  const VARIANT* v = argument(params, index);
  if (v == nullptr) return DISP_E_TYPEMISMATCH;
  // A VT_I4 value owns no memory, so this copy needs no VariantClear, unlike the string in
  // textArgument.
  VARIANT copy;
  VariantInit(&copy);
  if (FAILED(VariantChangeType(&copy, const_cast<VARIANT*>(v), 0, VT_I4))) return DISP_E_TYPEMISMATCH;
  out = copy.lVal;
  return S_OK;
}

}  // namespace

// ---- the control's client site and in-place frame

class CHtmlView::Site final : public IOleClientSite, public IOleInPlaceSite, public IOleInPlaceFrame {
 public:
  // The pointer to the view is not counted. The control may keep the site after the view is gone,
  // so Detach sets it to null and the methods that use the view test it first.
  explicit Site(CHtmlView* view) : view_(view) {}
  void Detach() { view_ = nullptr; }

  // IUnknown
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    // Each interface is cast through its own base because the three bases have separate method
    // tables. IUnknown goes through IOleClientSite each time, since COM compares that pointer to
    // tell objects apart.
    if (riid == IID_IUnknown || riid == IID_IOleClientSite)
      *ppv = static_cast<IOleClientSite*>(this);
    else if (riid == IID_IOleWindow || riid == IID_IOleInPlaceSite)
      *ppv = static_cast<IOleInPlaceSite*>(this);
    else if (riid == IID_IOleInPlaceUIWindow || riid == IID_IOleInPlaceFrame)
      *ppv = static_cast<IOleInPlaceFrame*>(this);
    else {
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override {
    // The count is copied first, because the object may no longer exist when the value is
    // returned.
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

  // IOleClientSite
  STDMETHODIMP SaveObject() override { return E_NOTIMPL; }
  STDMETHODIMP GetMoniker(DWORD, DWORD, IMoniker** ppmk) override {
    if (ppmk) *ppmk = nullptr;
    return E_NOTIMPL;
  }
  // The site belongs to no container object; the out pointer is still cleared so that the caller
  // does not read a stale value.
  STDMETHODIMP GetContainer(IOleContainer** ppContainer) override {
    if (ppContainer) *ppContainer = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP ShowObject() override { return S_OK; }
  STDMETHODIMP OnShowWindow(BOOL) override { return S_OK; }
  STDMETHODIMP RequestNewObjectLayout() override { return E_NOTIMPL; }

  // IOleWindow (for both the site and the frame)
  STDMETHODIMP GetWindow(HWND* phwnd) override {
    if (phwnd == nullptr) return E_POINTER;
    *phwnd = view_ ? view_->m_hWnd : nullptr;
    return view_ ? S_OK : E_FAIL;
  }
  STDMETHODIMP ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }

  // IOleInPlaceSite
  STDMETHODIMP CanInPlaceActivate() override { return view_ ? S_OK : S_FALSE; }
  STDMETHODIMP OnInPlaceActivate() override { return S_OK; }
  STDMETHODIMP OnUIActivate() override { return S_OK; }
  // Tells the control where it lives: the whole client area of the view, both as position and as
  // clipping rectangle, under the top-level window that contains the view.
  STDMETHODIMP GetWindowContext(IOleInPlaceFrame** ppFrame, IOleInPlaceUIWindow** ppDoc,
                                LPRECT lprcPosRect, LPRECT lprcClipRect,
                                LPOLEINPLACEFRAMEINFO lpFrameInfo) override {
    if (!ppFrame || !ppDoc || !lprcPosRect || !lprcClipRect || !lpFrameInfo) return E_POINTER;
    if (view_ == nullptr) return E_FAIL;
    *ppFrame = this;
    // The frame pointer handed out is a counted reference, which the control releases when it is
    // done.
    AddRef();
    *ppDoc = nullptr;
    GetClientRect(view_->m_hWnd, lprcPosRect);
    *lprcClipRect = *lprcPosRect;
    lpFrameInfo->fMDIApp = FALSE;
    lpFrameInfo->hwndFrame = GetAncestor(view_->m_hWnd, GA_ROOT);
    lpFrameInfo->haccel = nullptr;
    lpFrameInfo->cAccelEntries = 0;
    return S_OK;
  }
  STDMETHODIMP Scroll(SIZE) override { return E_NOTIMPL; }
  STDMETHODIMP OnUIDeactivate(BOOL) override { return S_OK; }
  STDMETHODIMP OnInPlaceDeactivate() override { return S_OK; }
  STDMETHODIMP DiscardUndoState() override { return S_OK; }
  STDMETHODIMP DeactivateAndUndo() override { return S_OK; }
  // A control that wants another rectangle is given it unchanged, by way of SetObjectRects. This
  // does nothing until CreateBrowser has obtained the in-place interface.
  STDMETHODIMP OnPosRectChange(LPCRECT lprcPosRect) override {
    if (view_ && view_->m_inPlaceObject && lprcPosRect)
      view_->m_inPlaceObject->SetObjectRects(lprcPosRect, lprcPosRect);
    return S_OK;
  }

  // IOleInPlaceUIWindow: the control gets no tool space from this frame.
  STDMETHODIMP GetBorder(LPRECT) override { return INPLACE_E_NOTOOLSPACE; }
  STDMETHODIMP RequestBorderSpace(LPCBORDERWIDTHS) override { return INPLACE_E_NOTOOLSPACE; }
  STDMETHODIMP SetBorderSpace(LPCBORDERWIDTHS widths) override {
    // Null widths mean that the control asks for no border space, the one request that can be
    // granted.
    return widths == nullptr ? S_OK : INPLACE_E_NOTOOLSPACE;
  }
  STDMETHODIMP SetActiveObject(IOleInPlaceActiveObject*, LPCOLESTR) override { return S_OK; }

  // IOleInPlaceFrame: no menus are merged; status text reaches the view through the events.
  STDMETHODIMP InsertMenus(HMENU, LPOLEMENUGROUPWIDTHS) override { return E_NOTIMPL; }
  STDMETHODIMP SetMenu(HMENU, HOLEMENU, HWND) override { return S_OK; }
  STDMETHODIMP RemoveMenus(HMENU) override { return S_OK; }
  STDMETHODIMP SetStatusText(LPCOLESTR) override { return S_OK; }
  STDMETHODIMP EnableModeless(BOOL) override { return S_OK; }
  // S_FALSE tells the control that the frame did not use the key.
  STDMETHODIMP TranslateAccelerator(LPMSG, WORD) override { return S_FALSE; }

 private:
  // Private, so that the object cannot be deleted directly and ends only through Release.
  ~Site() = default;
  // Starts at 1 for the reference held by the view that created it, which its destructor gives
  // back.
  std::atomic<ULONG> refs_{1};
  CHtmlView* view_;
};

// ---- the DWebBrowserEvents2 sink

class CHtmlView::Events final : public IDispatch {
 public:
  // Follows the same lifetime rule as Site: the connection point may hold the sink longer than the
  // view lives, so the pointer is cleared by Detach.
  explicit Events(CHtmlView* view) : view_(view) {}
  void Detach() { view_ = nullptr; }

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    // The event interface is a dispinterface, called entirely through IDispatch::Invoke, so the
    // same pointer serves for all three ids. The connection point asks for it during Advise.
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == DIID_DWebBrowserEvents2) {
      *ppv = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

  STDMETHODIMP GetTypeInfoCount(UINT* pctinfo) override {
    if (pctinfo == nullptr) return E_POINTER;
    *pctinfo = 0;
    return S_OK;
  }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo** ppTInfo) override {
    if (ppTInfo) *ppTInfo = nullptr;
    return E_NOTIMPL;
  }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
    // Events arrive by number through Invoke, so no names are offered.
    return DISP_E_UNKNOWNNAME;
  }

  // The browser calls this from its own frames: a handler out of memory answers so instead of
  // throwing through them.
  STDMETHODIMP Invoke(DISPID dispIdMember, REFIID riid, LCID, WORD, DISPPARAMS* params,
                      VARIANT*, EXCEPINFO*, UINT* puArgErr) override {
    try {
      return route(dispIdMember, riid, params, puArgErr);
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
  }

 private:
  // Checks the arguments of each event this sink routes and calls the view's handler.
  // Events not routed answer DISP_E_MEMBERNOTFOUND, as an IDispatch does for names it lacks.
  HRESULT route(DISPID dispIdMember, REFIID riid, DISPPARAMS* params, UINT* puArgErr) {
    // IDispatch reserves this parameter, and it has to be IID_NULL.
    if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
    if (params == nullptr || (params->cArgs > 0 && params->rgvarg == nullptr))
      return E_INVALIDARG;
    const auto expect = [&](UINT count) { return params->cArgs == count; };
    HRESULT hr = S_OK;
    UINT badArg = 0;
    // After a first failure the remaining reads are skipped, so hr and badArg describe the first
    // bad argument. badArg is a position in rgvarg, not the declared index: index 1 of 7 is
    // reported as 5.
    const auto text = [&](UINT index, std::string& out) {
      if (SUCCEEDED(hr)) {
        hr = textArgument(params, index, out);
        if (FAILED(hr)) badArg = params->cArgs - 1 - index;
      }
    };
    const auto number = [&](UINT index, long& out) {
      if (SUCCEEDED(hr)) {
        hr = longArgument(params, index, out);
        if (FAILED(hr)) badArg = params->cArgs - 1 - index;
      }
    };
    // Null after Detach. The arguments are still checked then, but the event is answered with S_OK
    // and no handler runs.
    CHtmlView* view = view_;

    switch (dispIdMember) {
      case DISPID_STATUSTEXTCHANGE:
      case DISPID_TITLECHANGE: {
        if (!expect(1)) return DISP_E_BADPARAMCOUNT;
        // The text lives only until the case ends, so a handler that needs it later must copy it.
        std::string value;
        text(0, value);
        if (FAILED(hr)) break;
        if (view == nullptr) return S_OK;
        if (dispIdMember == DISPID_STATUSTEXTCHANGE)
          view->OnStatusTextChange(value.c_str());
        else
          view->OnTitleChange(value.c_str());
        return S_OK;
      }
      case DISPID_DOWNLOADBEGIN:
      case DISPID_DOWNLOADCOMPLETE:
      case DISPID_ONQUIT:
        if (!expect(0)) return DISP_E_BADPARAMCOUNT;
        if (view == nullptr) return S_OK;
        if (dispIdMember == DISPID_DOWNLOADBEGIN) view->OnDownloadBegin();
        else if (dispIdMember == DISPID_DOWNLOADCOMPLETE) view->OnDownloadComplete();
        else view->OnQuit();
        return S_OK;
      case DISPID_PROGRESSCHANGE: {
        if (!expect(2)) return DISP_E_BADPARAMCOUNT;
        long progress = 0, progressMax = 0;
        number(0, progress);
        number(1, progressMax);
        // A failed read leaves the switch and reaches the common error return below.
        if (FAILED(hr)) break;
        if (view) view->OnProgressChange(progress, progressMax);
        return S_OK;
      }
      case DISPID_NAVIGATECOMPLETE2:
      case DISPID_DOCUMENTCOMPLETE: {
        // (IDispatch* pDisp, VARIANT* URL)
        if (!expect(2)) return DISP_E_BADPARAMCOUNT;
        std::string url;
        // Only the URL is read; the pDisp argument at index 0 is ignored, so events of inner
        // frames look the same to the handler as those of the top page.
        text(1, url);
        if (FAILED(hr)) break;
        if (view == nullptr) return S_OK;
        if (dispIdMember == DISPID_NAVIGATECOMPLETE2)
          view->OnNavigateComplete2(url.c_str());
        else
          view->OnDocumentComplete(url.c_str());
        return S_OK;
      }
      case DISPID_BEFORENAVIGATE2: {
        // (pDisp, URL, Flags, TargetFrameName, PostData, Headers, VARIANT_BOOL* Cancel)
        if (!expect(7)) return DISP_E_BADPARAMCOUNT;
        std::string url, target, headers;
        long flags = 0;
        text(1, url);
        // Flags that are empty or a null reference leave the value at 0 instead of failing the
        // event.
        if (const VARIANT* f = argument(params, 2); f && f->vt != VT_EMPTY) number(2, flags);
        text(3, target);
        text(5, headers);
        if (FAILED(hr)) break;
        // Cancel is declared last and the arguments are stored in reverse, so it sits at position
        // 0. It must be a real VARIANT_BOOL reference, because the answer is written through it.
        VARIANT* cancel = &params->rgvarg[0];
        if (cancel->vt != (VT_BOOL | VT_BYREF) || cancel->pboolVal == nullptr) {
          hr = DISP_E_TYPEMISMATCH;
          badArg = 0;
          break;
        }
        // Starts from the incoming value, so a handler that leaves it alone changes nothing. BOOL
        // and VARIANT_BOOL are converted explicitly because VARIANT_TRUE is -1, not 1.
        BOOL cancelled = *cancel->pboolVal != VARIANT_FALSE;
        if (view)
          view->OnBeforeNavigate2(url.c_str(), static_cast<DWORD>(flags), target.c_str(),
                                  headers.c_str(), &cancelled);
        *cancel->pboolVal = cancelled ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
      }
      default:
        return DISP_E_MEMBERNOTFOUND;
    }
    // Reached only by a break, which means after an argument could not be read; the other paths
    // return directly.
    if (puArgErr) *puArgErr = badArg;
    return hr;
  }

 private:
  ~Events() = default;
  std::atomic<ULONG> refs_{1};
  CHtmlView* view_;
};

// ---- CHtmlView

BEGIN_MESSAGE_MAP(CHtmlView, CFormView)
  ON_WM_SIZE()
  ON_WM_DESTROY()
END_MESSAGE_MAP()

CHtmlView::CHtmlView() : m_site(new Site(this)), m_events(new Events(this)) {}

CHtmlView::~CHtmlView() {
  // Covers a view whose control was not already released by OnDestroy. Both helpers are detached
  // before Release because others may still hold references to them.
  DestroyBrowser();
  m_site->Detach();
  m_site->Release();
  m_events->Detach();
  m_events->Release();
}

// The pointer is lent without AddRef; a caller that keeps it has to take its own reference.
IDispatch* CHtmlView::GetEventSink() const { return m_events; }

BOOL CHtmlView::Create(DWORD dwStyle, const RECT& rect, CWnd* pParent, UINT nID,
                       CCreateContext* pContext) {
  // The window comes first because the control is activated inside it. When this fails the view
  // has already deleted itself, so no member may be touched.
  if (!CFormView::Create(dwStyle, rect, pParent, nID, pContext)) return FALSE;
  // What a partly successful CreateBrowser leaves behind is released by DestroyBrowser when the
  // window is destroyed.
  if (!CreateBrowser()) {
    DestroyWindow();  // the view deletes itself
    return FALSE;
  }
  return TRUE;
}

BOOL CHtmlView::CreateBrowser() {
  IOleClientSite* site = m_site;
  if (FAILED(CoCreateInstance(CLSID_WebBrowser, nullptr, CLSCTX_INPROC_SERVER,
                              IID_PPV_ARGS(&m_oleObject))))
    return FALSE;
  // The site has to be set before activation, since the control asks it for the parent window and
  // the rectangles while DoVerb runs.
  if (FAILED(m_oleObject->SetClientSite(site))) return FALSE;
  RECT rc{};
  GetClientRect(m_hWnd, &rc);
  if (FAILED(m_oleObject->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, site, 0, m_hWnd, &rc)))
    return FALSE;
  if (FAILED(m_oleObject.As(&m_pBrowserApp))) return FALSE;
  // The result is not checked: without this interface the view still works, and the code that
  // resizes the control tests the pointer first.
  m_oleObject.As(&m_inPlaceObject);

  Microsoft::WRL::ComPtr<IConnectionPointContainer> container;
  if (FAILED(m_oleObject.As(&container)) ||
      FAILED(container->FindConnectionPoint(DIID_DWebBrowserEvents2, &m_connectionPoint)) ||
      FAILED(m_connectionPoint->Advise(static_cast<IDispatch*>(m_events), &m_adviseCookie))) {
    // DestroyBrowser takes a set connection point to mean that the cookie is valid, so a failed
    // Advise must not leave one behind.
    m_connectionPoint.Reset();
    return FALSE;
  }
  return TRUE;
}

void CHtmlView::DestroyBrowser() {
  // The sink is disconnected first, so that the steps below cannot call handlers of a view that is
  // being torn down.
  if (m_connectionPoint) {
    m_connectionPoint->Unadvise(m_adviseCookie);
    m_connectionPoint.Reset();
  }
  if (m_inPlaceObject) {
    // Takes the control out of its in-place state, and its window out of the view, before the
    // object is closed.
    m_inPlaceObject->InPlaceDeactivate();
    m_inPlaceObject.Reset();
  }
  m_pBrowserApp.Reset();
  if (m_oleObject) {
    m_oleObject->Close(OLECLOSE_NOSAVE);
    // Makes the control give up its reference to the site before the last pointer to it is
    // dropped.
    m_oleObject->SetClientSite(nullptr);
    m_oleObject.Reset();
  }
}

namespace {

// The wide counterpart of the helper above; with both overloads present, NavigateWith can be
// written once for either kind of text.
BSTR toBstr(LPCWSTR text) { return SysAllocString(text); }

}  // namespace

HRESULT CHtmlView::Navigate2(LPCSTR lpszURL, DWORD dwFlags, LPCSTR lpszTargetFrameName,
                             LPCSTR lpszHeaders) {
  return NavigateWith(lpszURL, dwFlags, lpszTargetFrameName, lpszHeaders);
}

HRESULT CHtmlView::Navigate2(LPCWSTR lpszURL, DWORD dwFlags, LPCWSTR lpszTargetFrameName,
                             LPCWSTR lpszHeaders) {
  return NavigateWith(lpszURL, dwFlags, lpszTargetFrameName, lpszHeaders);
}

template <class Text>
HRESULT CHtmlView::NavigateWith(const Text* lpszURL, DWORD dwFlags,
                                const Text* lpszTargetFrameName, const Text* lpszHeaders) {
  // Covers a call made before the control was created or after it was released, as well as a
  // missing URL.
  if (!m_pBrowserApp || lpszURL == nullptr) return E_UNEXPECTED;
  VARIANT url, flags, target, postData, headers;
  // Those not filled in below stay VT_EMPTY, which the control takes as an argument that was left
  // out. postData is left so in each call.
  for (VARIANT* v : {&url, &flags, &target, &postData, &headers}) VariantInit(v);
  url.vt = VT_BSTR;
  url.bstrVal = toBstr(lpszURL);
  flags.vt = VT_I4;
  flags.lVal = static_cast<LONG>(dwFlags);
  if (lpszTargetFrameName) {
    target.vt = VT_BSTR;
    target.bstrVal = toBstr(lpszTargetFrameName);
  }
  if (lpszHeaders) {
    headers.vt = VT_BSTR;
    headers.bstrVal = toBstr(lpszHeaders);
  }
  const HRESULT hr = m_pBrowserApp->Navigate2(&url, &flags, &target, &postData, &headers);
  // The strings stay the property of this function, so they are freed whether or not the
  // navigation was accepted.
  for (VARIANT* v : {&url, &flags, &target, &postData, &headers}) VariantClear(v);
  return hr;
}

void CHtmlView::OnSize(UINT, int cx, int cy) {
  // WM_SIZE already arrives while the window is being created, before there is a control to
  // resize.
  if (m_inPlaceObject) {
    const RECT rc{0, 0, cx, cy};
    m_inPlaceObject->SetObjectRects(&rc, &rc);
  }
}

void CHtmlView::OnDestroy() {
  // Done while the window still exists, because the control's own window is a child of it.
  DestroyBrowser();
  Default();
}

// The handlers from here on do nothing, so an event without special treatment has no effect on the
// view.
void CHtmlView::OnStatusTextChange(LPCSTR) {}
void CHtmlView::OnDownloadComplete() {}
void CHtmlView::OnDownloadBegin() {}
void CHtmlView::OnProgressChange(long, long) {}
void CHtmlView::OnTitleChange(LPCSTR) {}
// Leaving the cancel flag untouched lets the navigation go on unless it was already cancelled.
void CHtmlView::OnBeforeNavigate2(LPCSTR, DWORD, LPCSTR, LPCSTR, BOOL*) {}
void CHtmlView::OnNavigateComplete2(LPCSTR) {}
void CHtmlView::OnQuit() {}
void CHtmlView::OnDocumentComplete(LPCSTR) {}
