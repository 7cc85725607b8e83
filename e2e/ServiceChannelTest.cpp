// The service's command channel driven from other processes of the
// installation, against the testbed, with every part in a real process: a
// vault stopped, started and unbound, the vault-list refresh, share links,
// the sanity job through the runtime's job manager, the diagnostic bundle,
// and the service host killed in the middle of its work and started again.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/RunTest.h"
#include "platform/tests/support/RunCommand.h"
#include "runtime/layout/tests/LayoutHarness.h"

namespace {

namespace fs = std::filesystem;
using e2e::Tree;

constexpr auto kPollInterval = std::chrono::milliseconds(50);
constexpr auto kDeadline = std::chrono::seconds(60);

std::string Hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08X", value);
    return text;
}

// The Windows form of a host path (the drive map's default: C: is the root).
std::string WindowsPath(const std::string& host) {
    std::string path = "C:" + host;
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

std::string Utf16Le(const std::string& ascii) {
    std::string bytes;
    for (const char c : ascii) {
        bytes += c;
        bytes += '\0';
    }
    return bytes;
}

// UTF-16LE bytes of ASCII text back to text ("?" for anything else).
std::string FromUtf16Le(const std::string& bytes) {
    std::string text;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        text += bytes[i + 1] == 0 && (unsigned char)bytes[i] < 0x80 ? bytes[i] : '?';
    }
    return text;
}

// The tab-separated fields of a line of the testbed's admin answers.
std::vector<std::string> Fields(const std::string& line, size_t count) {
    std::vector<std::string> fields(count);
    std::istringstream in(line);
    for (std::string& field : fields) {
        std::getline(in, field, '\t');
    }
    return fields;
}

// The lines a program of the installation prints until it ends.
std::vector<std::string> OutputOf(const std::string& program,
                                  const std::vector<std::string>& args) {
    vxsettest::CChild child;
    if (!child.Start(program, args)) {
        return {"not started"};
    }
    std::vector<std::string> lines;
    for (std::string line = child.ReadLine(); !line.empty(); line = child.ReadLine()) {
        lines.push_back(line);
    }
    child.Wait();
    return lines;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        lines.push_back(line);
    }
    return lines;
}

class ServiceChannel : public e2e::RunTest {
protected:
    void Write(const std::string& path, const std::string& content) {
        ASSERT_TRUE(e2e::WriteFile(Local(path), content)) << path;
        m_expected[path] = e2e::FileEntry(content);
    }
    void ServerWrite(const std::string& path, const std::string& content) {
        int status = 0;
        m_run.Admin("PUT", "/files?vault=" + m_run.Vault() + "&path=" + path, content, &status);
        ASSERT_EQ(status, 200) << path;
        m_expected[path] = e2e::FileEntry(content);
    }

    // One command of the service's channel from a process of the
    // installation: "<result> reply|none" and then a "K=value" line per
    // string value of the reply.
    std::vector<std::string> Send(int row, std::vector<std::string> keys) {
        keys.insert(keys.begin(), std::to_string(row));
        return OutputOf(m_run.InstallFolder() + "/kxsvc_peer", keys);
    }
    std::string SendFirst(int row, const std::vector<std::string>& keys) {
        const std::vector<std::string> lines = Send(row, keys);
        return lines.empty() ? std::string() : lines.front();
    }
    // The ids that name this vault (and its account and user, the peer's own).
    std::vector<std::string> VaultKeys() const {
        return {"0=self", "1=s:" + m_run.Account(), "2=s:" + m_run.Vault()};
    }

