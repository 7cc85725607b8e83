// The whole system in real processes for end-to-end tests and benchmarks: a
// settings daemon and an installation laid out with short timers, a testbed
// of the run's own, the service host with KXSvc.dll (its single sign-on
// taking expiring tokens from the testbed), the session host with the session
// plug-in, and the account signed in with its vault bound to a sync folder.
// A checker compares the sync folder with the testbed's tree, file by file.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace e2e {

// One item of a tree, by its path below the vault's root ("/a/b.txt").
struct Entry {
    bool folder = false;
    uint64_t size = 0;
    std::string sha256;  // lower-case hex; empty for folders
    bool operator==(const Entry&) const = default;
};
using Tree = std::map<std::string, Entry>;

// Looks again every 20 ms until check holds, so the processes it waits for
// keep the machine; false once the guard passes, which only a failing test
// reaches.
template <class Check>
bool WaitUntil(Check&& check, std::chrono::seconds guard = std::chrono::seconds(60)) {
    const auto giveUp = std::chrono::steady_clock::now() + guard;
    while (!check()) {
        if (std::chrono::steady_clock::now() > giveUp) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The value of a `key=value` line ("" when there is none), as the testbed's
// endpoint file and admin answers give them.
std::string Value(const std::string& lines, const std::string& key);

// The entry of a file with the given content.
Entry FileEntry(const std::string& content);
Entry FolderEntry();
// The differences of two trees, one line per path ("" when equal).
std::string Differences(const Tree& expected, const Tree& actual);
// The paths of the items the actual tree holds otherwise than expected.
std::vector<std::string> DifferingPaths(const Tree& expected, const Tree& actual);
// The checker's count against the expected tree: items missing (lost),
// items with other content or of the other kind (corrupted), and items not
// expected at all.
struct Losses {
    size_t lost = 0;
    size_t corrupted = 0;
    size_t extra = 0;
    size_t Total() const { return lost + corrupted + extra; }
};
Losses CountLosses(const Tree& expected, const Tree& actual);

using Environment = std::vector<std::pair<std::string, std::string>>;

struct RunOptions {
    uint32_t cooldownMs = 300;
    uint32_t cooldownTickMs = 100;
    uint32_t tokenLifetimeS = 3600;
    // The folder the sync folder is made in (<root>/home unless given): a
    // test gives a small file system of its own here.
    std::string syncBase;
    // More environment of the service host (a preloaded library, say).
    Environment serviceEnvironment;
    // False: everything up, nobody signed in and nothing watched yet.
    bool signIn = true;
};

class CSyncRun {
public:
    CSyncRun();
    ~CSyncRun();
    CSyncRun(const CSyncRun&) = delete;
    CSyncRun& operator=(const CSyncRun&) = delete;

    // Everything up, signed in and watched; false with the reason in Error().
    bool Start(const RunOptions& options = {});
    // Signs in again: the account is bound, so its vaults start again, and
    // each start catches up with the server.
    bool SignIn();
    // The session host stops (no change is reported while it is gone) and
    // starts again; false when it does not stop cleanly or start.
    bool StopWatching();
    bool StartWatching();
    // Moves the sync folder to the host folder given, through the service's
    // command as the session's move dialog sends it; false with the answer
    // in Error() when the service refuses it.
    bool MoveSyncFolder(const std::string& to);
    // The hosts stop (SIGTERM) and must exit with 0; false otherwise, with
    // the host that did not in Error().
    bool Stop();
    // Sends a signal to the running service host (SIGSTOP and SIGCONT hold it
    // and let it go on).
    void SignalServiceHost(int signal);
    // The installation's folder (its programs run as the user's tools do),
    // the testbed's state folder and the signed-in account's id.
    std::string InstallFolder() const;
    std::string TestbedState() const;
    const std::string& Account() const { return m_account; }

    // The service host is killed (SIGKILL), as a crash or a power cut
    // would end it; nothing of it runs any more on return.
    void KillService();
    // The service host starts again with the run's environment and these
    // variables in place of the options' serviceEnvironment, and signs in:
    // the bound vault starts and catches up with the disk and the server.
    bool RestartService(const Environment& environment = {});
    // The service host starts again from the same installation with the
    // run's environment and these variables, without signing in.
    bool StartService(const Environment& extra = {});
    // The requests the testbed holds now (the "delay" fault), and a wait
    // until at least count are held; false at the deadline.
    int Held();
    bool WaitHeld(int count, int deadlineMs = 60000);

    const std::string& Error() const { return m_error; }
    // The sync folder (host path) and the vault id.
    const std::string& Folder() const { return m_folder; }
    const std::string& Vault() const { return m_vault; }

    // An admin call of the testbed: the answer's body, or "" with the status
    // in *status when it is not 200.
    std::string Admin(const std::string& method, const std::string& pathAndQuery,
                      const std::string& body = {}, int* status = nullptr);
    // The server's tree of the vault, and the sync folder's (without the
    // client's own cache folder).
    Tree ServerTree();
    Tree DiskTree();
    // Waits until both trees equal the expected one; false (with the
    // differences in Error()) when the deadline passes first.
    bool WaitForTrees(const Tree& expected, int deadlineMs = 60000);
    // Waits until the server's tree and the disk's are the same and the
    // check holds for it; false (with both trees in Error()) at the deadline.
    bool WaitUntilSame(const std::function<bool(const Tree&)>& check, int deadlineMs = 60000);
    // Waits until the check holds for the server's tree and the disk's;
    // false (with both trees in Error()) at the deadline.
    bool WaitUntil(const std::function<bool(const Tree& server, const Tree& disk)>& check,
                   int deadlineMs = 60000);

    // What the processes wrote to their standard error, for failures.
    std::string Logs();
    // The lines of the service's trace that name any of the words, at most
    // the last maxBytes of them: what it did with the items a check found
    // wrong.
    std::string TraceLinesNaming(const std::vector<std::string>& words, size_t maxBytes);

private:
    struct Processes;
    std::unique_ptr<Processes> m_processes;
    std::string m_error;
    std::string m_folder;
    std::string m_vault;
    std::string m_account;
    std::string m_adminHost;
    int m_adminPort = 0;
};

// Writes a file whole (made with its folders), through a temporary name when
// asked, as editors save.
bool WriteFile(const std::string& path, const std::string& content);

}  // namespace e2e
