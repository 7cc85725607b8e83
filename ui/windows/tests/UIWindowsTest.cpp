// The toolkit's units: the element provider base, the list model, the main
// window's arithmetic and the engine's client stub.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "include/ModuleLoader.h"
#include "platform/handles/Handles.h"
#include "ui/windows/EngineClientStub.h"
#include "ui/windows/MainWindowUtils.h"
#include "ui/windows/UIDocumentMaps.h"
#include "ui/windows/UIBaseList.h"
#include "ui/windows/UIElement2.h"

namespace {

// Creates a module object and hands its one reference to the caller, who ends it with Release. The
// check is EXPECT because gtest's ASSERT macros need a function that returns void, so after a
// failed creation the caller may receive null.
template <class T>
T* Make() {
    T* object = nullptr;
    EXPECT_EQ(CreateModuleObject(&object), VOR_S_OK);
    return object;
}

class CCountingElement final : public CUIElement2 {
public:
    // The 7 comes back as the number under key 0 of the data object that GetData returns.
    CCountingElement() : CUIElement2(7) {}
    HRESULT OnFirstClient() override {
        ++firstCalls;
        return 0;
    }
    HRESULT OnLastClient() override {
        ++lastCalls;
        return 0;
    }
    int firstCalls = 0;
    int lastCalls = 0;
};

// A client whose notification runs the action it is given.
class CClient final : public IVorElementClient {
public:
    HRESULT QueryInterface(REFIID, void** out) override {
        *out = this;
        return S_OK;
    }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; }
    // Records the cookie before running the action, so the call is on record even while the action
    // blocks or unregisters the client.
    HRESULT OnNotify(DWORD cookie) override {
        cookies.push_back(cookie);
        if (action) {
            action();
        }
        return S_OK;
    }
    // Starts at 1 for the test's own hold. Release never deletes, which lets the client live on
    // the stack, and a count back at 1 shows that every reference taken was given back.
    std::atomic<int> refs{1};
    std::vector<DWORD> cookies;
    std::function<void()> action;
};

TEST(ElementProvider, RegistrationKeepsTheFirstCookieAndCallsTheHooksOnce) {
    auto* element = Make<CCountingElement>();
    IVorDataObject* data = nullptr;
    EXPECT_EQ(element->GetData(&data), E_FAIL) << "before OnCreate";
    ASSERT_EQ(element->OnCreate(), VOR_S_OK);
    ASSERT_EQ(element->GetData(&data), S_OK);
    uint32_t number = 0;
    EXPECT_TRUE(data->GetUInt32(0, &number));
    EXPECT_EQ(number, 7u);
    data->Release();

    CClient client;
    EXPECT_EQ(element->Register(nullptr, 1), E_POINTER);
    ASSERT_EQ(element->Register(&client, 11), S_OK);
    // Registering the same client again succeeds but changes nothing: no second first-client hook,
    // and the notification below arrives once, with cookie 11 and not 12.
    ASSERT_EQ(element->Register(&client, 12), S_OK);
    EXPECT_EQ(element->firstCalls, 1);
    element->NotifyClients();
    EXPECT_EQ(client.cookies, std::vector<DWORD>{11});
    CClient stranger;
    // An unknown client is no error, and the last-client hook stays silent because the real client
    // is still registered.
    EXPECT_EQ(element->Unregister(&stranger), S_OK);
    EXPECT_EQ(element->lastCalls, 0);
    EXPECT_EQ(element->Unregister(&client), S_OK);
    EXPECT_EQ(element->lastCalls, 1);
    EXPECT_EQ(client.refs.load(), 1) << "the element let go of the client";
    element->Release();
}