    // The vault ids under the account's key in the settings.
    std::set<std::string> VaultsOfAccount() {
        vxlayouttest::CProgram peer;
        if (!peer.Start(m_run.InstallFolder() + "/kxsvc_peer", {"account", m_run.Account()}, {},
                        false)) {
            return {};
        }
        peer.Wait();
        std::set<std::string> vaults;
        for (const std::string& line : Lines(peer.Stderr())) {
            const size_t start = line.find(" vaults");
            if (line.rfind("account read 0x00000000", 0) != 0 || start == std::string::npos) {
                continue;
            }
            std::istringstream ids(line.substr(start + 7));
            for (std::string id; ids >> id;) {
                vaults.insert(id);
            }
        }
        return vaults;
    }

    // The push feed's registrations of a name, as "channel" texts.
    std::set<std::string> PushChannelsOf(const std::string& name) {
        std::set<std::string> channels;
        for (const std::string& line : Lines(m_run.Admin("GET", "/push"))) {
            const std::vector<std::string> fields = Fields(line, 2);
            if (fields[1] == name) {
                channels.insert(fields[0]);
            }
        }
        return channels;
    }

    // Waits until the check holds; false at the deadline.
    static bool WaitFor(const std::function<bool()>& check) {
        const auto deadline = std::chrono::steady_clock::now() + kDeadline;
        while (!check()) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(kPollInterval);
        }
        return true;
    }

    // The start of the request target that the service used for a kind of
    // call, from the testbed's log ("/sync/listings", "/pyrel/files", ...),
    // and the status it was answered with.
    std::pair<std::string, std::string> Logged(const std::string& method,
                                               const std::string& marker) {
        for (const std::string& line : Lines(m_run.Admin("GET", "/log"))) {
            // seq, connection, method, target, status
            const std::vector<std::string> fields = Fields(line, 5);
            const size_t at = fields[3].find(marker);
            if (fields[2] == method && at != std::string::npos) {
                return {fields[3].substr(0, at + marker.size()), fields[4]};
            }
        }
        return {};
    }
    std::string TargetPrefix(const std::string& method, const std::string& marker) {
        return Logged(method, marker).first;
    }
    // Holds the next request of the method below the prefix until released.
    void HoldNext(const std::string& method, const std::string& prefix) {
        int status = 0;
        m_run.Admin("POST", "/faults?kind=delay&method=" + method + "&path=" + prefix, "", &status);
        ASSERT_EQ(status, 200);
    }
    bool WaitUntilHeld() {
        return WaitFor([&] {
            const std::string held = m_run.Admin("GET", "/held");
            return held.rfind("held=", 0) == 0 && std::atoi(held.c_str() + 5) > 0;
        });
    }
    void ReleaseAndClearFaults() {
        m_run.Admin("POST", "/release");
        m_run.Admin("DELETE", "/faults");
    }

    // The sanity job run through the job manager by a process of the
    // installation: its output lines.
    std::vector<std::string> RunSanityJob(const std::string& mode) {
        return OutputOf(m_run.InstallFolder() + "/vxe2e_job_peer", {mode});
    }

};

const std::string kOk = "0x00000000 none";

