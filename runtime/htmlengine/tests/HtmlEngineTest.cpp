// The engine's conformance table, run against the headless back end and, in
// the GUI run (VX_HTML_GUI=1 under a virtual display), against the web view
// too, which writes a screenshot of each checked document into the build
// folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "include/ModuleLoader.h"
#include "include/UIUtils.h"
#include "platform/clock/Clock.h"
#include "platform/paths/PathMap.h"
#include "platform/text/Utf.h"
#include "runtime/htmlengine/Json.h"
#include "vxlib/Include/VorHtml.h"

namespace {

// Takes over a string the engine handed out: it is copied and then freed, so the caller must not
// use the pointer again. Null gives an empty string, so a missing value and an empty one look the
// same to the caller.
std::u16string Take(BSTR text) {
    std::u16string out = text ? std::u16string(text) : std::u16string();
    SysFreeString(text);
    return out;
}

// Used for log entries and failure messages, so text that cannot be converted becomes "?" instead
// of failing the test.
std::string Narrow(const std::u16string& text) {
    return Utf16ToUtf8(text).value_or("?");
}

// Runs the thread's messages until done() holds; the run's time limit is the
// test's.
template <class F>
bool Pump(F&& done) {
    // An idle round waits at most 10 ms, so 6000 rounds give up after about a minute if nothing
    // arrives. done() is evaluated more than once per round and must stand being repeated.
    for (int round = 0; round < 6000 && !done(); ++round) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            DispatchMessageW(&msg);
        }
        // The messages just dispatched may have met the condition; checking here saves one more
        // wait.
        if (done()) {
            break;
        }
        // The queue has been drained at this point, so the thread sleeps until new input comes.
        // The 10 ms limit lets conditions that change without any message be noticed too.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
    return done();
}

