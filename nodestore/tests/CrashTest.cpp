// A process killed (SIGKILL) in the middle of a batch write or of keying a
// database: on reopen the store holds all or none of the batch, and its key
// still opens every file. The child stops at a point it announces through a
// pipe and waits there to be killed; nothing depends on timing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include "nodestore/Common/NodePaths.h"
#include "nodestore/tests/NodeStoreFixture.h"
#include "nodestore/utils/SecureData.h"
#include "platform/text/Format.h"
#include "platform/text/Utf.h"
#include "sqlstore/CodecVfs.h"

using namespace Nimbol;
using namespace nodestoretest;

namespace {

constexpr int kBatch = 400;

std::u16string BatchPath(int i) {
    return FormatW(u"/SPS/Machine/1/Batch/n%d", i);
}

// Runs setup, then body, in a child whose page writes during body are
// counted: at the stopAt-th page write the child announces itself and waits
// to be killed. Answers whether the child reached that point (it was then
// killed there).
bool RunChildUntilPageWrite(int stopAt, const std::function<void()>& setup,
                            const std::function<void()>& body) {
    int announce[2];
    if (pipe(announce) != 0) {
        return false;
    }
    const pid_t child = fork();
    if (child == 0) {
        close(announce[0]);
        setup();
        static std::atomic<int> writes{0};
        static int fd = announce[1];
        static int limit = stopAt;
        VorPageCodec::SetPageWriteHookForTest([](uint32_t) {
            if (++writes == limit) {
                const char byte = 'k';
                (void)!write(fd, &byte, 1);
                for (;;) {
                    pause();
                }
            }
            return SQLITE_OK;
        });
        body();
        _exit(0);  // finished without reaching the point
    }
    close(announce[1]);
    char byte = 0;
    const bool reached = read(announce[0], &byte, 1) == 1;
    close(announce[0]);
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    return reached;
}

class CrashTest : public nodestoretest::NodeStoreTest {
protected:
    int CountBatch() {
        int present = 0;
        for (int i = 0; i < kBatch; ++i) {
            present += Exists(BatchPath(i)) ? 1 : 0;
        }
        return present;
    }
};

}  // namespace

TEST_F(CrashTest, KilledDuringABatchWriteLeavesAllOrNone) {
    Put(u"/SPS/Machine/1/Before");
    Close();
    // Stop at several page writes of the batch's commit: early, middle, late.
    for (int stopAt : {1, 5, 20}) {
        const bool reached = RunChildUntilPageWrite(
            stopAt, [&] { Open(); },
            [&] {
                std::vector<std::shared_ptr<CNode>> batch;
                for (int i = 0; i < kBatch; ++i) {
                    std::shared_ptr<CNode> node;
                    if (FAILED(m_mgr->GetNode(BatchPath(i), &node))) {
                        _exit(2);
                    }
                    node->SetStringValue(u"payload", std::u16string(200, u'p').c_str());
                    batch.push_back(node);
                }
                m_mgr->PutNodes(&batch, false, false, u"");
            });
        ASSERT_TRUE(reached) << stopAt;
        Open();
        const int present = CountBatch();
        EXPECT_TRUE(present == 0 || present == kBatch) << present << " at " << stopAt;
        EXPECT_TRUE(Exists(u"/SPS/Machine/1/Before"));
        Close();
    }
}

// A database written without a key (an earlier version's file) is keyed on
// its first load. Killed in the middle of that, the file is as it was; the
// next load keys it and every row is there, under the key.
TEST_F(CrashTest, KilledWhileKeyingAPlainDatabaseLosesNothing) {
    Put(u"/SPS/Machine/1/Seed");
    Close();
    const std::string machineFile = (m_folder / "data" / "SPS.db").string();
    std::filesystem::remove(machineFile);
    {
        // The plain file: the store's schema and rows, no key.
        CNodeBankSQL plain;
        ASSERT_EQ(plain.Open(Utf8ToUtf16(machineFile).value(), kOpenReadWriteCreate), S_OK);
        for (size_t i = 0; i < g_schemaCount; ++i) {
            const SchemaObject& object = g_schema[i];
            if (!object.mainOnly) {
                ASSERT_EQ(plain.Execute(FormatW(u"CREATE %s main.%s\n%s", object.kind, object.name,
                                                object.body)),
                          S_OK);
            }
        }
        std::unique_ptr<CNodeBankTransaction> transaction;
        ASSERT_EQ(plain.BeginTransaction(1, &transaction), S_OK);
        ASSERT_EQ(plain.Execute(u"INSERT INTO Nodes (parent_id, name, owning_fc, local_mod, path) "
                                u"VALUES (NULL, 'SPS', 0, 0, '/SPS/')"),
                  S_OK);
        for (int i = 0; i < kBatch; ++i) {
            ASSERT_EQ(plain.Execute(FormatW(u"INSERT INTO Nodes (parent_id, name, owning_fc, "
                                            u"local_mod, path) VALUES (1, 'n%d', 0, 1, "
                                            u"'/SPS/Machine/1/Batch/n%d/')",
                                            i, i)),
                      S_OK);
        }
        ASSERT_EQ(transaction->Commit(), S_OK);
    }
    const bool reached = RunChildUntilPageWrite(
        3, [&] { Open(); }, [&] { Exists(u"/SPS/Machine/1/Seed"); });
    ASSERT_TRUE(reached);
    Open();
    EXPECT_EQ(CountBatch(), kBatch);
    Close();
    // Keyed now: the shell cannot read it, and the store opens it again.
    const std::string command =
        "sqlite3 '" + machineFile + "' 'SELECT 1 FROM Nodes' >/dev/null 2>&1";
    EXPECT_NE(std::system(command.c_str()), 0);
    Open();
    EXPECT_EQ(CountBatch(), kBatch);
}
