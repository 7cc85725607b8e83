// The UI SDK's utilities and shared stub: copying data objects, reading ids,
// and launches on a real session channel of this process, with the retries
// and aborts on the test clock.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <future>
#include <string>
#include <thread>

#include "include/ModuleLoader.h"
#include "include/ObjectManager.h"
#include "include/tests/ProcessStateScopes.h"
#include "include/tests/TestRuntimeFolder.h"
#include "platform/clock/Clock.h"
#include "platform/handles/Handles.h"
#include "platform/paths/PathMap.h"
#include "platform/text/Utf.h"
#include "platform/trace/Trace.h"
#include "runtime/ipc/tests/IpcTestSupport.h"
#include "signin/uisdk/UISharedStub.h"
#include "signin/uisdk/UIUtils.h"

namespace {

using ipctest::NewObject;
using vxLib::CVorPtr;

// The accepted rows have 36, 38, 32 and 37 characters: dashes alone, dashes in braces, bare
// digits, and an opening brace that is never closed. The last row shows that a character in the
// closing place must still be the right brace.
TEST(UISdkIds, StringToGuidTakesOnlyWellFormedIds) {
    const GUID expected = MakeGuid("{8846A65B-F6D4-44CB-A8D0-AE9631034E47}");
    struct Case {
        const char16_t* text;
        bool accepted;
    } const cases[] = {
        {u"8846A65B-F6D4-44CB-A8D0-AE9631034E47", true},
        {u"{8846a65b-f6d4-44cb-a8d0-ae9631034e47}", true},
        {u"8846A65BF6D444CBA8D0AE9631034E47", true},
        {u"{8846A65B-F6D4-44CB-A8D0-AE9631034E47", true},
        {u"8846A65B-F6D4-44CB-A8D0-AE9631034E4", false},       // 35, a digit short
        {u"8846A65BF6D444CBA8D0AE9631034E4", false},           // 31
        {u"{8846A65B-F6D4-44CB-A8D0-AE9631034E47}x", false},   // 39
        {u"{8846A65B-F6D4-44CB-A8D0-AE9631034EG7}", false},    // not hex
        {u"{8846A65B-F6D4-44CB-A8D0-AE9631034E4 }", false},
        {u"{8846A65-BF6D4-44CB-A8D0-AE9631034E47}", false},    // dash misplaced
        {u"{8846A65B-F6D4-44CB-A8D0-AE9631034E47]", false},
    };
    for (const Case& c : cases) {
        // A recognisable id is put in first, so that a rejected text which wrote even some of its
        // digits is noticed below.
        GUID out = MakeGuid("{11111111-1111-1111-1111-111111111111}");
        EXPECT_EQ(ui::StringToGuid(c.text, &out), c.accepted) << Utf16ToUtf8(c.text).value();
        if (c.accepted) {
            EXPECT_EQ(out, expected);
        } else {
            EXPECT_EQ(out, MakeGuid("{11111111-1111-1111-1111-111111111111}")) << "nothing written";
        }
    }
}

// Relies on no id being configured where the tests run. Both calls write the same variable, so it
// is checked after each one.
TEST(UISdkIds, MainUiIdsFallBackToTheDefaults) {
    GUID id{};
    EXPECT_EQ(ui::GetMainUIId(&id), 1);
    EXPECT_EQ(id, ui::kDefaultMainUIId);
    EXPECT_EQ(ui::GetMainUIDocId(&id), 1);
    EXPECT_EQ(id, ui::kDefaultMainUIDocId);
}

TEST(UISdkCopy, EveryTypeIsCopiedAndChildrenAreShared) {
    CVorPtr<IVorDataObject> source = NewObject();
    CVorPtr<IVorDataObject> child = NewObject();
    CVorPtr<IVorDataObject> target = NewObject();
    const GUID id = ui::kUIRouterObjectId;
    const VorBlock16 block{{1, 2, 3}};
    VARIANT variant;
    VariantInit(&variant);
    variant.vt = VT_I4;
    variant.lVal = 77;
    source->SetBool(1, true);
    source->SetInt8(2, -8);
    source->SetUInt8(3, 8);
    source->SetInt16(4, -16);
    source->SetUInt16(5, 16);
    source->SetInt32(6, -32);
    source->SetUInt32(7, 32);
    source->SetInt64(8, -64);
    source->SetUInt64(9, 1ull << 40);
    source->SetDouble(10, 2.5);
    source->SetGuid(11, &id);
    source->SetBlock16(12, &block);
    source->SetStringA(13, "narrow");
    source->SetStringW(14, u"wide \u00e9");
    // An empty binary takes the branch of CopyDataValue that passes a null pointer with size 0.
    source->SetBinary(15, nullptr, 0);
    source->SetVariant(16, &variant);
    source->SetObject(17, child);
    // Key 14 also exists in the source and must be replaced; key 99 does not and must survive.
    target->SetStringW(14, u"overwritten");
    target->SetUInt32(99, 5);

    ui::utils::CopyDataCollection(target, source);
    // 17 keys from the source, one of them replacing the old key 14, plus key 99 make 18.
    EXPECT_EQ(target->GetCount(), 18u);
    for (DWORD key = 1; key <= 17; ++key) {
        EXPECT_EQ(target->GetType(key), source->GetType(key)) << key;
    }
    int8_t i8 = 0;
    target->GetInt8(2, &i8);
    EXPECT_EQ(i8, -8);
    uint64_t u64 = 0;
    target->GetUInt64(9, &u64);
    EXPECT_EQ(u64, 1ull << 40);
    GUID copiedId{};
    target->GetGuid(11, &copiedId);
    EXPECT_EQ(copiedId, id);
    char narrow[16] = {};
    target->GetStringA(13, narrow, sizeof narrow);
    EXPECT_STREQ(narrow, "narrow");
    WCHAR wide[16] = {};
    target->GetStringW(14, wide, sizeof wide);
    EXPECT_EQ(std::u16string(wide), u"wide \u00e9");
    EXPECT_EQ(target->GetSize(15), 0u);
    IVorBase* shared = nullptr;
    ASSERT_TRUE(target->GetObject(17, &shared));
    // The same pointer, not merely equal content, proves that the child is shared.
    EXPECT_EQ(shared, static_cast<IVorBase*>(child.Get()));
    // Gives back the reference taken by GetObject above.
    shared->Release();

    CVorPtr<IVorDataObject> empty = NewObject();
    // Copying from an empty source must not clear the target, so the count stays at 18.
    ui::utils::CopyDataCollection(target, empty);
    EXPECT_EQ(target->GetCount(), 18u);
    // Passes when it returns at all: a null destination must be turned away before it is used.
    ui::utils::CopyDataCollection(nullptr, source);
}

// The session channel of this process, served by a handler the test scripts.
class UISdkLaunch : public testing::Test {
protected:
    void SetUp() override {
        objectmanager::testing::ForgetObjectManager();
        ipc = ipctest::LoadIpc();
        ASSERT_TRUE(ipc);
        // Spells out the channel name instead of using kSessionChannelFormat, so a changed format
        // makes the launches miss this server.
        channelName = Utf8ToUtf16("{436E95FE-192E-469f-8F34-5038FBA89BF4}" +
                                  std::to_string(ui::GetProcessSessionId()))
                          .value();
    }
    void TearDown() override {
        // Null in tests that never call Serve. The server is stopped while the fixture is still
        // whole, because its handler appends to received through this.
        if (server) {
            server->Stop();
        }
        objectmanager::testing::ForgetObjectManager();
        ui::testing::SetCommandLine(nullptr);
        // The captures refer to locals of a test body, so none may stay installed for the next
        // test.
        SetTraceCapture({});
    }
    void Serve(HRESULT answer) {
        ASSERT_EQ(ipc->CreateServer(channelName.c_str(), &server), S_OK);
        // The handler is added before Start, so no request can arrive without one. It holds answer
        // by value because it runs after Serve has returned.
        ASSERT_EQ(ipctest::Add(server, ui::kLaunchUICommand,
                               [this, answer](IVorIpcPeer*, IVorBase* request, IVorBase**) {
                                   received.push_back(ipctest::AsData(request));
                                   return answer;
                               }),
                  S_OK);
        ASSERT_EQ(server->Start(), S_OK);
    }
    GUID Key(size_t index, DWORD key) {
        GUID id{};
        // at() throws on an index that was never received, and an absent key fails the expectation
        // and leaves the zero id to be returned.
        EXPECT_TRUE(received.at(index)->GetGuid(key, &id)) << key;
        return id;
    }