// The host's side of a shown document. Each callback appends a short entry to the log, which tests
// compare to check order, and the fields below steer its answers, so a test sets them before the
// callback they affect.
class TestDocument final : public IUIDocument {
public:
    HRESULT QueryInterface(REFIID iid, void** out) override {
        if (!out) {
            return E_POINTER;
        }
        *out = nullptr;
        // The pointer was cleared first, so a refused interface leaves null behind. An accepted
        // one carries a reference that the caller has to release.
        if (iid == IID_IVorBase || iid == IID_IUIDocument) {
            *out = static_cast<IUIDocument*>(this);
            AddRef();
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ULONG(++refs); }
    // Reaching zero deletes nothing, because the object is a fixture member or a local of a test.
    // The count exists to be checked: it must be back at 1 when the engine is finished.
    ULONG Release() override { return ULONG(--refs); }

    HRESULT GetAddress(BSTR* out) override {
        log.push_back("address");
        *out = SysAllocString(address.c_str());
        return S_OK;
    }
    HRESULT GetResourceModule(const WCHAR* fileName, BSTR* folder) override {
        log.push_back("resources " + Narrow(fileName));
        *folder = SysAllocString(resourceFolder.c_str());
        return S_OK;
    }
    HRESULT SetGlobal(IVorHtmlGlobal* given) override {
        log.push_back("global");
        // The first pointer is kept and no reference is added. The event and script callbacks read
        // their JSON values through it, so it must arrive before either of them.
        if (!global) {
            global = given;
        }
        return S_OK;
    }
    HRESULT PreCreateWindow(DWORD* style, DWORD* exStyle, WCHAR* className) override {
        log.push_back("precreate");
        *style = 0;
        *exStyle = 0x80000;
        // The copy includes the terminating zero. No buffer length is passed in, so a longer class
        // name has to be checked against what the caller provides.
        std::char_traits<char16_t>::copy(className, windowClass.c_str(), windowClass.size() + 1);
        // Lets a test stop the showing at this step: S_FALSE makes ShowDocument return E_ABORT,
        // and a failure code such as E_FAIL comes back unchanged.
        return preCreateResult;
    }
    HRESULT OnWindowCreated(IVorHtmlWindow* window) override {
        log.push_back("created");
        // Kept because later callbacks receive no window, yet closeOnLoad and closeOnEvent need
        // one to act on.
        windowHandle = window->GetHandle();
        if (!title.empty()) {
            window->SetTitle(title.c_str());
        }
        // Results are stored in the order of the icons. A picture that fails to load is only
        // recorded, so the remaining ones are still tried and the document still loads.
        for (const std::u16string& icon : icons) {
            iconResults.push_back(window->SetIcons(icon.c_str(), icon.c_str()));
        }
        return S_OK;
    }
    HRESULT OnDocumentLoaded(IVorHtmlElement* given) override {
        log.push_back("loaded");
        root = given;
        // The element is kept beyond this callback, so it needs its own reference; OnUnload gives
        // it back. A root that is not null is also the sign ShowAndLoad waits for.
        root->AddRef();
        if (closeOnLoad) {
            // Posted, not sent, so the window closes from the message loop after this callback has
            // returned.
            PostMessageW(windowHandle, WM_CLOSE, 0, 0);
        }
        return S_OK;
    }
    // Logs the event as its code, the target's id and the parameters as JSON, for example "event 0
    // btnConnect {}" for a button click.
    HRESULT OnElementEvent(UINT code, IVorHtmlElement* target, IVorHtmlElement*,
                           const json::value* parameters, bool* handled) override {
        BSTR id = nullptr;
        target->GetAttribute(u"id", &id);
        char text[512] = "";
        // On entry this is the capacity of the buffer in bytes, including room for the terminator.
        UINT size = sizeof text;
        global->ToJsonUtf8(parameters, text, &size);
        log.push_back("event " + std::to_string(code) + " " + Narrow(Take(id)) + " " + text);
        *handled = true;
        // Destroys the window while the engine is still inside the event, so OnUnload runs nested
        // in this call and root is gone afterwards. The event is logged first, which keeps
        // "unload" the last entry.
        if (closeOnEvent) {
            DestroyWindow(windowHandle);
        }
        return S_OK;
    }
    // Offers one function, Double, which takes one number: the arguments [21] give 42.
    HRESULT OnScriptCall(const char* name, UINT argc, const json::value* argv,
                         json::value* result, bool* handled) override {
        log.push_back(std::string("call ") + name);
        // Success with handled left alone means the function is not known here; the script's side
        // then gets VOR_E_HTML_NOFUNCTION.
        if (std::string(name) != "Double" || argc != 1) {
            return S_OK;
        }
        int64_t n = 0;
        // A value that is no number, such as a text, ends the call with an error before any result
        // is written.
        if (global->GetNumber(&argv[0], &n) != S_OK) {
            return E_INVALIDARG;
        }
        global->SetInteger(result, n * 2, VorJsonInteger, 0);
        *handled = true;
        return S_OK;
    }
    // Only listens: the handled flag and the result stay untouched, so the message keeps its
    // normal treatment.
    HRESULT OnWindowMessage(UINT message, WPARAM wParam, LPARAM, bool*, LRESULT*) override {
        if (message == WM_DESTROY) {
            log.push_back("destroy");
        }
        // Every size change other than minimising is logged as "restored", so that entry alone
        // does not prove the window was minimised before.
        if (message == WM_SIZE) {
            log.push_back(wParam == SIZE_MINIMIZED ? "minimized" : "restored");
        }
        return S_OK;
    }
    HRESULT OnUnload() override {
        log.push_back("unload");
        // Gives back the reference taken in OnDocumentLoaded. Clearing the pointer keeps a
        // repeated call from releasing twice.
        if (root) {
            root->Release();
            root = nullptr;
        }
        return S_OK;
    }

    // The 1 stands for the test that owns the object; whatever the engine adds, it must take away
    // again.
    int refs = 1;
    std::vector<std::string> log;
    std::u16string address = u"res://conformance.html";
    std::u16string resourceFolder;
    std::u16string windowClass = u"VxConformanceWindow";
    std::u16string title;
    std::vector<std::u16string> icons;  // picture files set as the window's icon
    std::vector<HRESULT> iconResults;
    HRESULT preCreateResult = S_OK;
    bool closeOnLoad = false;
    bool closeOnEvent = false;
    // Borrowed from the engine and never released here.
    IVorHtmlGlobal* global = nullptr;
    HWND windowHandle = nullptr;
    IVorHtmlElement* root = nullptr;
};

// The headless pages have no script: the page functions of conformance.html.
HRESULT Greet(void*, const WCHAR* elementId, const char* argsJson, BSTR* result) {
    vxhtml::JsonData args;
    if (!vxhtml::ParseJson(argsJson, args) || args.items.empty()) {
        return E_INVALIDARG;
    }
    vxhtml::JsonData answer;
    answer.type = VorJsonText;
    answer.text = u"hi " + args.items[0].text + u" from " + elementId;
    *result = SysAllocString(Utf8ToUtf16(vxhtml::ToJson(answer))->c_str());
    return S_OK;
}

// The list is read when the tests are registered, so the variable must be set before the program
// starts. Any value other than "1" leaves only the headless back end.
std::vector<UINT> BackEnds() {
    std::vector<UINT> backEnds{VorHtmlBackEndHeadless};
    if (const char* gui = std::getenv("VX_HTML_GUI"); gui && std::string(gui) == "1") {
        backEnds.push_back(VorHtmlBackEndWebView);
    }
    return backEnds;
}

// Gives every test its own engine and document, on the back end that is the test's parameter.
// Setup has to choose the back end before a document is shown.
class EngineConformance : public testing::TestWithParam<UINT> {
protected:
    void SetUp() override {
        ASSERT_EQ(loader.Load(kHtmlEngineFilePlain), VOR_S_OK);
        ASSERT_EQ(loader.CreateObject(CLSID_VorHtmlEngine, IID_IVorHtmlEngine,
                                      reinterpret_cast<void**>(&engine)),
                  VOR_S_OK);
        // A second interface of the same engine object, with a reference of its own; TearDown
        // releases both.
        ASSERT_EQ(engine->QueryInterface(IID_IVorHtmlEngineTest, reinterpret_cast<void**>(&test)),
                  VOR_S_OK);
        ASSERT_EQ(test->SelectBackEnd(GetParam()), S_OK);
        ASSERT_EQ(test->GetBackEnd(), GetParam());
        test->SetPageFunction("greet", Greet, nullptr);
        engine->GetGlobal(&global);
        // The build passes the folder as a host path, while the engine is given the Windows form,
        // to which tests add names such as "\icon700.png".
        const auto folder = HostPathToWindows(VX_PAGES_DIR);
        ASSERT_TRUE(folder.Ok());
        document.resourceFolder = folder.windowsPath;
    }
    void TearDown() override {
        // Some tests close the window themselves, so the handle may be stale by now. The null
        // checks here and below matter because TearDown also runs after SetUp has failed halfway.
        if (window && IsWindow(window)) {
            DestroyWindow(window);
        }
        if (test) {
            test->Release();
        }
        if (engine) {
            engine->Release();
        }
        // Checked last, because destroying the window and releasing the engine are what make it
        // drop its references.
        EXPECT_EQ(document.refs, 1) << "the engine let go of the document";
    }