// The main job's follower prints a line per finished transfer, with the sync
// folder's paths in the host's form, and never the download's answer apart.
TEST_F(ServiceChannel, FollowPrintsALinePerFinishedTransferInHostForm) {
    vxsettest::CChild follow;
    ASSERT_TRUE(follow.Start(m_run.InstallFolder() + "/vxsyncctl", {"follow"}));
    // What was logged before the follower's first read is not news to it, and
    // nothing tells when that read is done: each round changes files of its
    // own until a round's lines come. A round's lines may come late, so any
    // round counts; a round waits briefly, and only the last one long.
    std::vector<std::string> printed;
    std::vector<std::pair<std::string, std::string>> rounds;  // up and down line
    auto roundSeen = [&] {
        for (const auto& [upLine, downLine] : rounds) {
            const bool up = std::any_of(printed.begin(), printed.end(), [&](const std::string& l) {
                return l.rfind(upLine, 0) == 0;
            });
            if (up && std::find(printed.begin(), printed.end(), downLine) != printed.end()) {
                return true;
            }
        }
        return false;
    };
    constexpr int kRounds = 5;
    constexpr int kRoundWaitMs = 2000;
    bool seen = false;
    for (int round = 0; round < kRounds && !seen; ++round) {
        const std::string up = "/up" + std::to_string(round) + ".txt";
        const std::string down = "/down" + std::to_string(round) + ".txt";
        Write(up, "from here");
        ServerWrite(down, "from there");
        ASSERT_TRUE(m_run.WaitForTrees(m_expected)) << m_run.Error();
        rounds.emplace_back("Finished uploading file: " + Local(up) + ", HTTP response: ",
                            "Finished downloading file: " + Local(down));
        const int waitMs = round + 1 < kRounds ? kRoundWaitMs : vxsettest::kDeadlineMs;
        while (!seen) {
            const std::string line = follow.ReadLine(waitMs);
            if (line.empty()) {
                break;
            }
            printed.push_back(line);
            seen = roundSeen();
        }
    }
    std::string all;
    for (const std::string& line : printed) {
        all += line + "\n";
        EXPECT_EQ(line.find("C:\\"), std::string::npos) << line;
        EXPECT_FALSE(line.rfind("Finished downloading", 0) == 0 &&
                     line.find(", HTTP response: ") != std::string::npos)
            << line;
    }
    EXPECT_TRUE(seen) << "printed:\n" << all;
}

// A vault stopped through the channel leaves the push feed and catches up
// when it starts again; the vault-list refresh finds a vault made on the
// server; an unbound vault leaves the server's endpoints, the settings and
// the push feed, and keeps its files.
TEST_F(ServiceChannel, StopStartRefreshAndUnbindAVault) {
    const std::string feedName = "kav-" + m_run.Vault();
    ASSERT_TRUE(WaitFor([&] { return PushChannelsOf(feedName).count("1") == 1; }))
        << "the vault never registered with the push feed";
    Write("/a.txt", "first");
    ASSERT_TRUE(m_run.WaitForTrees(m_expected)) << m_run.Error();

    // Stopped: no more file updates from the push feed.
    EXPECT_EQ(SendFirst(17, VaultKeys()), kOk);
    EXPECT_TRUE(WaitFor([&] { return PushChannelsOf(feedName).count("1") == 0; }));
    ServerWrite("/from-server.txt", "made while stopped");
    Write("/b.txt", "written while stopped");

    // Started again by the refresh: both changes arrive.
    EXPECT_EQ(SendFirst(13, {"0=self", "1=s:" + m_run.Account()}), kOk);
    ASSERT_TRUE(m_run.WaitForTrees(m_expected)) << m_run.Error();
    EXPECT_TRUE(WaitFor([&] { return PushChannelsOf(feedName).count("1") == 1; }));

    // A vault made on the server is found by the refresh.
    const std::string made =
        m_run.Admin("POST", "/vaults?user=" + m_run.Account() + "&name=Second");
    ASSERT_EQ(made.rfind("vault_id=", 0), 0u) << made;
    const std::string second = Lines(made)[0].substr(9);
    EXPECT_EQ(SendFirst(13, {"0=self", "1=s:" + m_run.Account()}), kOk);
    EXPECT_TRUE(WaitFor([&] { return VaultsOfAccount().count(second) == 1; }))
        << "vaults of the account after the refresh: " << VaultsOfAccount().size();

    // Unbound, keeping its data: the vault's settings go, every registration
    // of the vault leaves the push feed, the files stay.
    std::vector<std::string> unbind = VaultKeys();
    unbind.push_back("5=b:0");
    EXPECT_EQ(SendFirst(2, unbind), kOk);
    EXPECT_EQ(Logged("DELETE", "/endpoint/").second, "200") << "the server kept the binding";
    EXPECT_EQ(VaultsOfAccount().count(m_run.Vault()), 0u);
    EXPECT_TRUE(WaitFor([&] { return PushChannelsOf(feedName).empty(); }));
    EXPECT_EQ(e2e::Differences(m_expected, m_run.DiskTree()), "");
    EXPECT_EQ(e2e::Differences(m_expected, m_run.ServerTree()), "");
}