    // Members are destroyed in reverse order, so the received objects, the server and the IPC
    // object are released while the runtime folder and the manager still exist.
    teststate::CRealRuntimeManager manager;
    testruntime::CScope runtimeFolder;
    CVorPtr<IVorIpc> ipc;
    CVorPtr<IVorIpcServer> server;
    std::u16string channelName;
    std::vector<CVorPtr<IVorDataObject>> received;
};

TEST_F(UISdkLaunch, RequestsCarryTheIdsTheHostNeeds) {
    Serve(S_OK);
    const GUID element = MakeGuid("{BD603159-F802-4013-AA1D-AC6BD0226A47}");
    ASSERT_EQ(ui::ShowUIElement(element), S_OK);
    // An element is shown by launching the router object: key 0 names the router and key 1 the
    // element.
    EXPECT_EQ(Key(0, 0), ui::kUIRouterObjectId);
    EXPECT_EQ(Key(0, 1), element);

    CVorPtr<IVorDataObject> own = NewObject();
    own->SetStringW(2002, u"kept");
    ASSERT_EQ(ui::LaunchUIObject(ui::kDefaultMainUIId, own), S_OK);
    EXPECT_EQ(Key(1, 0), ui::kDefaultMainUIId);
    // Launching the main UI adds its document id under key 2, here the default one.
    EXPECT_EQ(Key(1, 2), ui::kDefaultMainUIDocId);
    GUID written{};
    EXPECT_TRUE(own->GetGuid(0, &written)) << "the caller's request is changed in place";

    ASSERT_EQ(ui::LaunchUIObject(ui::kAliasAskedId), S_OK);
    // The alias is swapped on the way: the host is asked for kAliasObjectId in key 0, and key 2
    // keeps the id the caller gave.
    EXPECT_EQ(Key(2, 0), ui::kAliasObjectId);
    EXPECT_EQ(Key(2, 2), ui::kAliasAskedId);
}

TEST_F(UISdkLaunch, ALaunchTheHostRefusedIsAFailure) {
    Serve(E_ACCESSDENIED);
    EXPECT_EQ(ui::ShowUIElement(MakeGuid("{4F716EEB-1877-4324-AE76-332713A5BB52}")),
              E_ACCESSDENIED);
    // One request shows that a refusal by the host is final and is not sent again.
    EXPECT_EQ(received.size(), 1u);
}

TEST_F(UISdkLaunch, WithoutHostAndWithoutWaitingOneOpenIsTried) {
    std::atomic<int> retries{0};
    SetTraceCapture([&](std::string_view line) {
        if (line.find("session channel not open") != std::string_view::npos) {
            ++retries;
        }
    });
    CVorPtr<IVorDataObject> request = NewObject();
    // False under this key turns the waiting off. No test clock is installed here, so a retry
    // pause would take real time.
    request->SetBool(ui::kUIRequestWaitFlags, false);
    EXPECT_TRUE(FAILED(ui::LaunchUIObject(ui::kUIRouterObjectId, request)));
    EXPECT_EQ(retries.load(), 0);
}

TEST_F(UISdkLaunch, AMissingHostIsTriedAgainOnTheClockUntilTheTriesRunOut) {
    struct Case {
        const char16_t* commandLine;
        int retries;
        uint64_t pauseMs;
    } const cases[] = {{u"tarvo.exe -install", 44, 1000}, {u"tarvo.exe", 59, 5000}};
    for (const Case& c : cases) {
        vxplat::CTestClock clock;
        // Set before the launch thread starts, since the command line decides which retry plan
        // that thread follows.
        ui::testing::SetCommandLine(c.commandLine);
        std::mutex lock;
        std::condition_variable changed;
        int retries = 0;
        SetTraceCapture([&](std::string_view line) {
            if (line.find("session channel not open") != std::string_view::npos) {
                std::lock_guard guard(lock);
                ++retries;
                changed.notify_all();
            }
        });
        auto launch = std::async(std::launch::async,
                                 [] { return ui::LaunchUIObject(ui::kUIRouterObjectId); });
        // Each pause is ended only once the try before it was made.
        for (int i = 1; i <= c.retries; ++i) {
            {
                std::unique_lock guard(lock);
                // Testing for at least i also covers a trace line that came before this wait
                // began, whose notification would otherwise be missed.
                changed.wait(guard, [&] { return retries >= i; });
            }
            // The launch must already be sleeping on the clock. Advancing earlier would move the
            // time before the pause starts, and the launch would then wait for an advance that
            // never comes.
            clock.WaitForTimedWaiters(1);
            clock.Advance(c.pauseMs);
        }
        const HRESULT hr = launch.get();
        EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
        // Tells running out of tries apart from being ended by an abort monitor.
        EXPECT_NE(hr, E_ABORT);
        std::lock_guard guard(lock);
        EXPECT_EQ(retries, c.retries);
        // The capture refers to this round's lock and counter, so it is removed before they go out
        // of scope.
        SetTraceCapture({});
    }
}

TEST_F(UISdkLaunch, AnAbortDuringTheRetriesEndsTheLaunchAsAFailure) {
    vxplat::CTestClock clock;
    auto launch =
        std::async(std::launch::async, [] { return ui::LaunchUIObject(ui::kUIRouterObjectId); });
    // Makes sure the launch is inside a timed wait before the abort is raised.
    clock.WaitForTimedWaiters(1);
    // The event's name is the two ids joined with nothing between them.
    const std::u16string name = std::u16string(ui::kRetryAbortIds[0]) + ui::kRetryAbortIds[1];
    HANDLE abort = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
    ASSERT_NE(abort, nullptr);
    SetEvent(abort);
    // The clock is never advanced, so the pause cannot run out and the abort is what ends it.
    EXPECT_EQ(launch.get(), E_ABORT);
    CloseHandle(abort);
}

}  // namespace