    bool WebView() const { return GetParam() == VorHtmlBackEndWebView; }

    // The page may finish loading only while messages run, so this pumps until OnDocumentLoaded
    // has set root. Lookups by id or selector start from root and need this call first.
    void ShowAndLoad() {
        ASSERT_EQ(engine->ShowDocument(nullptr, &document, &window), S_OK);
        ASSERT_TRUE(Pump([&] { return document.root != nullptr; })) << "the page never loaded";
    }
    // Keeps a picture of what a web view test checked.
    void Screenshot(const char* name) {
        if (!WebView()) {
            return;
        }
        std::filesystem::create_directories(VX_SCREENSHOT_DIR);
        const std::string path = std::string(VX_SCREENSHOT_DIR) + "/" + name + ".png";
        EXPECT_EQ(test->SaveSnapshot(window, Utf8ToUtf16(path)->c_str()), S_OK);
        EXPECT_TRUE(std::filesystem::file_size(path) > 0);
    }
    // The element comes with a reference that the calling test must release.
    IVorHtmlElement* ById(const char16_t* id) {
        IVorHtmlElement* element = nullptr;
        EXPECT_EQ(document.root->FindById(id, &element), S_OK) << Narrow(id);
        return element;
    }
    // An absent attribute reads as an empty string here. A test that must tell the two apart calls
    // GetAttribute itself and looks for S_FALSE.
    std::u16string Attribute(IVorHtmlElement* element, const char16_t* name) {
        BSTR value = nullptr;
        element->GetAttribute(name, &value);
        return Take(value);
    }