// A share link names the synced item by its server id and kind; with a
// sign-on URL it carries the ticket single sign-on gave for it.
TEST_F(ServiceChannel, ShareLinksOfSyncedItems) {
    Write("/doc.txt", "shared");
    fs::create_directories(Local("/folder"));
    m_expected["/folder"] = e2e::FolderEntry();
    ASSERT_TRUE(m_run.WaitForTrees(m_expected)) << m_run.Error();

    auto linkOf = [&](const std::string& path, bool withSignOn) {
        std::vector<std::string> request = VaultKeys();
        request.push_back("6=s:" + WindowsPath(Local(path)));
        if (withSignOn) {
            request.push_back("5=s:https://127.0.0.1/sso/service");
        }
        const std::vector<std::string> lines = Send(19, request);
        EXPECT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines.empty() ? "" : lines[0], "0x00000000 reply");
        return lines.size() == 2 && lines[1].rfind("7=", 0) == 0 ? lines[1].substr(2) : "";
    };
    const std::regex plain(
        "https?://[^?]+/client_shares/[1-9][0-9]*\\?client=win&private=([01])"
        "&client_service_id=" +
        m_run.Vault());
    std::smatch match;
    const std::string file = linkOf("/doc.txt", false);
    ASSERT_TRUE(std::regex_match(file, match, plain)) << file;
    EXPECT_EQ(match[1], "0");
    const std::string folder = linkOf("/folder", false);
    ASSERT_TRUE(std::regex_match(folder, match, plain)) << folder;
    EXPECT_EQ(match[1], "1");

    // With the sign-on URL: the same link and the ticket, one query value.
    const std::string ticketed = linkOf("/doc.txt", true);
    ASSERT_EQ(ticketed.rfind(file + "&st=", 0), 0u) << ticketed;
    const std::string ticket = ticketed.substr(file.size() + 4);
    EXPECT_FALSE(ticket.empty());
    EXPECT_EQ(ticket.find_first_of("&#? "), std::string::npos) << ticket;
}

// The sanity job runs through the runtime's job manager in a process of its
// own and ends finished; a cancel that comes while the service takes the
// start ends it as not done. Both times the service ends its sanity pass, so
// the vault is watched and synced afterwards.
TEST_F(ServiceChannel, TheSanityJobRunsThroughTheJobManagerAndACancelEndsIt) {
    Write("/before.txt", "before the job");
    ASSERT_TRUE(m_run.WaitForTrees(m_expected)) << m_run.Error();

    EXPECT_EQ(RunSanityJob("sanity"), std::vector<std::string>{"status 4 " + Hex(0)});
    Write("/after-run.txt", "after the job");
    ASSERT_TRUE(m_run.WaitForTrees(m_expected)) << m_run.Error();

    // The service is held while the job sends its start, so the cancel is
    // surely there before the run goes on.
    // The service goes on before anything is checked: a held host would
    // never end.
    m_run.SignalServiceHost(SIGSTOP);
    vxsettest::CChild peer;
    const bool started = peer.Start(m_run.InstallFolder() + "/vxe2e_job_peer", {"sanity-cancel"});
    const std::string cancelled = started ? peer.ReadLine() : std::string();
    m_run.SignalServiceHost(SIGCONT);
    ASSERT_TRUE(started);
    EXPECT_EQ(cancelled, "cancelled " + Hex(0));
    EXPECT_EQ(peer.ReadLine(), "status 3 " + Hex(0x80004005u));
    EXPECT_EQ(peer.Wait(), 0);
    Write("/after-cancel.txt", "after the cancelled job");
    ASSERT_TRUE(m_run.WaitForTrees(m_expected)) << m_run.Error();
}