namespace {

TEST_F(UISdkLaunch, AHostThatIsNotReadyIsWaitedForThenTheRequestIsSentAnyway) {
    Serve(S_OK);
    vxplat::CTestClock clock;
    const std::u16string name = Utf8ToUtf16("UI.IPC.Ready.{93102221-81C0-4c5c-8682-5BE4E92D8A1A}" +
                                            std::to_string(ui::GetProcessSessionId()))
                                    .value();
    // The host holds its ready mutex on a thread of its own while it starts.
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE held = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread host([&] {
        // Created already owned by this thread. A mutex must be released by the thread that owns
        // it, so the thread stays blocked on release until the test is done.
        HANDLE mutex = CreateMutexW(nullptr, TRUE, name.c_str());
        SetEvent(held);
        WaitForSingleObject(release, INFINITE);
        ReleaseMutex(mutex);
        CloseHandle(mutex);
    });
    // Without this the launch could look for the mutex before it exists and take the host for
    // ready.
    WaitForSingleObject(held, INFINITE);
    std::mutex lock;
    std::condition_variable changed;
    bool waiting = false;
    SetTraceCapture([&](std::string_view line) {
        if (line.find("is not ready yet") != std::string_view::npos) {
            std::lock_guard guard(lock);
            waiting = true;
            changed.notify_all();
        }
    });
    auto launch =
        std::async(std::launch::async, [] { return ui::LaunchUIObject(ui::kUIRouterObjectId); });
    clock.WaitForTimedWaiters(1);
    // Ends the first, short wait; the launch then traces that the host is not ready and begins a
    // longer one.
    clock.Advance(100);
    {
        std::unique_lock guard(lock);
        changed.wait(guard, [&] { return waiting; });
    }
    clock.WaitForTimedWaiters(1);
    EXPECT_TRUE(received.empty()) << "nothing sent while the host gets ready";
    // Lets the longer wait run out while the mutex is still held, so the request that follows is
    // sent to a host that never became ready.
    clock.Advance(10000);
    EXPECT_EQ(launch.get(), S_OK);
    EXPECT_EQ(received.size(), 1u);
    // Comes after the launch has returned, so that the mutex cannot have been freed in time to
    // influence the result.
    SetEvent(release);
    host.join();
    CloseHandle(release);
    CloseHandle(held);
}

}  // namespace