    // Declared first, so it is destroyed after the other members.
    CModuleLoader loader;
    IVorHtmlEngine* engine = nullptr;
    IVorHtmlEngineTest* test = nullptr;
    IVorHtmlGlobal* global = nullptr;
    TestDocument document;
    HWND window = nullptr;
};

TEST_P(EngineConformance, ShowsTheDocumentAndCallsItBackInOrder) {
    ShowAndLoad();
    const std::vector<std::string> expected{"global",  "address", "resources conformance.html",
                                            "precreate", "created", "loaded"};
    EXPECT_EQ(document.log, expected);
    // Proves that the class name given in PreCreateWindow was used for the very window that
    // ShowDocument returned.
    EXPECT_EQ(FindWindowW(u"VxConformanceWindow", nullptr), window);
    BSTR tag = nullptr;
    ASSERT_EQ(document.root->GetTagName(&tag), S_OK);
    // The root handed to the document stands above the html element, which is why "html > body"
    // can be matched from it.
    EXPECT_EQ(Take(tag), u"#document");
    Screenshot("conformance-loaded");
}

// Both pictures are set while the window is being created. The second is expected to be missing,
// and the page must load all the same.
TEST_P(EngineConformance, TheWindowTakesItsIconFromAPicture) {
    document.icons = {document.resourceFolder + u"\\icon700.png",
                      document.resourceFolder + u"\\icon701.png"};
    ShowAndLoad();
    EXPECT_EQ(document.iconResults,
              (std::vector<HRESULT>{S_OK, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)}));
}

TEST_P(EngineConformance, SelectorsFindWhatTheDocumentsAskFor) {
    ShowAndLoad();
    IVorHtmlElement* item = ById(u"o2");
    // The focus and active states are set by hand so that the :focus and :active rows below each
    // have one element to find.
    ASSERT_EQ(item->SetState(VOR_STATE_FOCUS, 0), S_OK);
    IVorHtmlElement* button = ById(u"btnConnect");
    ASSERT_EQ(button->SetState(VOR_STATE_ACTIVE, 0), S_OK);
    // Three outcomes are told apart: S_OK with the first match, S_FALSE with a null element when a
    // valid selector matches nothing, and E_INVALIDARG for a malformed one such as "div[".
    struct Case {
        const char16_t* selector;
        HRESULT result;
        const char16_t* firstId;  // empty: the first match has no id
    } const cases[] = {
        {u".tabs div[name=panel-2]", S_OK, u"p2"},
        {u"html>body div#error", S_OK, u"error"},
        {u"html > body", S_OK, u"mainBody"},
        {u"div[name='panel-1']", S_OK, u"p1"},
        {u"#selectiveSyncTree > option", S_OK, u"o1"},
        {u":focus", S_OK, u"o2"},
        {u":active", S_OK, u"btnConnect"},
        {u"body > option", S_FALSE, nullptr},
        {u"#nothing", S_FALSE, nullptr},
        {u"div[", E_INVALIDARG, nullptr},
    };
    for (const Case& c : cases) {
        IVorHtmlElement* found = nullptr;
        EXPECT_EQ(document.root->SelectFirst(c.selector, &found), c.result) << Narrow(c.selector);
        if (c.firstId) {
            // A fatal check, because the next line calls into the element.
            ASSERT_NE(found, nullptr) << Narrow(c.selector);
            EXPECT_EQ(Attribute(found, u"id"), c.firstId) << Narrow(c.selector);
        } else {
            EXPECT_EQ(found, nullptr);
        }
        if (found) {
            found->Release();
        }
    }
    IVorHtmlElement* tree = ById(u"selectiveSyncTree");
    IVorIndexValueCollection* options = nullptr;
    ASSERT_EQ(tree->SelectAll(u"option", &options), S_OK);
    ASSERT_EQ(options->GetCount(), 3u);
    for (DWORD i = 0; i < 3; ++i) {
        IVorBase* object = nullptr;
        ASSERT_TRUE(options->GetObject(i, &object));
        // The collection hands out base pointers; the cast holds because SelectAll filled it with
        // elements.
        auto* option = static_cast<IVorHtmlElement*>(object);
        // The matches must come in order: index 0 gives "o1", 1 gives "o2" and 2 gives "o3".
        EXPECT_EQ(Attribute(option, u"id"), u"o" + std::u16string(1, char16_t(u'1' + i)));
        object->Release();
    }
    options->Release();
    tree->Release();
    item->Release();
    button->Release();
    Screenshot("conformance-selectors");
}

