// The drop handler and the copy hook through the harness: which drops and
// moves reach the user-session plug-in, with which command and keys.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "include/TarvoClient.h"
#include "platform/clock/Clock.h"
#include "platform/handles/Handles.h"
#include "platform/identity/Session.h"
#include "platform/tests/support/AdvanceUntil.h"
#include "shell/common/ShellChannel.h"
#include "shell/dragdrop/Shellpane.h"
#include "shell/tests/ShellFixture.h"

using vxLib::CVorPtr;

namespace {

using namespace shelltest;

// Feeds drops and folder moves to the shell's drop handler and copy hook, and checks what they
// send to the user-session plug-in. The fixture makes CTarvoClient take its IPC object from a test
// source and opens a recorder on the channel where the plug-in would listen. Each case uses a new
// handler, then reads and clears the recorder, so reports cannot carry over to the next case. The
// last tests make the plug-in hang or remove it, to show that a caller is neither blocked for good
// nor refused.
HRESULT TestIpc(IVorIpc** out) {
    *out = ipctest::LoadIpc().Detach();
    return *out ? S_OK : E_FAIL;
}

// The channel name depends on the session, so it is built from this process's own session id, with
// 0 used when the lookup finds none.
std::u16string PluginChannel() {
    const DWORD session = vxplat::SessionIdOfProcess(GetCurrentProcessId()).value_or(0);
    return CTarvoClient::ChannelNameFor(session);
}

std::string CommandName(const GUID& command) {
    if (command == kCmdFileDropped) {
        return "dropped";
    }
    if (command == kCmdMovedInsideVault) {
        return "moved inside";
    }
    return command == kCmdMovedIntoVault ? "moved into" : "other";
}

class DragDropTest : public ShellFixture {
protected:
    // The IPC source is set before any handler exists, and the recorder must be listening before a
    // test sends its first command.
    void SetUp() override {
        ShellFixture::SetUp();
        CTarvoClient::SetIpcSource(&TestIpc);
        plugin.emplace(PluginChannel(), std::vector<GUID>{kCmdFileDropped, kCmdMovedInsideVault,
                                                          kCmdMovedIntoVault});
        ASSERT_TRUE(plugin->Started());
    }
    // Undoes SetUp in reverse. Resetting the recorder is harmless when a test has already done so.
    void TearDown() override {
        plugin.reset();
        CTarvoClient::SetIpcSource(nullptr);
        ShellFixture::TearDown();
    }
    // What the plug-in got since the last call, one line per command:
    // "<command> 2=<vault> 5=<old> 6=<new>" with paths below the test folder.
    std::vector<std::string> Reports() {
        std::vector<std::string> lines;
        const std::string base = Narrow(Win(""));
        for (const ReceivedCommand& received : plugin->Received()) {
            std::string line = CommandName(received.command);
            for (std::string key : received.keys) {
                // Cuts the test folder and the separator after it, hence the extra 1, so that
                // "5=<base>\Sync\A" becomes "5=Sync\A". It repeats until the key no longer
                // contains the folder.
                for (size_t at = key.find(base); at != std::string::npos; at = key.find(base)) {
                    key.erase(at, base.size() + 1);
                }
                line += " " + key;
            }
            lines.push_back(line);
        }
        plugin->Clear();
        return lines;
    }
    CVorPtr<ShellpaneImpl> NewHandler() {
        CVorPtr<ShellpaneImpl> handler;
        void* object = nullptr;
        EXPECT_EQ(ShellpaneImpl::Create(IID_IShellExtInit, &object), S_OK);
        // The void pointer holds an IShellExtInit, so it must be cast to that type before going
        // down to the class. A direct cast would give a wrong address if that base does not sit at
        // the start of the object.
        handler.Attach(static_cast<ShellpaneImpl*>(static_cast<IShellExtInit*>(object)));
        return handler;
    }