// The diagnostic bundle asked for through the channel is built in the
// service, packed as a 7-Zip archive and put to the testbed's diagnostic
// endpoint; another reader than the one that wrote it checks the archive and
// its contents.
TEST_F(ServiceChannel, TheDiagnosticBundleReachesTheUploadEndpoint) {
    std::string output;
    if (vxtest::RunCommand("command -v 7z", output) != 0) {
        GTEST_SKIP() << "7z is not installed (p7zip-full, scripts/setup.sh): the uploaded "
                        "archive cannot be checked";
    }
    Write("/notes/todo.txt", "check the bundle");
    m_expected["/notes"] = e2e::FolderEntry();
    ASSERT_TRUE(m_run.WaitForTrees(m_expected)) << m_run.Error();

    // The product's log folder, with a folder of older logs.
    const fs::path logs = fs::path(m_run.InstallFolder()).parent_path() / "data" / "Logs";
    ASSERT_TRUE(e2e::WriteFile((logs / "service.log").string(), "a log line\r\n"));
    ASSERT_TRUE(e2e::WriteFile((logs / "old" / "a.log").string(), "older"));

    const std::string description = "Sync stops at night";
    EXPECT_EQ(SendFirst(20, {"0=self", "5=s:" + description}), kOk);

    const fs::path uploads = fs::path(m_run.TestbedState()) / "logs";
    std::vector<fs::path> archives;
    for (const auto& entry : fs::directory_iterator(uploads)) {
        archives.push_back(entry.path());
    }
    ASSERT_EQ(archives.size(), 1u);
    const std::string name = archives[0].filename().string();
    // The user part is the account's user name, with a placeholder domain.
    EXPECT_TRUE(std::regex_match(
        name, std::regex(m_run.Account() + R"(@example\.invalid\.\d{14}\.Windows\.7z)")))
        << name;
    const std::string archive = archives[0].string();
    ASSERT_EQ(vxtest::RunCommand("7z t '" + archive + "' 2>&1", output), 0) << output;
    ASSERT_EQ(vxtest::RunCommand("7z l -slt -ba '" + archive + "' | grep '^Path = '", output), 0)
        << output;
    std::set<std::string> paths;
    for (const std::string& line : Lines(output)) {
        paths.insert(line.substr(7));
    }
    // The cache's write-ahead log comes along while it holds commits not yet
    // checkpointed into the database file.
    paths.erase("tarvo_cache.db-wal");
    EXPECT_EQ(paths, (std::set<std::string>{"tarvo_cache.db", "Issue.txt", "EventsExport.txt",
                                            "KXSettings.dat", "Listing.txt", "Version.txt",
                                            "service.log", "old", "old/a.log"}));
    auto extracted = [&](const std::string& entry) {
        std::string bytes;
        vxtest::RunCommand("7z e -so '" + archive + "' '" + entry + "' 2>/dev/null", bytes);
        return bytes;
    };
    EXPECT_EQ(extracted("Issue.txt"), Utf16Le(description));
    // The installation's product version, as the layout registers it.
    EXPECT_EQ(extracted("Version.txt"), Utf16Le("1.0.0.0"));
    EXPECT_EQ(extracted("service.log"), "a log line\r\n");
    EXPECT_EQ(extracted("old/a.log"), "older");
    EXPECT_EQ(extracted("tarvo_cache.db").substr(0, 16), std::string("SQLite format 3\0", 16));
    EXPECT_EQ(extracted("KXSettings.dat").substr(0, 16), std::string("SQLite format 3\0", 16));
    // The events of the product, one line each, among them the vault's
    // finished upload.
    const std::string events = FromUtf16Le(extracted("EventsExport.txt"));
    EXPECT_NE(events.find("todo.txt"), std::string::npos) << events;
    EXPECT_TRUE(events.ends_with("\r\n"));
    const std::regex record(R"([0-9/.-]+ [0-9:]+ (Warning|Error|Information) .*)");
    for (const std::string& line : Lines(events)) {
        EXPECT_TRUE(std::regex_match(line, record)) << line;
    }

    // The listing: the vault's sync folder with every folder and file below
    // it, in the order the file system gives them.
    const std::vector<std::string> listing = Lines(FromUtf16Le(extracted("Listing.txt")));
    const std::string root = WindowsPath(m_run.Folder());
    ASSERT_FALSE(listing.empty());
    EXPECT_EQ(listing[0], "Vault Path: " + root);
    std::set<std::string> listedFolders, listedFiles, diskFolders, diskFiles;
    std::set<std::string>* section = nullptr;
    for (const std::string& line : listing) {
        if (line == "Folders:") {
            section = &listedFolders;
        } else if (line == "Files:") {
            section = &listedFiles;
        } else if (section && !line.empty()) {
            section->insert(line);
        }
    }
    for (const auto& entry : fs::recursive_directory_iterator(m_run.Folder())) {
        (entry.is_directory() ? diskFolders : diskFiles).insert(WindowsPath(entry.path().string()));
    }
    EXPECT_EQ(listedFolders, diskFolders);
    EXPECT_EQ(listedFiles, diskFiles);
    EXPECT_TRUE(listedFiles.count(root + "\\notes\\todo.txt"));
}