TEST_P(EngineConformance, ElementOperationsChangeTheLiveDocument) {
    ShowAndLoad();
    IVorHtmlElement* progress = ById(u"progress_text");
    // The length counts UTF-16 units without a terminator: eleven for "Signing in " and one for
    // the ellipsis.
    ASSERT_EQ(progress->SetText(u"Signing in \u2026", 12), S_OK);
    BSTR text = nullptr;
    ASSERT_EQ(progress->GetText(&text), S_OK);
    EXPECT_EQ(Take(text), u"Signing in \u2026");

    const char markup[] = "<b id=\"bold\">caf\xc3\xa9</b> &amp; more";
    IVorHtmlElement* error = ById(u"error");
    // The markup is UTF-8 and its length excludes the terminator. Here the two bytes c3 a9 must
    // come back as the single character é.
    ASSERT_EQ(error->SetHtmlUtf8(markup, UINT(sizeof markup - 1)), S_OK);
    IVorHtmlElement* bold = ById(u"bold");
    ASSERT_EQ(bold->GetText(&text), S_OK);
    EXPECT_EQ(Take(text), u"caf\u00e9");
    // The element's text joins that of its children with its own and has the entity decoded, so
    // the tags vanish and "&amp;" reads as "&".
    ASSERT_EQ(error->GetText(&text), S_OK);
    EXPECT_EQ(Take(text), u"caf\u00e9 & more");
    // Text is never markup.
    ASSERT_EQ(progress->SetText(u"<i>x</i>", 8), S_OK);
    IVorHtmlElement* none = nullptr;
    EXPECT_EQ(progress->SelectFirst(u"i", &none), S_FALSE);

    // Replacing the content above must leave the element's own attributes in place.
    EXPECT_EQ(Attribute(error, u"hide_inplace"), u"1");
    ASSERT_EQ(error->RemoveAttribute(u"hide_inplace"), S_OK);
    BSTR absent = nullptr;
    // An absent attribute is reported as S_FALSE with a null string, not as an error.
    EXPECT_EQ(error->GetAttribute(u"hide_inplace", &absent), S_FALSE);
    EXPECT_EQ(absent, nullptr);
    ASSERT_EQ(error->SetAttribute(u"errorType", u"19"), S_OK);
    // Set as errorType and read as errortype: attribute names do not depend on case.
    EXPECT_EQ(Attribute(error, u"errortype"), u"19");

    IVorHtmlElement* email = ById(u"email");
    BSTR value = nullptr;
    ASSERT_EQ(email->GetValue(&value), S_OK);
    EXPECT_EQ(Take(value), u"ann@example.com");
    ASSERT_EQ(email->SetValue(u"bob@example.com"), S_OK);
    ASSERT_EQ(email->GetValue(&value), S_OK);
    EXPECT_EQ(Take(value), u"bob@example.com");

    IVorHtmlElement* agree = ById(u"agree");
    // The rows build on each other, each starting from the state the last one left. The third, for
    // instance, begins with checked, disabled and expanded, sets collapsed, clears expanded and
    // checked, and so ends with disabled and collapsed.
    struct StateCase {
        UINT set;
        UINT clear;
        UINT expected;
    } const states[] = {
        {VOR_STATE_CHECKED, 0, VOR_STATE_CHECKED},
        {VOR_STATE_DISABLED | VOR_STATE_EXPANDED, 0,
         VOR_STATE_CHECKED | VOR_STATE_DISABLED | VOR_STATE_EXPANDED},
        {VOR_STATE_COLLAPSED, VOR_STATE_EXPANDED | VOR_STATE_CHECKED,
         VOR_STATE_DISABLED | VOR_STATE_COLLAPSED},
        {0, VOR_STATE_DISABLED | VOR_STATE_COLLAPSED, 0},
    };
    for (const StateCase& s : states) {
        ASSERT_EQ(agree->SetState(s.set, s.clear), S_OK);
        UINT bits = 0;
        ASSERT_EQ(agree->GetState(&bits), S_OK);
        EXPECT_EQ(bits, s.expected) << s.set << " " << s.clear;
    }
    for (IVorHtmlElement* element : {progress, error, bold, email, agree}) {
        element->Release();
    }
    Screenshot("conformance-elements");
}

TEST_P(EngineConformance, ClicksReachTheDocumentAsEvents) {
    ShowAndLoad();
    ASSERT_EQ(test->Click(window, u"btnConnect"), S_OK);
    ASSERT_EQ(test->Click(window, u"lnkHelp"), S_OK);
    // An unknown id is refused and must log nothing, or the last two entries read below would not
    // be the two clicks.
    EXPECT_EQ(test->Click(window, u"noSuchElement"), E_INVALIDARG);
    // The log already holds the entries from loading, so only its end is compared.
    const std::vector<std::string> events(document.log.end() - 2, document.log.end());
    EXPECT_EQ(events[0], "event 0 btnConnect {}");
    EXPECT_EQ(events[1], "event 128 lnkHelp {\"href\":\"https://help.example.com/a?b=1\"}");
    Screenshot("conformance-events");
}