// Covers both sides of Unregister: called from inside the client's own notification it must not
// wait, as the thread would wait for itself; called from another thread it must wait, so that a
// caller may destroy the client afterwards.
TEST(ElementProvider, UnregisterWaitsForAnotherThreadsNotificationButNotItsOwn) {
    auto* element = Make<CCountingElement>();
    CClient client;
    ASSERT_EQ(element->Register(&client, 1), S_OK);
    // From inside its own notification: returns at once.
    client.action = [&] { EXPECT_EQ(element->Unregister(&client), S_OK); };
    element->NotifyClients();
    EXPECT_EQ(element->lastCalls, 1);

    // While another thread is inside the notification, Unregister waits.
    HANDLE entered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Both events are manual-reset and start unset, so a signal given before the other thread
    // begins to wait is not lost.
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Atomic because the notifier thread writes it while the unregistering thread reads it.
    std::atomic<bool> notificationDone{false};
    client.action = [&] {
        SetEvent(entered);
        WaitForSingleObject(release, INFINITE);
        notificationDone = true;
    };
    // The client removed itself in the first half, so it has to be registered again.
    ASSERT_EQ(element->Register(&client, 2), S_OK);
    std::thread notifier([&] { element->NotifyClients(); });
    // Unregister may start only once the notifier is inside the callback; started earlier, it
    // could remove the client before any notification reached it, and the flag would stay false.
    WaitForSingleObject(entered, INFINITE);
    // launch::async forces a thread of its own; a deferred call would run only inside get(). The
    // flag is read right after Unregister returns, so it tells whether the notification had
    // finished by then.
    auto unregistered = std::async(std::launch::async, [&] {
        element->Unregister(&client);
        return notificationDone.load();
    });
    // Has to come before get(): the notification ends only after this signal and Unregister waits
    // for the notification, so the reverse order would hang.
    SetEvent(release);
    EXPECT_TRUE(unregistered.get()) << "Unregister returned only after the notification";
    // The notifier still uses the element and the event handles, so it is joined before they are
    // let go.
    notifier.join();
    CloseHandle(entered);
    CloseHandle(release);
    element->Release();
}

// The name doubles as the id, which is why the lookups below can find accounts by name. The caller
// owns the returned reference.
CUIAccountItem* Account(const char16_t* name, BYTE loggedIn) {
    auto* account = Make<CUIAccountItem>();
    account->SetName(name);
    account->SetId(name);
    account->SetLoggedIn(loggedIn);
    return account;
}

TEST(ListModel, AccountsSortLoggedInFirstThenByNameAndLookupsIgnoreCase) {
    CUIAccountList list;
    for (CUIAccountItem* account :
         {Account(u"beta", 1), Account(u"Alpha", 0), Account(u"alpha2", 1)}) {
        // The list holds its own reference, so the creator's is released right after adding.
        ASSERT_EQ(list.Add(account), S_OK);
        account->Release();
    }
    list.Sort();
    std::vector<std::u16string> names;
    for (CUIListItem* item : list.Items()) {
        names.push_back(static_cast<CUIAccountItem*>(item)->GetName());
    }
    // "Alpha" would come first by name alone but is logged out, so it follows both logged-in
    // accounts; between those, "alpha2" precedes "beta".
    EXPECT_EQ(names, (std::vector<std::u16string>{u"alpha2", u"beta", u"Alpha"}));

    CUIListItem* out = nullptr;
    // Three items have the indexes 0 to 2, so 3 is the first one out of range.
    EXPECT_FALSE(list.GetAt(3, &out));
    EXPECT_EQ(out, nullptr);
    // A successful lookup gives out a reference, which is released near the end. beta is the same
    // pointer, and stays usable after that release because the list still holds the account.
    ASSERT_TRUE(list.FindById(u"BETA", &out));
    auto* beta = static_cast<CUIAccountItem*>(out);
    auto* vault = Make<CUIVaultItem>();
    vault->SetId(u"v1");
    vault->SetUsedQuota(1);
    vault->SetTotalQuota(1ull << 40);
    ASSERT_EQ(beta->AddVault(vault), S_OK);
    vault->Release();
    CUIVaultItem* found = nullptr;
    ASSERT_TRUE(list.FindVault(u"beta", u"V1", &found));
    // One byte of 2^40 is far below one percent, yet a vault in use shows at least 1.
    EXPECT_EQ(found->GetUsagePercent(), 1u);
    found->Release();
    EXPECT_FALSE(list.FindVault(u"beta", u"v2", &found));
    EXPECT_FALSE(list.FindVault(nullptr, u"v1", &found));
    out->Release();
    EXPECT_EQ(beta->GetVaultCount(), 1u);
}

// Percentages round down, except that any use gives at least 1; they stop at 100 (300 of 200) and
// are 0 for a zero total. UINT64_MAX of itself must give 100, although used * 100 would overflow
// 64 bits. UINT64_MAX / 2 is just under half, hence 49.
TEST(MainWindowUtils, UsagePercentAndByteUnits) {
    struct Percent {
        uint64_t used;
        uint64_t total;
        uint32_t expected;
    } const percents[] = {{0, 100, 0}, {5, 0, 0}, {1, 1ull << 40, 1}, {300, 200, 100},
                          {50, 200, 25}, {UINT64_MAX, UINT64_MAX, 100},
                          {UINT64_MAX / 2, UINT64_MAX, 49}};
    for (const Percent& p : percents) {
        EXPECT_EQ(ComputeUsagePercent(p.used, p.total), p.expected) << p.used << "/" << p.total;
    }
    struct Scale {
        uint64_t bytes;
        uint64_t scaled;
        // The expected id is 530 plus the number of divisions by 1024: 5 << 30 takes three and
        // gives 5 with 533, while UINT64_MAX takes six and gives 15 with 536, the remainder being
        // dropped.
        UINT unit;
    } const scales[] = {{1023, 1023, 530}, {1024, 1, 531}, {1ull << 40, 1, 534},
                        {5ull << 30, 5, 533}, {UINT64_MAX, 15, 536}};
    for (const Scale& s : scales) {
        // ScaleByteCount overwrites its argument with the scaled number, so it works on a copy and
        // the messages can still show the original bytes.
        uint64_t value = s.bytes;
        EXPECT_EQ(ScaleByteCount(value), s.unit) << s.bytes;
        EXPECT_EQ(value, s.scaled) << s.bytes;
    }
}

