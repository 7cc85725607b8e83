// Global events across processes: a broker, a subscriber and raisers, one of
// them the test user vxtest1 (CI runs as root). The subscriber sees each event
// with the raiser's uid and SID as the broker stamped them.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/identity/Identity.h"
#include "platform/settings_client/SettingsClient.h"
#include "platform/text/Utf.h"

namespace {

// A program of the build with a pipe to its input and from its output.
class CProcess {
public:
    CProcess(const std::string& program, std::vector<std::string> args, uid_t uid = 0,
             gid_t gid = 0) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
            return;
        }
        m_pid = fork();
        if (m_pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            if (uid != 0 && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) {
                std::printf("setuid-failed\n");
                _exit(1);
            }
            std::string path = std::string(VX_BIN_DIR "/") + program;
            std::vector<char*> argv{path.data()};
            for (auto& arg : args) {
                argv.push_back(arg.data());
            }
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        m_input = in[1];
        m_output = fdopen(out[0], "r");
    }
    ~CProcess() {
        Finish();
        if (m_output) {
            fclose(m_output);
        }
    }
    std::string Line() {
        char buffer[256];
        if (!m_output || !fgets(buffer, sizeof(buffer), m_output)) {
            return "";
        }
        std::string line(buffer);
        while (!line.empty() && line.back() == '\n') {
            line.pop_back();
        }
        return line;
    }
    void Signal(int number) { kill(m_pid, number); }
    void Finish() {
        if (m_input >= 0) {
            close(m_input);
            m_input = -1;
        }
        if (m_pid > 0) {
            waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }

private:
    pid_t m_pid = -1;
    int m_input = -1;
    FILE* m_output = nullptr;
};

std::string SidOf(uid_t uid) {
    return Utf16ToUtf8(vxplat::SidStringForUid(uid)).value_or("?");
}

TEST(GlobalEventsTest, EventReachesAnotherProcessWithTheRaisersStamp) {
    ASSERT_EQ(geteuid(), 0u) << "the stamp is checked with the test user vxtest1";
    const passwd* account = getpwnam("vxtest1");
    ASSERT_NE(account, nullptr) << "the set-up must create vxtest1";
    const uid_t uid = account->pw_uid;
    const gid_t gid = account->pw_gid;
    // The test user's processes reach the broker in root's channel folder.
    const std::string run = vxsettings::SettingsRunFolder();
    for (size_t slash = run.find('/', 1); slash != std::string::npos;
         slash = run.find('/', slash + 1)) {
        mkdir(run.substr(0, slash).c_str(), 0755);
    }
    mkdir(run.c_str(), 0755);

    CProcess broker("vxgevtd", {});
    ASSERT_EQ(broker.Line(), "ready");
    CProcess subscriber("gevt_peer", {"subscribe"});
    ASSERT_EQ(subscriber.Line(), "subscribed");

    {
        CProcess raiser("gevt_peer", {"raise", "7", "sync"}, uid, gid);
        EXPECT_EQ(raiser.Line(), "0x00000000");
    }
    EXPECT_EQ(subscriber.Line(), "event 7 " + std::to_string(uid) + " " + SidOf(uid) + " 77");
    {
        CProcess raiser("gevt_peer", {"raise", "8", "async"});
        EXPECT_EQ(raiser.Line(), "0x00000000");
    }
    EXPECT_EQ(subscriber.Line(), "event 8 0 " + SidOf(0) + " 77");

    subscriber.Finish();
    broker.Signal(SIGTERM);
    broker.Finish();
}

}  // namespace