TEST_P(EngineConformance, ScriptCallsGoBothWays) {
    ShowAndLoad();
    BSTR result = nullptr;
    ASSERT_EQ(test->CallNative(window, "Double", "[21]", &result), S_OK);
    EXPECT_EQ(Take(result), u"42");
    // The document leaves this name unhandled, which has to reach the caller as an error and not
    // as an empty result.
    EXPECT_EQ(test->CallNative(window, "NoSuchFunction", "[]", &result), VOR_E_HTML_NOFUNCTION);
    Take(result);

    IVorHtmlElement* title = ById(u"title");
    json::value args[1];
    global->SetText(&args[0], u"ann", 3, 0);
    json::value answer;
    ASSERT_EQ(title->CallFunction("greet", 1, args, &answer), S_OK);
    const WCHAR* text = nullptr;
    UINT length = 0;
    ASSERT_EQ(global->GetText(&answer, &text, &length), S_OK);
    // The pointer belongs to the value and is not freed here, so the text is copied out before
    // answer is used again.
    EXPECT_EQ(std::u16string(text, length), u"hi ann from title");
    EXPECT_EQ(title->CallFunction("noSuchPageFunction", 1, args, &answer), VOR_E_HTML_NOFUNCTION);
    global->Clear(&answer);
    global->Clear(&args[0]);
    title->Release();
    Screenshot("conformance-script");
}

TEST_P(EngineConformance, ARunEndsWhenTheDocumentClosesItsWindow) {
    document.closeOnLoad = true;
    // Starts at a value the run must overwrite, so the 0 checked below really came from
    // RunDocument.
    INT exitCode = -1;
    // Unlike ShowDocument, this returns only once the window is gone; the document closes it from
    // OnDocumentLoaded.
    ASSERT_EQ(engine->RunDocument(nullptr, &document, &exitCode), S_OK);
    EXPECT_EQ(exitCode, 0);
    EXPECT_EQ(document.log.back(), "unload");
    EXPECT_EQ(FindWindowW(u"VxConformanceWindow", nullptr), nullptr);
}

TEST_P(EngineConformance, AWindowClosedFromAnEventLeavesElementsHarmless) {
    ShowAndLoad();
    // Taken before the click, because the document drops root on unload and nothing could be
    // looked up afterwards.
    IVorHtmlElement* title = ById(u"title");
    document.closeOnEvent = true;
    ASSERT_EQ(test->Click(window, u"btnConnect"), S_OK);
    EXPECT_FALSE(IsWindow(window));
    EXPECT_EQ(document.log.back(), "unload");
    // The test's own reference keeps the element object alive without its page, and calls on it
    // must answer with an error.
    EXPECT_EQ(title->SetText(u"late", 4), VOR_E_HTML_GONE);
    title->Release();
}

// The thread is asked to quit while its document waits for the page: the
// request stays for the thread's own loop, which would otherwise never end.
TEST_P(EngineConformance, AQuitRequestMadeWhileThePageIsAskedStaysForTheThreadsLoop) {
    ShowAndLoad();
    IVorHtmlElement* title = ById(u"title");
    // Posted only after the page has loaded, because Pump removes every message it finds, a quit
    // request included.
    PostQuitMessage(7);
    BSTR text = nullptr;
    // The result is left unchecked: the call is here for the waiting it may do, during which the
    // quit request must not be swallowed.
    title->GetText(&text);
    SysFreeString(text);
    title->Release();
    MSG msg{};
    // Looks for the quit message alone. Removing it also keeps it from reaching the loops of later
    // tests.
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) << "the quit was lost";
    EXPECT_EQ(msg.wParam, 7u);
}