TEST(EngineClientStub, ForwardersWaitForTheFirstEngineAndKeepIt) {
    json::value value;
    // Without an engine the forwarder reports S_OK and leaves the value untouched, so success
    // alone does not mean that the text was stored.
    EXPECT_EQ(json::SetText(&value, u"x", 1, 0), S_OK);
    EXPECT_EQ(value.type, 0u) << "nothing done before an engine registered";

    CModuleLoader loader;
    ASSERT_EQ(loader.Load(kHtmlEngineFilePlain), VOR_S_OK);
    IVorHtmlEngine* engine = nullptr;
    ASSERT_EQ(loader.CreateObject(CLSID_VorHtmlEngine, IID_IVorHtmlEngine,
                                  reinterpret_cast<void**>(&engine)),
              VOR_S_OK);
    IVorHtmlGlobal* global = nullptr;
    ASSERT_EQ(engine->GetGlobal(&global), S_OK);
    IVorBase* holder = nullptr;
    // A call without a place for the holder is refused, and the valid registration that follows
    // still succeeds.
    EXPECT_FALSE(RegisterEngine(global, nullptr));
    ASSERT_TRUE(RegisterEngine(global, &holder));
    ASSERT_NE(holder, nullptr);

    // A second engine's interface is ignored, a holder is still handed out.
    class COtherGlobal : public IVorHtmlGlobal {};
    IVorBase* second = nullptr;
    // The engine pointer under a wrong type plays the second interface. Were it kept in place of
    // the first, the json calls below would go through the slots of another interface.
    ASSERT_TRUE(RegisterEngine(reinterpret_cast<IVorHtmlGlobal*>(engine), &second));
    holder->Release();
    second->Release();
    // The interface stays after the last holder went, so that no forwarder
    // on another thread can meet one being let go.
    ASSERT_EQ(json::SetText(&value, u"kept", 4, 0), S_OK);
    const WCHAR* text = nullptr;
    UINT length = 0;
    ASSERT_EQ(json::GetText(&value, &text, &length), S_OK);
    // The text is copied by its reported length, before Clear lets go of the value.
    EXPECT_EQ(std::u16string(text, length), u"kept");
    json::Clear(&value);
    engine->Release();
}

}  // namespace

