// What the engine asks of a back end: one view per document window. A view's
// operations run on the document's thread; what the page reports comes back
// through the document's site as work for that thread.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/htmlengine/HtmlTree.h"
#include "vxlib/Include/VorHtml.h"

namespace vxhtml {

// The message that tells a document's thread that its site has work.
inline constexpr UINT WM_VX_INBOUND = WM_APP + 0x3A1;
// The desktop minimised (wParam 1) or restored (0) a document's window.
inline constexpr UINT WM_VX_MINIMIZED = WM_APP + 0x3A2;

// An element of a view: a node of the headless tree, or a handle of the page.
struct ElementKey {
    std::shared_ptr<Node> node;
    int64_t handle = 0;
};

// Work for the document's thread.
struct Inbound {
    enum Kind { Loaded, Event, Call, Key } kind = Loaded;
    UINT code = 0;
    UINT keyKind = 0;  // Key only: a VorHtmlKeyKind
    ElementKey target;
    ElementKey source;
    std::string name;
    std::string json;  // event parameters, or the call's argument array
    // Call only: the document's answer (result, JSON of the value).
    std::function<void(HRESULT, const std::string&)> reply;
};

// The meeting point of a view and its window; shared with the display thread,
// which may outlive the window.
class Site {
public:
    explicit Site(HWND window) : m_window(window) {}
    HWND Window() const { return m_window; }
    void Push(Inbound work);
    bool Take(Inbound& work);
    // Calls answered and events delivered, for waits on the document's thread.
    uint64_t delivered = 0;

private:
    HWND m_window;
    std::mutex m_lock;
    std::deque<Inbound> m_queue;
};

// An answer another thread gives; the waiting thread watches wake.
struct Pending {
    Pending();
    ~Pending();
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;
    void Finish(HRESULT hr, std::string text);
    bool Done();

    std::mutex lock;
    bool done = false;
    HRESULT result = E_FAIL;
    std::string json;
    HANDLE wake;
};

struct Geometry {
    int x = 0;
    int y = 0;
    int width = 480;
    int height = 360;
};

class View {
public:
    virtual ~View() = default;
    // Starts loading the page file of the folder; Loaded comes through the site.
    virtual HRESULT Open(const std::string& hostFolder, const std::string& fileName,
                         const Geometry& geometry) = 0;
    virtual void Close() = 0;
    virtual ElementKey Root() = 0;
    // By id (first match) or by selector (first or all), below from.
    virtual HRESULT FindById(const ElementKey& from, const std::u16string& id, ElementKey& out) = 0;
    virtual HRESULT Select(const ElementKey& from, const std::u16string& selector, bool all,
                           std::vector<ElementKey>& out) = 0;
    virtual HRESULT SetContent(const ElementKey& element, const std::u16string& text,
                               bool markup) = 0;
    virtual HRESULT GetText(const ElementKey& element, std::u16string& out) = 0;
    // value null removes the attribute.
    virtual HRESULT SetAttribute(const ElementKey& element, const std::u16string& name,
                                 const std::u16string* value) = 0;
    virtual HRESULT GetAttribute(const ElementKey& element, const std::u16string& name,
                                 std::u16string& out, bool& present) = 0;
    virtual HRESULT GetValue(const ElementKey& element, std::u16string& out) = 0;
    virtual HRESULT SetValue(const ElementKey& element, const std::u16string& value) = 0;
    virtual HRESULT GetState(const ElementKey& element, UINT& bits) = 0;
    virtual HRESULT SetState(const ElementKey& element, UINT set, UINT clear) = 0;
    virtual HRESULT GetTag(const ElementKey& element, std::u16string& out) = 0;
    virtual HRESULT CallFunction(const ElementKey& element, const std::string& name,
                                 const std::string& argsJson, std::string& resultJson) = 0;
    virtual HRESULT SetGeometry(const Geometry& geometry) = 0;
    virtual HRESULT SetTitle(const std::u16string& title) = 0;
    // The window's icon from a picture file.
    virtual HRESULT SetIcon(const std::string& hostPicturePath) = 0;
    virtual HRESULT Show(bool visible) = 0;
    // Minimises the window, or restores it and brings it forward.
    virtual HRESULT SetMinimized(bool minimized) = 0;
    // Page-side actions for tests; their effects come through the site.
    virtual HRESULT Click(const std::u16string& id) = 0;
    // Starts the page's call of a native function; done gets the answer on
    // the document's thread.
    virtual HRESULT StartNativeCall(const std::string& name, const std::string& argsJson,
                                    std::function<void(HRESULT, const std::string&)> done) = 0;
    virtual HRESULT Snapshot(const std::string& hostPngPath) = 0;
};

std::unique_ptr<View> MakeHeadlessView(std::shared_ptr<Site> site);
// Null when no display can be opened.
std::unique_ptr<View> MakeWebView(std::shared_ptr<Site> site);
bool WebViewAvailable();

// Waits on the document's thread, running the work that sites post to its
// windows, until done() holds; HRESULT_FROM_WIN32(ERROR_TIMEOUT) after
// timeoutMs on the process clock, E_ABORT when the thread is asked to quit
// (the request stays queued).
HRESULT PumpUntil(const std::function<bool()>& done, DWORD timeoutMs, HANDLE wake = nullptr);

// The time limit of every call into a page.
inline constexpr DWORD kPageCallTimeoutMs = 10000;

// Page functions that tests give headless pages.
struct PageFunctionEntry {
    IVorHtmlEngineTest::PageFunction function = nullptr;
    void* context = nullptr;
};
bool FindPageFunction(const std::string& name, PageFunctionEntry& out);
void SetPageFunction(const std::string& name, PageFunctionEntry entry);

}  // namespace vxhtml