TEST_P(EngineConformance, RefusesDocumentsItCannotShowSafely) {
    struct Case {
        const char16_t* address;
        HRESULT preCreate;
        const char16_t* windowClass;
        HRESULT expected;
    } const cases[] = {
        {u"res://../secret.html", S_OK, u"VxRefused", E_INVALIDARG},
        {u"res://sub/page.html", S_OK, u"VxRefused", E_INVALIDARG},
        {u"https://example.com/", S_OK, u"VxRefused", E_INVALIDARG},
        {u"res://conformance.html", S_FALSE, u"VxRefused", E_ABORT},
        {u"res://conformance.html", E_FAIL, u"VxRefused", E_FAIL},
        {u"res://conformance.html", S_OK, u"", E_INVALIDARG},
        {u"res://missing.html", S_OK, u"VxRefused", HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
    };
    for (const Case& c : cases) {
        if (WebView() && std::u16string(c.address) == u"res://missing.html") {
            continue;  // a web view reports a missing page when it loads
        }
        TestDocument refused;
        refused.resourceFolder = document.resourceFolder;
        refused.address = c.address;
        refused.preCreateResult = c.preCreate;
        refused.windowClass = c.windowClass;
        // Starts as a handle that is not null, so the check below proves that a refusal clears it.
        HWND shown = reinterpret_cast<HWND>(1);
        EXPECT_EQ(engine->ShowDocument(nullptr, &refused, &shown), c.expected)
            << Narrow(c.address);
        EXPECT_EQ(shown, nullptr);
        EXPECT_EQ(FindWindowW(u"VxRefused", nullptr), nullptr);
        // The document is a local that ends with this round, so the engine must not keep a
        // reference to it after refusing.
        EXPECT_EQ(refused.refs, 1);
    }
}

TEST_P(EngineConformance, ElementsAnswerOnlyOnTheirDocumentsThread) {
    ShowAndLoad();
    IVorHtmlElement* title = ById(u"title");
    HRESULT fromElsewhere = S_OK;
    // Joined at once, so the captured variables outlive the thread and the result is complete when
    // it is read. The element itself is released on its own thread.
    std::thread([&] { fromElsewhere = title->SetText(u"x", 1); }).join();
    EXPECT_EQ(fromElsewhere, VOR_E_HTML_WRONGTHREAD);
    title->Release();
}

// What a shell command prints, without its last line end.
std::string Output(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[256];
        while (fgets(buffer, sizeof buffer, pipe)) {
            out += buffer;
        }
        pclose(pipe);
    }
    while (!out.empty() && out.back() == '\n') {
        out.pop_back();
    }
    return out;
}

TEST_P(EngineConformance, AMinimisedWindowIsBroughtBackToTheFront) {
    // A title of its own lets the desktop tools further down find this window by name.
    document.title = u"VxMinimiseConformance";
    ShowAndLoad();
    ShowWindow(window, SW_MINIMIZE);
    EXPECT_TRUE(IsIconic(window));
    NS_TARVO_UTILS::CUIUtils::BringWindowToFront(window);
    EXPECT_FALSE(IsIconic(window));
    EXPECT_TRUE(IsWindowVisible(window));
    EXPECT_EQ(GetForegroundWindow(), window);
    // Minimising and bringing back must each be reported once, in this order, as the newest
    // entries.
    const std::vector<std::string> told(document.log.end() - 2, document.log.end());
    EXPECT_EQ(told, (std::vector<std::string>{"minimized", "restored"}));

    // On a desktop that minimises windows (a window manager runs), the user's
    // minimising reaches the window's record, and bringing the window to the
    // front shows it again on the screen.
    if (!WebView() || !std::getenv("VX_HTML_DESKTOP")) {
        return;
    }
    // The anchors demand the exact title, and head keeps a single id even if several windows
    // match.
    const std::string find = "xdotool search --name '^VxMinimiseConformance$' | head -n1";
    std::string xid;
    // The condition stores the id as it tests it, so xid is filled in once the wait succeeds.
    ASSERT_TRUE(Pump([&] { return !(xid = Output(find)).empty(); })) << "no window on the screen";
    // The window manager has taken the window once it is no child of the root.
    const std::string parent = "xwininfo -children -id " + xid + " | grep -c 'Parent window id:.*(the root window)'";
    // grep counts the lines that name the root window as parent: "1" before a window manager has
    // taken the window, "0" after.
    ASSERT_TRUE(Pump([&] { return Output(parent) == "0"; })) << "no window manager took the window";
    const std::string shown = "xdotool search --onlyvisible --name '^VxMinimiseConformance$' | wc -l";
    // The echo runs whatever xdotool returns, so this shows only that the shell finished; the
    // minimising itself is proved by the wait that follows.
    ASSERT_EQ(Output("xdotool windowminimize " + xid + "; echo done"), "done");
    ASSERT_TRUE(Pump([&] { return IsIconic(window) != FALSE; })) << "the record missed the desktop's minimising";
    // The record may hear of the new state before the window leaves the screen.
    EXPECT_TRUE(Pump([&] { return Output(shown) == "0"; })) << "still shown on the screen";
    NS_TARVO_UTILS::CUIUtils::BringWindowToFront(window);
    // The count of visible windows goes from "0" back to "1". It is polled because the desktop may
    // show the window some time after the call returns.
    EXPECT_TRUE(Pump([&] { return Output(shown) == "1"; })) << "not shown again on the screen";
    EXPECT_FALSE(IsIconic(window));
    Screenshot("conformance-restored");
}

