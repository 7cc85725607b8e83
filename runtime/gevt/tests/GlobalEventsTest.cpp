// Global events across processes: a broker, a subscriber and raisers, one of
// them the test user vxtest1 (CI runs as root). The subscriber sees each event
// with the raiser's uid and SID as the broker stamped them.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/identity/Identity.h"
#include "platform/settings_client/SettingsClient.h"
#include "platform/text/Utf.h"
#include "runtime/gevt/GevtProtocol.h"
#include "runtime/ipc/tests/ChildProcess.h"

namespace {

using ipctest::CChildProcess;

std::string SidOf(uid_t uid) {
    return Utf16ToUtf8(vxplat::SidStringForUid(uid)).value_or("?");
}

// The test user's processes reach the broker in root's channel folder.
void MakeRunFolder() {
    const std::string run = vxsettings::SettingsRunFolder();
    for (size_t slash = run.find('/', 1); slash != std::string::npos;
         slash = run.find('/', slash + 1)) {
        mkdir(run.substr(0, slash).c_str(), 0755);
    }
    mkdir(run.c_str(), 0755);
}

TEST(GlobalEventsTest, EventReachesAnotherProcessWithTheRaisersStamp) {
    ASSERT_EQ(geteuid(), 0u) << "the stamp is checked with the test user vxtest1";
    const passwd* account = getpwnam("vxtest1");
    ASSERT_NE(account, nullptr) << "the set-up must create vxtest1";
    const uid_t uid = account->pw_uid;
    MakeRunFolder();

    CChildProcess broker("vxgevtd", {});
    ASSERT_EQ(broker.Line(), "ready");
    CChildProcess subscriber("gevt_peer", {"subscribe"});
    ASSERT_EQ(subscriber.Line(), "subscribed");

    {
        CChildProcess raiser("gevt_peer", {"raise", "7", "sync"}, "vxtest1");
        EXPECT_EQ(raiser.Line(), "0x00000000");
    }
    EXPECT_EQ(subscriber.Line(), "event 7 " + std::to_string(uid) + " " + SidOf(uid) + " 77");
    {
        CChildProcess raiser("gevt_peer", {"raise", "8", "async"});
        EXPECT_EQ(raiser.Line(), "0x00000000");
    }
    EXPECT_EQ(subscriber.Line(), "event 8 0 " + SidOf(0) + " 77");

    subscriber.Finish();
    broker.Signal(SIGTERM);
    broker.Finish();
}

// A raiser faster than its subscribers fills the broker's queue and is then
// refused; the broker stays up and a synchronous raise still arrives.
TEST(GlobalEventsTest, AFloodOfAsynchronousRaisesIsRefusedOnceTheQueueIsFull) {
    MakeRunFolder();
    CChildProcess broker("vxgevtd", {});
    ASSERT_EQ(broker.Line(), "ready");
    CChildProcess subscriber("gevt_peer", {"hold"});
    ASSERT_EQ(subscriber.Line(), "subscribed");

    const unsigned flood = 4 * vxgevt::kMaxQueuedAsyncRaises;
    unsigned taken = 0;
    unsigned refusal = 0;
    {
        CChildProcess flooder("gevt_peer", {"flood", std::to_string(flood)});
        const std::string line = flooder.Line();
        ASSERT_EQ(std::sscanf(line.c_str(), "%u 0x%X", &taken, &refusal), 2) << line;
    }
    EXPECT_GE(taken, vxgevt::kMaxQueuedAsyncRaises);
    EXPECT_LT(taken, flood);
    EXPECT_EQ(HRESULT(refusal), VORGEVT_E_BUSY);

    ASSERT_TRUE(subscriber.Write("release\n"));
    {
        CChildProcess raiser("gevt_peer", {"raise", "99999", "sync"});
        EXPECT_EQ(raiser.Line(), "0x00000000");
    }
    bool arrived = false;
    for (unsigned i = 0; i <= taken && !arrived; ++i) {
        arrived = subscriber.Line().starts_with("event 99999 ");
    }
    EXPECT_TRUE(arrived);

    subscriber.Finish();
    broker.Signal(SIGTERM);
    broker.Finish();
}

// A connection's subscriptions are bounded, and they go with the connection:
// a subscriber that dies without unsubscribing leaves nothing behind.
TEST(GlobalEventsTest, SubscriptionsAreBoundedAndGoWithTheirConnection) {
    MakeRunFolder();
    CChildProcess broker("vxgevtd", {"--print-subscriptions"});
    ASSERT_EQ(broker.Line(), "ready");
    {
        CChildProcess subscriber("gevt_peer", {"subscribe"});
        ASSERT_EQ(subscriber.Line(), "subscribed");
        const std::string line = broker.Line();
        ASSERT_TRUE(line.starts_with("subscribed ")) << line;
        subscriber.Signal(SIGKILL);
        subscriber.Finish();
        EXPECT_EQ(broker.Line(), "un" + line);
    }
    // No reading of the broker's lines below, so none are printed.
    broker.Signal(SIGTERM);
    broker.Finish();

    CChildProcess quiet("vxgevtd", {});
    ASSERT_EQ(quiet.Line(), "ready");
    const unsigned tried = vxgevt::kMaxSubscriptionsPerConnection + 10;
    {
        CChildProcess many("gevt_peer", {"subscribe-many", std::to_string(tried)});
        unsigned taken = 0;
        unsigned refusal = 0;
        const std::string line = many.Line();
        ASSERT_EQ(std::sscanf(line.c_str(), "%u 0x%X", &taken, &refusal), 2) << line;
        EXPECT_EQ(taken, vxgevt::kMaxSubscriptionsPerConnection);
        EXPECT_EQ(HRESULT(refusal), VORGEVT_E_BUSY);
    }
    // A sink whose subscription was refused is not kept: taken later, it
    // hears each event once.
    {
        CChildProcess again("gevt_peer", {"resubscribe-refused"});
        char busy[16];
        std::snprintf(busy, sizeof(busy), "0x%08X", unsigned(VORGEVT_E_BUSY));
        EXPECT_EQ(again.Line(), busy);
        EXPECT_EQ(again.Line(), "event 3 0 " + SidOf(0) + " 77");
        EXPECT_EQ(again.Line(), "0x00000000");
    }
    quiet.Signal(SIGTERM);
    quiet.Finish();
}

// The address space of a process capped at what it uses now and extraBytes:
// no room for another thread's stack.
bool CapAddressSpace(pid_t pid, size_t extraBytes) {
    FILE* status = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (!status) {
        return false;
    }
    char line[256];
    unsigned long long sizeKb = 0;
    while (std::fgets(line, sizeof(line), status) &&
           std::sscanf(line, "VmSize: %llu kB", &sizeKb) != 1) {
    }
    std::fclose(status);
    const rlimit cap{sizeKb * 1024 + extraBytes, sizeKb * 1024 + extraBytes};
    return sizeKb > 0 && prlimit(pid, RLIMIT_AS, &cap, nullptr) == 0;
}

// A broker that can start no more threads still delivers each event, on the
// raise's own thread, rather than end.
TEST(GlobalEventsTest, ABrokerOutOfThreadsStillDelivers) {
    MakeRunFolder();
    CChildProcess broker("vxgevtd", {});
    ASSERT_EQ(broker.Line(), "ready");
    std::vector<std::unique_ptr<CChildProcess>> subscribers;
    for (int i = 0; i < 4; ++i) {
        subscribers.push_back(
            std::make_unique<CChildProcess>("gevt_peer", std::vector<std::string>{"subscribe"}));
        ASSERT_EQ(subscribers.back()->Line(), "subscribed");
    }
    ASSERT_TRUE(CapAddressSpace(broker.Pid(), 2u << 20));
    for (const char* number : {"5", "6"}) {
        CChildProcess raiser("gevt_peer", {"raise", number, "sync"});
        EXPECT_EQ(raiser.Line(), "0x00000000") << number;
        for (auto& subscriber : subscribers) {
            EXPECT_EQ(subscriber->Line(),
                      std::string("event ") + number + " 0 " + SidOf(0) + " 77");
        }
    }
    for (auto& subscriber : subscribers) {
        subscriber->Finish();
    }
    broker.Signal(SIGTERM);
    broker.Finish();
}

// The broker restarts with the service: a process that only listens is back
// with the new broker by itself and gets the next event.
TEST(GlobalEventsTest, AListenerIsBackWithABrokerThatRestarted) {
    MakeRunFolder();
    auto broker = std::make_unique<CChildProcess>("vxgevtd", std::vector<std::string>{});
    ASSERT_EQ(broker->Line(), "ready");
    CChildProcess subscriber("gevt_peer", {"subscribe"});
    ASSERT_EQ(subscriber.Line(), "subscribed");
    broker->Signal(SIGTERM);
    broker.reset();

    CChildProcess restarted("vxgevtd", {"--print-subscriptions"});
    ASSERT_EQ(restarted.Line(), "ready");
    EXPECT_TRUE(restarted.Line().starts_with("subscribed {0B000001-0000-0000-0000-000000000001} "));
    {
        CChildProcess raiser("gevt_peer", {"raise", "9", "sync"});
        EXPECT_EQ(raiser.Line(), "0x00000000");
    }
    EXPECT_EQ(subscriber.Line(), "event 9 0 " + SidOf(0) + " 77");

    subscriber.Finish();
    restarted.Signal(SIGTERM);
    restarted.Finish();
}

}  // namespace