    // Optional so that SetUp can open it late and a test can close it early.
    std::optional<CChannelRecorder> plugin;
};

TEST_F(DragDropTest, DropsWithinOneVault) {
    MakeFile("Sync/A/one.txt");
    MakeFile("Sync/A/two.txt");
    MakeFile("Sync/A/Sub/x.txt");
    MakeFile("Other/three.txt");
    MakeFile("Outside/four.txt");
    using Lines = std::vector<std::string>;
    // A drop is reported file by file, and only when source and target share a vault. The dropped
    // folder Sub gives no line, and the new path keeps the target's spelling, as in SYNC\B.
    struct Case {
        const char* name;
        std::string target;
        std::vector<std::string> dropped;
        Lines reports;
    } cases[] = {
        {"files to another folder of the vault",
         "Sync/B",
         {"Sync/A/one.txt", "Sync/A/two.txt", "Sync/A/Sub"},
         {"dropped 2=V1 5=Sync\\A\\one.txt 6=Sync\\B\\one.txt",
          "dropped 2=V1 5=Sync\\A\\two.txt 6=Sync\\B\\two.txt"}},
        {"a target typed in another case",
         "SYNC/B",
         {"Sync/A/one.txt"},
         {"dropped 2=V1 5=Sync\\A\\one.txt 6=SYNC\\B\\one.txt"}},
        {"onto the folder it is in", "Sync/A", {"Sync/A/one.txt"}, {}},
        {"into another vault", "Other", {"Sync/A/one.txt"}, {}},
        {"from outside every vault", "Sync/B", {"Outside/four.txt"}, {}},
        {"out of the vault", "Outside", {"Sync/A/one.txt"}, {}},
    };
    std::filesystem::create_directories(root / "Sync/B");
    for (const Case& c : cases) {
        auto handler = NewHandler();
        std::vector<std::u16string> names;
        for (const std::string& name : c.dropped) {
            names.push_back(Win(name));
        }
        CDropFiles files(names);
        // Kept in a named string so that the pointer given to the item list stays valid through
        // Initialize.
        const std::u16string target = Win(c.target);
        const ShellItemIdList folder{target.c_str()};
        EXPECT_EQ(handler->Initialize(&folder, &files, nullptr), S_OK) << c.name;
        EXPECT_EQ(Reports(), c.reports) << c.name;
    }

    auto handler = NewHandler();
    CDropFiles none({}, false);
    const std::u16string target = Win("Sync/B");
    const ShellItemIdList folder{target.c_str()};
    EXPECT_EQ(handler->Initialize(&folder, &none, nullptr), E_INVALIDARG);
    const ShellItemIdList noPath{u""};
    // The data object is the one just refused with E_INVALIDARG, so E_FAIL here shows that the
    // target's path is checked first.
    EXPECT_EQ(handler->Initialize(&noPath, &none, nullptr), E_FAIL);
}

TEST_F(DragDropTest, FolderMoves) {
    using Lines = std::vector<std::string>;
    // The vault reported is the destination's: a move from Other to Sync names V1. Only FO_MOVE is
    // reported, and every operation is answered with IDYES, so the hook watches without stopping
    // anything.
    struct Case {
        const char* name;
        UINT operation;
        std::string source;
        std::string destination;
        Lines reports;
    } cases[] = {
        {"inside one vault",
         FO_MOVE,
         "Sync/A",
         "Sync/B/A",
         {"moved inside 2=V1 5=Sync\\A 6=Sync\\B\\A"}},
        {"into a vault from outside",
         FO_MOVE,
         "Outside/A",
         "Sync/A",
         {"moved into 2=V1 5=Outside\\A 6=Sync\\A"}},
        {"from one vault into another",
         FO_MOVE,
         "Other/A",
         "Sync/A",
         {"moved into 2=V1 5=Other\\A 6=Sync\\A"}},
        {"out of every vault", FO_MOVE, "Sync/A", "Outside/A", {}},
        {"a copy", FO_COPY, "Outside/A", "Sync/A", {}},
        {"a rename", FO_RENAME, "Sync/A", "Sync/B", {}},
        {"a delete", FO_DELETE, "Sync/A", "", {}},
    };
    for (const Case& c : cases) {
        auto handler = NewHandler();
        EXPECT_EQ(handler->CopyCallback(nullptr, c.operation, 0, Win(c.source).c_str(), 0,
                                        Win(c.destination).c_str(), 0),
                  IDYES)
            << c.name;
        EXPECT_EQ(Reports(), c.reports) << c.name;
    }
}

// A plug-in that hangs costs a report its bound, no more: the channel object
// the modules send through is bounded.
TEST_F(DragDropTest, HungPluginCostsTheCallBound) {
    CVorPtr<IVorIpc> bounded;
    ASSERT_EQ(CreateBoundedIpc(&bounded), S_OK);
    CVorPtr<IVorIpcChannel> channel;
    ASSERT_EQ(bounded->Connect(PluginChannel().c_str(), &channel), S_OK);
    plugin->Hold(true);
    // The call's bound is counted on this clock, so the test steps time forward itself and need
    // not wait in real time.
    vxplat::CTestClock clock;
    const uint64_t start = clock.NowMs();
    std::atomic<bool> done{false};
    HRESULT result = S_OK;
    // Send blocks until it is answered or times out, so it runs on its own thread while this one
    // moves the clock.
    std::thread caller([&] {
        CVorPtr<IVorBase> reply;
        result = channel->Send(kCmdMovedIntoVault, nullptr, &reply);
        done = true;
    });
    EXPECT_TRUE(faults::AdvanceUntil(
        clock, [&] { return done.load(); }, 100));
    // Joining first makes it sound to read result, which is not atomic.
    caller.join();
    plugin->Hold(false);
    EXPECT_EQ(result, VORIPC_E_TIMEOUT);
    EXPECT_GE(clock.NowMs() - start, kShellCallTimeoutMs);
}

// A plug-in that is not there never holds up the move.
TEST_F(DragDropTest, NoPluginStillAnswersYes) {
    plugin.reset();
    auto handler = NewHandler();
    // A move inside one vault is normally reported, so this call does try to reach the plug-in.
    EXPECT_EQ(handler->CopyCallback(nullptr, FO_MOVE, 0, Win("Sync/A").c_str(), 0,
                                    Win("Sync/B").c_str(), 0),
              IDYES);
}

}  // namespace