// The back end's name ends each test's name, as in
// BackEnds/EngineConformance.ScriptCallsGoBothWays/Headless, so one back end can be picked with a
// filter. The names must stay distinct.
INSTANTIATE_TEST_SUITE_P(BackEnds, EngineConformance, testing::ValuesIn(BackEnds()),
                         [](const testing::TestParamInfo<UINT>& info) {
                             return info.param == VorHtmlBackEndWebView ? std::string("WebView")
                                                                        : std::string("Headless");
                         });

TEST(EngineValues, JsonTextRoundTripsAndBadTextIsRefused) {
    struct Case {
        const char* text;
        const char* canonical;  // null: refused
    } const cases[] = {
        {"{\"a\":[1,2.5,true,null,\"x\\u00e9\\ud83d\\ude00\"]}",
         "{\"a\":[1,2.5,true,null,\"x\xc3\xa9\xf0\x9f\x98\x80\"]}"},
        {" [ ] ", "[]"},
        {"\"line\\nbreak\"", "\"line\\nbreak\""},
        {"-12", "-12"},
        {"[1,]", nullptr},
        {"\"\\ud800\"", nullptr},
        {"{\"a\" 1}", nullptr},
        {"tru", nullptr},
        {"1 2", nullptr},
    };
    for (const Case& c : cases) {
        vxhtml::JsonData data;
        const bool parsed = vxhtml::ParseJson(c.text, data);
        EXPECT_EQ(parsed, c.canonical != nullptr) << c.text;
        if (parsed && c.canonical) {
            EXPECT_EQ(vxhtml::ToJson(data), c.canonical);
        }
    }
    // A hundred nested arrays, all properly closed, so only the depth limit can be the reason for
    // refusing them.
    std::string deep(100, '[');
    deep += std::string(100, ']');
    vxhtml::JsonData data;
    EXPECT_FALSE(vxhtml::ParseJson(deep, data)) << "nesting is bounded";
}

TEST(EngineValues, GlobalInterfaceBuildsAndReadsValues) {
    IVorHtmlGlobal* g = vxhtml::Global();
    json::value object;
    json::value key;
    json::value item;
    json::value list;
    ASSERT_EQ(g->SetText(&key, u"count", 5, VOR_JSON_TEXT_FROM_NARROW), S_OK);
    ASSERT_EQ(g->SetInteger(&item, 7, VorJsonInteger, 0), S_OK);
    // The list starts as an empty value and is filled at index 2 directly, without the earlier
    // items having been set.
    ASSERT_EQ(g->SetArrayItem(&list, 2, &item), S_OK);
    ASSERT_EQ(g->SetMember(&object, &key, &list), S_OK);
    // Booleans are written through the integer call; 1 with this type prints as true.
    ASSERT_EQ(g->SetInteger(&item, 1, VorJsonBoolean, 0), S_OK);
    ASSERT_EQ(g->SetMember(&object, &key, &item), S_OK) << "a member is replaced";
    char text[64];
    UINT size = sizeof text;
    ASSERT_EQ(g->ToJsonUtf8(&object, text, &size), S_OK);
    EXPECT_STREQ(text, "{\"count\":true}");
    json::value copy;
    ASSERT_EQ(g->Copy(&copy, &object), S_OK);
    EXPECT_TRUE(g->Equals(&copy, &object));
    // Turning an object into text yields its JSON, in place, in the copy only.
    ASSERT_EQ(g->ConvertToText(&copy, 0), S_OK);
    const WCHAR* chars = nullptr;
    UINT length = 0;
    ASSERT_EQ(g->GetText(&copy, &chars, &length), S_OK);
    EXPECT_EQ(std::u16string(chars, length), u"{\"count\":true}");
    int64_t number = 0;
    // The key holds text, and reading it as a number is an error, not a conversion.
    EXPECT_EQ(g->GetNumber(&key, &number), E_INVALIDARG);
    EXPECT_EQ(g->SetInteger(&item, 1, VorJsonText, 0), E_INVALIDARG);
    // Deliberately too small. The call must fail and report the size it needs: 14 characters for
    // {"count":true} and one for the terminator, hence 15.
    size = 4;
    EXPECT_EQ(g->ToJsonUtf8(&object, text, &size), HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(size, 15u);
    // Values placed inside others are still cleared on their own, and each must end up as type 0
    // without data.
    for (json::value* value : {&object, &key, &item, &list, &copy}) {
        g->Clear(value);
        EXPECT_EQ(value->type, 0u);
        EXPECT_EQ(value->data, nullptr);
    }
}

}  // namespace
