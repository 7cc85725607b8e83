// The session plug-in's module and its three plug-in objects: the ids the
// module serves, one UI plug-in per session, and the progress and shortcut
// plug-ins' work in Initialize.
#include <gtest/gtest.h>
#include <dlfcn.h>

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "include/SettingsAccess.h"
#include "include/TarvoUtils.h"
#include "include/TarvoUtilsFiles.h"
#include "include/UserSettings.h"
#include "include/LoginHelper.h"
#include "include/tests/ProcessStateScopes.h"
#include "include/tests/RealSettingsStore.h"
#include "include/tests/TestRuntimeFolder.h"
#include "platform/paths/PathMap.h"
#include "platform/text/Format.h"
#include "platform/trace/Trace.h"
#include "runtime/ipc/tests/IpcTestSupport.h"
#include "ui/host/UIPlugin.h"
#include "ui/host/tests/TrayTestSupport.h"

#pragma GCC visibility push(hidden)

namespace {

using vxLib::CVorPtr;

// Takes the plug-in objects through Initialize, Stop and Shutdown against a stub host and checks
// what they leave behind: posted window messages, channel requests, threads and trace lines. The
// fixture supplies the surroundings, namely a settings store, a runtime folder, the user's SID and
// an IPC instance, and SignIn writes the account state that decides what the progress plug-in
// does. A test that expects requests calls ServeSessionChannel before Initialize, because the
// channel's server exists only from then on. The module itself is checked separately, through the
// factory function it exports.
class CTestHost final : public IVorServiceHost, public IVorBaseImpl {
public:
    HRESULT QueryInterface(REFIID iid, void** out) override {
        // Only IID_IVorBase is answered with an object; any other id hands AnswerQuery a null
        // pointer. The cast selects the IVorServiceHost side of the object, which has two bases.
        return AnswerQuery(out, iid == IID_IVorBase ? static_cast<IVorServiceHost*>(this) : nullptr);
    }
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }
    HRESULT RegisterCallback(IVorCommandCallback*) override { return S_OK; }
    HRESULT UnregisterCallback(IVorCommandCallback*) override { return S_OK; }
    // The out pointer is written even when the call fails: without a name the caller gets null
    // together with E_FAIL.
    HRESULT GetServiceName(const WCHAR** name) override {
        *name = serviceName;
        return serviceName ? S_OK : E_FAIL;
    }
    HRESULT GetSessionId(DWORD* id) override {
        *id = 1;
        return S_OK;
    }
    HRESULT Reserved7() override { return E_NOTIMPL; }
    HRESULT Reserved8() override { return E_NOTIMPL; }
    HRESULT Reserved9() override { return E_NOTIMPL; }
    HRESULT Reserved10() override { return E_NOTIMPL; }
    HRESULT Reserved11() override { return E_NOTIMPL; }
    HRESULT GetHostInfo(IVorBase**) override { return E_NOTIMPL; }

    // Borrowed, not copied, so the text must outlive its use by the host; a literal does. Null,
    // the default, makes GetServiceName fail.
    const WCHAR* serviceName = nullptr;
};