// The service host killed while local changes wait for their upload, and
// again while a vault's start-up pass waits for the server's listing: each
// time the next start hands over every change of both sides, and the cache
// passes the sanity job's check.
TEST_F(ServiceChannel, AServiceKilledInTheMiddleLosesNothing) {
    Write("/base.txt", "base");
    ASSERT_TRUE(m_run.WaitForTrees(m_expected)) << m_run.Error();
    const std::string uploads = TargetPrefix("PUT", "/files");
    ASSERT_FALSE(uploads.empty()) << m_run.Admin("GET", "/log");

    // Killed with uploads queued: the first upload is held by the server.
    HoldNext("PUT", uploads);
    Write("/queued/one.txt", "one");
    Write("/queued/two.txt", "two");
    m_expected["/queued"] = e2e::FolderEntry();
    ASSERT_TRUE(WaitUntilHeld());
    m_run.KillService();
    ReleaseAndClearFaults();
    Write("/while-down.txt", "written while the service was gone");
    ServerWrite("/server-while-down.txt", "made on the server meanwhile");
    ASSERT_TRUE(m_run.StartService()) << m_run.Error();
    ASSERT_TRUE(m_run.SignIn()) << m_run.Error();
    ASSERT_TRUE(m_run.WaitForTrees(m_expected)) << m_run.Error();

    // Killed while the vault starts: its listing is held by the server.
    const std::string listings = TargetPrefix("GET", "/listings");
    ASSERT_FALSE(listings.empty()) << m_run.Admin("GET", "/log");
    ASSERT_TRUE(m_run.StopWatching());
    Write("/unwatched.txt", "written while nothing watched");
    // Nothing changes on the server now, so the held listing is the start's.
    HoldNext("GET", listings);
    ASSERT_TRUE(m_run.SignIn()) << m_run.Error();
    ASSERT_TRUE(WaitUntilHeld());
    m_run.KillService();
    ReleaseAndClearFaults();
    ServerWrite("/server-while-down-again.txt", "made while the service was gone again");
    ASSERT_TRUE(m_run.StartService()) << m_run.Error();
    ASSERT_TRUE(m_run.StartWatching()) << m_run.Error();
    ASSERT_TRUE(m_run.SignIn()) << m_run.Error();
    ASSERT_TRUE(m_run.WaitForTrees(m_expected)) << m_run.Error();

    EXPECT_EQ(RunSanityJob("sanity"), std::vector<std::string>{"status 4 " + Hex(0)});
}

}  // namespace