namespace {

// A document class's tables, run against a headless document: rows of
// "_no_id_" come first, then the target's own, until one handles the event.
class CMappedDocument {
public:
    // The case decides through handleInAny whether this handler ends the dispatch or lets it go on
    // to the target's own rows.
    HRESULT Any(IVorHtmlElement*, IVorHtmlElement*, const json::value*, bool* handled) {
        calls.push_back("any");
        *handled = handleInAny;
        return S_OK;
    }
    HRESULT Connect(IVorHtmlElement*, IVorHtmlElement*, const json::value*, bool* handled) {
        calls.push_back("connect");
        *handled = true;
        return S_OK;
    }
    // Stands in rows that must not be reached; a wrong dispatch shows up as "never" in calls.
    HRESULT Never(IVorHtmlElement*, IVorHtmlElement*, const json::value*, bool*) {
        calls.push_back("never");
        return S_OK;
    }
    HRESULT Double(UINT argc, const json::value*, json::value*) {
        calls.push_back("double " + std::to_string(argc));
        return S_OK;
    }
    std::vector<std::string> calls;
    bool handleInAny = false;
};

// The row for btnConnect stands before the one without an id, yet "any" is expected first, so the
// order cannot come from the table alone. The hyperlink row differs only in its event code, and
// the last btnConnect row must be skipped because Connect has already handled the event.
const UIEventMapEntry<CMappedDocument> kEventMap[] = {
    {VOR_EVENT_BUTTON_CLICK, u"btnConnect", &CMappedDocument::Connect},
    {VOR_EVENT_BUTTON_CLICK, kUIEventNoId, &CMappedDocument::Any},
    {VOR_EVENT_HYPERLINK_CLICK, u"btnConnect", &CMappedDocument::Never},
    {VOR_EVENT_BUTTON_CLICK, u"btnConnect", &CMappedDocument::Never},
    {kUIEventMapEnd, nullptr, nullptr},
};
const UIScriptFunctionEntry<CMappedDocument> kScriptTable[] = {
    {"Double", &CMappedDocument::Double},
    {nullptr, nullptr},
};

// An element that answers only its id.
class CIdElement final : public IVorHtmlElement {
public:
    // Keeps the pointer, not a copy, so the id must outlive the element; the tests pass literals.
    explicit CIdElement(const char16_t* id) : m_id(id) {}
    HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    // The counts are fixed because the element lives on the test's stack and is never freed
    // through Release.
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    // The id is a new BSTR that the caller frees; any other attribute gives null and S_FALSE.
    HRESULT GetAttribute(const WCHAR* name, BSTR* out) override {
        *out = std::u16string(name) == u"id" ? SysAllocString(m_id) : nullptr;
        return *out ? S_OK : S_FALSE;
    }
    HRESULT FindById(const WCHAR*, IVorHtmlElement**) override { return E_NOTIMPL; }
    HRESULT SelectFirst(const WCHAR*, IVorHtmlElement**) override { return E_NOTIMPL; }
    HRESULT SelectAll(const WCHAR*, IVorIndexValueCollection**) override { return E_NOTIMPL; }
    HRESULT SetText(const WCHAR*, UINT) override { return E_NOTIMPL; }
    HRESULT SetTextUtf8(const char*, UINT) override { return E_NOTIMPL; }
    HRESULT SetHtml(const WCHAR*, UINT) override { return E_NOTIMPL; }
    HRESULT SetHtmlUtf8(const char*, UINT) override { return E_NOTIMPL; }
    HRESULT GetText(BSTR*) override { return E_NOTIMPL; }
    HRESULT SetAttribute(const WCHAR*, const WCHAR*) override { return E_NOTIMPL; }
    HRESULT RemoveAttribute(const WCHAR*) override { return E_NOTIMPL; }
    HRESULT GetValue(BSTR*) override { return E_NOTIMPL; }
    HRESULT SetValue(const WCHAR*) override { return E_NOTIMPL; }
    HRESULT GetState(UINT*) override { return E_NOTIMPL; }
    HRESULT SetState(UINT, UINT) override { return E_NOTIMPL; }
    HRESULT CallFunction(const char*, UINT, const json::value*, json::value*) override {
        return E_NOTIMPL;
    }
    HRESULT GetTagName(BSTR*) override { return E_NOTIMPL; }

private:
    const char16_t* m_id;
};

TEST(DocumentMaps, EventsGoToTheRowsWithoutIdFirstThenTheTargetsUntilHandled) {
    CIdElement button(u"btnConnect");
    CIdElement other(u"lnkHelp");
    struct Case {
        UINT code;
        IVorHtmlElement* target;
        bool handleInAny;
        std::vector<std::string> calls;
        bool handled;
    } const cases[] = {
        {VOR_EVENT_BUTTON_CLICK, &button, false, {"any", "connect"}, true},
        {VOR_EVENT_BUTTON_CLICK, &button, true, {"any"}, true},
        {VOR_EVENT_BUTTON_CLICK, &other, false, {"any"}, false},
        {VOR_EVENT_ACTIVATE, &button, false, {}, false},
    };
    for (const Case& c : cases) {
        // A new document for each case, so that recorded calls do not carry over.
        CMappedDocument document;
        document.handleInAny = c.handleInAny;
        bool handled = false;
        EXPECT_EQ(DispatchElementEvent(&document, kEventMap, c.code, c.target, c.target, nullptr,
                                       &handled),
                  S_OK);
        EXPECT_EQ(document.calls, c.calls);
        EXPECT_EQ(handled, c.handled);
    }
    CMappedDocument document;
    bool handled = false;
    EXPECT_EQ(DispatchScriptCall(&document, kScriptTable, "Double", 1, nullptr, nullptr, &handled),
              S_OK);
    EXPECT_TRUE(handled);
    // Reset because the call above left it true; an unknown name must leave it false and add
    // nothing to calls.
    handled = false;
    DispatchScriptCall(&document, kScriptTable, "Unknown", 0, nullptr, nullptr, &handled);
    EXPECT_FALSE(handled);
    EXPECT_EQ(document.calls, std::vector<std::string>{"double 1"});
}

}  // namespace