TEST(TarvoPluginModuleTest, ServesItsPlugInsAndWindowsAndRefusesUnknownIds) {
    // RTLD_NOW resolves the module's undefined functions at load, so a missing one fails here with
    // dlerror's text and not at some later call.
    void* module = dlopen(VX_BIN_DIR "/tarvoPlugin.dll", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    auto getFactory = reinterpret_cast<PFN_GetFactory>(dlsym(module, "GetFactory"));
    ASSERT_NE(getFactory, nullptr);
    // The plug-ins, then the windows the UI thread and the notifier create by
    // id: main window, message window, pointer, tutorial and alert.
    for (const CLSID& id : {CLSID_UIPlugin, CLSID_VorServicePlugin, CLSID_ProgressPlugin,
                            CLSID_ShortcutPlugin, CLSID_VorIpcClient,
                            MakeGuid("{A433081F-DF20-454D-9F79-3CC88C6D3368}"),
                            MakeGuid("{BD603159-F802-4013-AA1D-AC6BD0226A47}"),
                            MakeGuid("{EC1CFBA1-34BA-4A7C-8BFB-634B1632BF4A}"),
                            MakeGuid("{4F716EEB-1877-4324-AE76-332713A5BB52}"),
                            MakeGuid("{D803B0AB-29D2-4562-85B6-246F575DB3F5}")}) {
        IVorFactory* factory = nullptr;
        ASSERT_EQ(getFactory(id, &factory), VOR_S_OK) << GuidToStringA(id);
        // The caller owns a reference to the factory it receives, so it is given back before the
        // next id is tried.
        factory->Release();
    }
    IVorFactory* factory = nullptr;
    EXPECT_EQ(getFactory(MakeGuid("{00000000-0000-0000-0000-0000000000AB}"), &factory),
              VOR_E_INVALIDARG);
    EXPECT_EQ(factory, nullptr);
    // The loop above accepted this id, so the refusal can only come from the null out pointer.
    EXPECT_EQ(getFactory(CLSID_UIPlugin, nullptr), VOR_E_INVALIDARG);
}

class PluginsTest : public testing::Test {
protected:
    // A fatal failure in here keeps gtest from running the test body, so the tests use m_sid and
    // m_host without checking them again.
    void SetUp() override {
        ASSERT_TRUE(m_store.Ok());
        ASSERT_EQ(NS_TARVO_UTILS::GetProcessUserSid(m_sid), S_OK);
        ASSERT_EQ(CreateModuleObject(&m_host), VOR_S_OK);
    }
    void SignIn(bool signedIn) {
        // The state is stored under the process user's SID and the account "acct". A failed ASSERT
        // leaves only this helper, not the test that called it.
        ASSERT_EQ(CUserSettingsKey(m_sid.c_str(), u"acct").SetUserNameAndLoginState(u"Ann",
                                                                                    signedIn),
                  S_OK);
    }
    // The session channel, recording sign-in requests (key 2003).
    void ServeSessionChannel() {
        // Checked here and not in SetUp, so tests that need no channel do not depend on the IPC
        // instance.
        ASSERT_TRUE(m_ipc);
        std::u16string name;
        TryFormatW(name, kSessionUIChannelFormat, NS_TARVO_UTILS::GetCurrentSessionId());
        ASSERT_EQ(m_ipc->CreateServer(name.c_str(), &m_server), S_OK);
        // The handler is added before Start, so no request can reach a running server that lacks
        // it.
        ipctest::Add(m_server, MakeGuid("{D633F054-EC47-4F37-96E2-52D242E2A692}"),
                     [this](IVorIpcPeer*, IVorBase* request, IVorBase**) {
                         uint32_t show = 0;
                         ipctest::AsData(request)->GetUInt32(2003, &show);
                         std::lock_guard<std::mutex> guard(m_lock);
                         signIns.push_back(show);
                         return S_OK;
                     });
        ASSERT_EQ(m_server->Start(), S_OK);
    }
    void TearDown() override {
        // The handler captures this and uses m_lock and signIns. Both are declared after m_server
        // and so destroyed before it, which is why the server is stopped here, while they still
        // exist. Tests without a channel leave m_server null.
        if (m_server) {
            m_server->Stop();
        }
    }

    // Members are built in this order and destroyed in reverse, so the store, the runtime manager
    // and the runtime folder are there before the host and the IPC instance and outlast them.
    CRealSettingsStore m_store;
    teststate::CRealRuntimeManager m_manager;
    testruntime::CScope m_runtimeFolder;
    std::u16string m_sid;
    CVorPtr<CTestHost> m_host;
    CVorPtr<IVorIpc> m_ipc = ipctest::LoadIpc();
    CVorPtr<IVorIpcServer> m_server;
    std::mutex m_lock;
    std::vector<uint32_t> signIns;
};

// The installer's progress window.
class CInstallerWindow {
public:
    CInstallerWindow() {
        // Static, so the class is registered once per process; registering the same name again
        // would fail. Later objects check the stored result.
        static const bool registered = [] {
            WNDCLASSEXW windowClass{};
            windowClass.cbSize = sizeof(windowClass);
            windowClass.lpfnWndProc = &DefWindowProcW;
            windowClass.lpszClassName = u"install_ui_frame";
            return RegisterClassExW(&windowClass) != 0;
        }();
        EXPECT_TRUE(registered);
        window = CreateWindowExW(0, u"install_ui_frame", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr,
                                 nullptr, nullptr);
    }
    ~CInstallerWindow() { DestroyWindow(window); }
    // The WM_CLOSE posted to it, if any: its wParam.
    bool TakeClose(WPARAM& wParam) {
        MSG msg;
        // Takes messages off the queue without dispatching them: DefWindowProcW would answer
        // WM_CLOSE by destroying the window. Messages ahead of the WM_CLOSE are dropped.
        // PeekMessageW sees only the calling thread's queue, so this must run on the thread that
        // created the window.
        while (PeekMessageW(&msg, window, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_CLOSE) {
                wParam = msg.wParam;
                return true;
            }
        }
        return false;
    }
    HWND window = nullptr;
};

TEST_F(PluginsTest, ProgressClosesTheInstallerOnceSignedInElseAsksForSignIn) {
    ServeSessionChannel();
    CInstallerWindow installer;
    SignIn(false);
    {
        // The block ends the lives of both objects, so the plug-in created after it is again the
        // first in the session.
        CVorPtr<CProgressPlugin> progress;
        ASSERT_EQ(CreateModuleObject(&progress), VOR_S_OK);
        EXPECT_EQ(progress->Initialize(m_host.Get()), kPluginInitialized);
        // A second one in the session while the first lives does nothing.
        CVorPtr<CProgressPlugin> second;
        ASSERT_EQ(CreateModuleObject(&second), VOR_S_OK);
        EXPECT_EQ(second->Initialize(m_host.Get()), kPluginInitialized);
    }
    WPARAM wParam = 0;
    EXPECT_FALSE(installer.TakeClose(wParam));
    // Two plug-ins were initialized but one request arrived, so the second sent none.
    EXPECT_EQ(signIns, (std::vector<uint32_t>{3}));

    SignIn(true);
    CVorPtr<CProgressPlugin> progress;
    ASSERT_EQ(CreateModuleObject(&progress), VOR_S_OK);
    EXPECT_EQ(progress->Initialize(m_host.Get()), kPluginInitialized);
    ASSERT_TRUE(installer.TakeClose(wParam));
    EXPECT_EQ(wParam, 8502u);
    // Still the one request from the signed-out part: with the user signed in, the plug-in closes
    // the installer and asks for nothing.
    EXPECT_EQ(signIns.size(), 1u);
    EXPECT_EQ(progress->Initialize(nullptr), E_INVALIDARG);
}

TEST_F(PluginsTest, ShortcutInAServiceHostShowsNothing) {
    // With a name set, GetServiceName succeeds; that is what makes the stub look like a service
    // host to the plug-in.
    m_host->serviceName = u"TolvakOrve";
    CVorPtr<CShortcutPlugin> shortcut;
    ASSERT_EQ(CreateModuleObject(&shortcut), VOR_S_OK);
    EXPECT_EQ(shortcut->Initialize(m_host.Get()), kPluginInitialized);
    EXPECT_EQ(shortcut->Initialize(nullptr), E_INVALIDARG);
}

TEST_F(PluginsTest, UIPluginWithoutAHostStopsItselfAndASecondOneStaysDormant) {
    CVorPtr<CUIPlugin> plugin;
    ASSERT_EQ(CreateModuleObject(&plugin), VOR_S_OK);
    EXPECT_EQ(plugin->Initialize(nullptr), E_INVALIDARG);
    EXPECT_EQ(plugin->Thread(), nullptr);
    // Stop and Shutdown succeed even though Initialize was refused and no thread exists, so a
    // caller can run the whole sequence regardless.
    EXPECT_EQ(plugin->Stop(3), S_OK);
    EXPECT_EQ(plugin->Shutdown(), S_OK);

    // A UI plug-in holding the session's name makes the next one dormant.
    CSingleInstance holder;
    // Declared before the second plug-in and so destroyed after it, the holder keeps the name for
    // that plug-in's whole life.
    ASSERT_TRUE(holder.Claim(u"UIPLUGIN_{{{2BCB7EFB-49F0-4a59-B500-51E5464A28E3}}}",
                             NS_TARVO_UTILS::GetCurrentSessionId()));
    CVorPtr<CUIPlugin> second;
    ASSERT_EQ(CreateModuleObject(&second), VOR_S_OK);
    // Being dormant is reported as success; only the null Thread() tells it from a plug-in that
    // started.
    EXPECT_EQ(second->Initialize(m_host.Get()), S_OK);
    EXPECT_EQ(second->Thread(), nullptr);
    EXPECT_EQ(second->Stop(0), S_OK);
    EXPECT_EQ(second->Shutdown(), S_OK);
}

// The install folder, where the engine's module is, as the build's output.
BOOL BuildOutputAsInstallFolder(const WCHAR* name, CStringW& value) {
    // Answers for this one name; FALSE leaves value untouched for the others.
    if (std::u16string_view(name) != u"installdir") {
        return FALSE;
    }
    value = HostPathToWindows(VX_BIN_DIR).windowsPath.c_str();
    return TRUE;
}

// The lines traced while it lives that hold a text.
class CTraceLines {
public:
    explicit CTraceLines(std::string text) : m_text(std::move(text)) {
        SetTraceCapture([this](std::string_view line) {
            if (line.find(m_text) != std::string_view::npos) {
                std::lock_guard<std::mutex> guard(m_lock);
                ++m_count;
            }
        });
    }
    // The capture holds a pointer to this object, so it is removed before the members go.
    ~CTraceLines() { SetTraceCapture(nullptr); }
    size_t Count() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_count;
    }

private:
    const std::string m_text;
    std::mutex m_lock;
    size_t m_count = 0;
};

TEST_F(PluginsTest, UIPluginStartsItsThreadAndStopsItWhateverTheStartUpReached) {
    // The thread creates the HTML engine of the install folder as it starts;
    // without one it runs all the same.
    for (const bool withEngine : {true, false}) {
        // Empty in the second pass, so the hook applies only to the first. Declared ahead of the
        // plug-in, it is still in place when the plug-in is destroyed.
        std::optional<teststate::CTokenHookScope> installFolder;
        if (withEngine) {
            installFolder.emplace(&BuildOutputAsInstallFolder);
        }
        // Set up before Initialize so that lines traced during start-up are counted.
        CTraceLines noEngine("no HTML engine");
        CVorPtr<CUIPlugin> plugin;
        ASSERT_EQ(CreateModuleObject(&plugin), VOR_S_OK);
        ASSERT_EQ(plugin->Initialize(m_host.Get()), S_OK);
        // Taken before Stop, so the thread can still be waited for and examined afterwards.
        CVorPtr<UIAppThread> thread(plugin->Thread());
        ASSERT_TRUE(thread);
        // Started means the start-up has run: the service finds the session's
        // user name and profile folder.
        CUserSettings user(m_sid.c_str());
        std::u16string profile;
        ASSERT_EQ(NS_TARVO_UTILS::GetUserProfileFolder(profile), S_OK);
        EXPECT_EQ(user.GetUserProfileDir(true), profile);
        EXPECT_FALSE(user.GetWinUserName(true).empty());
        // The line must appear exactly once without the install folder and not at all with it,
        // which shows that each pass took its intended path.
        EXPECT_EQ(noEngine.Count(), withEngine ? 0u : 1u);
        EXPECT_EQ(plugin->Stop(0), S_OK);
        // The engine check below has meaning only once the thread has ended, hence the wait
        // between Stop and it.
        const DWORD end = thread->WaitForEnd();
        EXPECT_TRUE(end == 0 || end == DWORD(-1)) << end;
        EXPECT_FALSE(thread->HasHtmlEngine()) << "let go with the thread";
        EXPECT_EQ(plugin->Shutdown(), S_OK);
        EXPECT_EQ(plugin->Thread(), nullptr);
        // Looked up by class name, so a tray window left over from either pass would be found.
        EXPECT_EQ(FindWindowW(CTrayWnd::kClassName, nullptr), nullptr);
    }
}

}  // namespace

#pragma GCC visibility pop
