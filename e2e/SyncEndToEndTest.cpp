// The service end to end in real processes: the settings daemon, the
// testbed, the service host with KXSvc.dll and the session host with the
// folder watchers. Each test changes one side and waits until the disk and
// the server both hold exactly the expected tree.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <set>
#include <sstream>
#include <algorithm>
#include <string>
#include <vector>

#include "e2e/RunTest.h"

namespace {

namespace fs = std::filesystem;
using e2e::Tree;

using SyncEndToEnd = e2e::RunTest;

struct Step {
    const char* what;
    std::function<void()> act;
};

// Every kind of local change reaches the server, and the disk keeps what the
// user made.
TEST_F(SyncEndToEnd, LocalChangesReachTheServer) {
    auto write = [&](const std::string& path, const std::string& content) {
        ASSERT_TRUE(e2e::WriteFile(Local(path), content)) << path;
        ExpectFile(path, content);
    };
    auto rename = [&](const std::string& from, const std::string& to) {
        fs::rename(Local(from), Local(to));
        ExpectMoved(from, to);
    };
    auto remove = [&](const std::string& path) {
        fs::remove_all(Local(path));
        ExpectGone(path);
    };
    const std::vector<Step> steps = {
        {"create files and folders",
         [&] {
             write("/a.txt", "first");
             write("/docs/b.txt", "bee");
             write("/deep/x/y/c.txt", std::string(100000, 'c'));
             fs::create_directories(Local("/empty"));
             ExpectFolder("/empty");
         }},
        {"edit a file", [&] { write("/a.txt", "second, longer than the first"); }},
        {"edit a large file a little",
         [&] {
             std::string content(100000, 'c');
             content[5000] = 'X';
             write("/deep/x/y/c.txt", content);
         }},
        {"rename a file", [&] { rename("/a.txt", "/a2.txt"); }},
        {"move a file", [&] { rename("/docs/b.txt", "/deep/b.txt"); }},
        {"rename a folder", [&] { rename("/docs", "/papers"); }},
        {"move a folder", [&] { rename("/papers", "/deep/papers"); }},
        {"delete a file", [&] { remove("/deep/b.txt"); }},
        {"delete a folder tree", [&] { remove("/deep/x"); }},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.act();
        ASSERT_TRUE(m_run.WaitForTrees(m_expected)) << step.what << "\n" << m_run.Error();
    }
}

// What the client sent the server after a mark, from the testbed's request
// log: one entry per request, "METHOD target", with its Content-Type.
struct Sent {
    std::string method;
    std::string target;
    std::string contentType;
};

class LocalRoad : public SyncEndToEnd {
protected:
    size_t Mark() { return Requests().size(); }
    std::vector<Sent> Requests(size_t since = 0) {
        std::vector<Sent> sent;
        std::istringstream in(m_run.Admin("GET", "/log"));
        for (std::string line; std::getline(in, line);) {
            if (line.empty()) {
                continue;
            }
            if (line[0] == '\t') {
                const std::string header = "\t>Content-Type: ";
                if (!sent.empty() && line.rfind(header, 0) == 0) {
                    sent.back().contentType = line.substr(header.size());
                }
                continue;
            }
            std::istringstream fields(line);
            std::string seq, connection;
            Sent one;
            std::getline(fields, seq, '\t');
            std::getline(fields, connection, '\t');
            std::getline(fields, one.method, '\t');
            std::getline(fields, one.target, '\t');
            if (one.target.rfind("/admin", 0) != 0) {
                sent.push_back(one);
            }
        }
        sent.erase(sent.begin(), sent.begin() + std::min(since, sent.size()));
        return sent;
    }
    // Requests that change the server: uploads (whole or delta), renames
    // and moves, deletions, new folders.
    static std::vector<Sent> Changes(const std::vector<Sent>& sent) {
        std::vector<Sent> changes;
        for (const Sent& one : sent) {
            if (one.method != "GET" && one.target.find("/listings") == std::string::npos) {
                changes.push_back(one);
            }
        }
        return changes;
    }
    static std::string Describe(const std::vector<Sent>& sent) {
        std::string text;
        for (const Sent& one : sent) {
            text += one.method + " " + one.target + " " + one.contentType + "\n";
        }
        return text;
    }
};

// An office-suite save: the document renamed away, the new content written to
// a temporary file and renamed over the document, the old copy deleted. The
// server gets one upload of the document and no rename or deletion.
TEST_F(LocalRoad, AnOfficeSaveGivesOneUpload) {
    ASSERT_TRUE(e2e::WriteFile(Local("/report.docx"), "the first version"));
    ExpectFile("/report.docx", "the first version");
    ASSERT_TRUE(m_run.WaitForTrees(m_expected)) << m_run.Error();
    const size_t mark = Mark();

    fs::rename(Local("/report.docx"), Local("/~WRL0001.tmp"));
    ASSERT_TRUE(e2e::WriteFile(Local("/1A2B3C4D"), "the second version, saved"));
    fs::rename(Local("/1A2B3C4D"), Local("/report.docx"));
    fs::remove(Local("/~WRL0001.tmp"));
    ExpectFile("/report.docx", "the second version, saved");
    ASSERT_TRUE(m_run.WaitForTrees(m_expected)) << m_run.Error();

    const std::vector<Sent> changes = Changes(Requests(mark));
    ASSERT_EQ(changes.size(), 1u) << Describe(changes);
    EXPECT_EQ(changes[0].method, "PUT") << Describe(changes);
    EXPECT_EQ(changes[0].target.find("/items"), std::string::npos) << Describe(changes);
}

// A small edit of a large file goes up as a delta, not whole.
TEST_F(LocalRoad, ALargeFileEditedALittleGoesUpAsADelta) {
    std::string content(8 << 20, '\0');
    uint32_t state = 12345;
    for (char& c : content) {
        state = state * 1103515245u + 12345u;
        c = char(state >> 24);
    }
    ASSERT_TRUE(e2e::WriteFile(Local("/large.bin"), content));
    ExpectFile("/large.bin", content);
    ASSERT_TRUE(m_run.WaitForTrees(m_expected, 120000)) << m_run.Error();
    const size_t mark = Mark();

    content.replace(4 << 20, 11, "a small one");
    ASSERT_TRUE(e2e::WriteFile(Local("/large.bin"), content));
    ExpectFile("/large.bin", content);
    ASSERT_TRUE(m_run.WaitForTrees(m_expected, 120000)) << m_run.Error();

    const std::vector<Sent> changes = Changes(Requests(mark));
    ASSERT_EQ(changes.size(), 1u) << Describe(changes);
    EXPECT_EQ(changes[0].method, "PUT") << Describe(changes);
    EXPECT_EQ(changes[0].target.rfind("/sync/sync/", 0), 0u) << Describe(changes);
    EXPECT_NE(changes[0].contentType.find("delta"), std::string::npos) << Describe(changes);
}

// The paths where both sides change one file before either change reaches
// the other: nothing either side wrote is lost, and both sides end the same.
// The client hears of the server's change only once its own change has gone
// through: the delta listing is held until every version is on both sides.
struct BothSidesCase {
    const char* name;
    std::string file;
    std::string serverCall;  // method, a space, the call
    std::function<void(const std::string&)> local;
    std::vector<std::string> survivors;  // the contents both sides must hold
};

class BothSides : public SyncEndToEnd {
protected:
    // holdListing false: the two changes race, and the server's is found by
    // the push feed or at the next start of the vault, whichever comes first.
    void Run(const std::vector<BothSidesCase>& cases, bool holdListing = true) {
        for (const BothSidesCase& c : cases) {
            ASSERT_TRUE(e2e::WriteFile(Local(c.file), "base of " + c.file));
        }
        ASSERT_TRUE(
            m_run.WaitUntilSame([&](const Tree& tree) { return tree.size() == cases.size(); }))
            << m_run.Error();
        int status = 0;
        if (holdListing) {
            m_run.Admin("POST", "/faults?kind=delay&path=/pyrel/listings/delta&count=1000", "",
                        &status);
            ASSERT_EQ(status, 200);
        }
        std::set<std::string> wanted;
        for (const BothSidesCase& c : cases) {
            SCOPED_TRACE(c.name);
            const size_t space = c.serverCall.find(' ');
            m_run.Admin(c.serverCall.substr(0, space), c.serverCall.substr(space + 1),
                        c.file.substr(1, 2) + " server edit", &status);
            ASSERT_EQ(status, 200);
            c.local(Local(c.file));
            for (const std::string& survivor : c.survivors) {
                wanted.insert(e2e::FileEntry(survivor).sha256);
            }
        }
        auto holdsAll = [&](const Tree& tree) {
            size_t found = 0;
            for (const auto& [path, entry] : tree) {
                found += wanted.count(entry.sha256);
            }
            return found >= wanted.size();
        };
        if (holdListing) {
            EXPECT_TRUE(m_run.WaitUntil([&](const Tree& server, const Tree& disk) {
                return holdsAll(server) && holdsAll(disk);
            })) << m_run.Error();
            m_run.Admin("DELETE", "/faults", "", &status);
            m_run.Admin("POST", "/release", "", &status);
        }
        ASSERT_TRUE(m_run.SignIn()) << m_run.Error();
        EXPECT_TRUE(m_run.WaitUntilSame(holdsAll)) << m_run.Error();
    }
    std::string Vault() { return "?vault=" + m_run.Vault(); }
};

TEST_F(BothSides, EditHereAndDeleteThereLoseNoEdit) {
    Run({{"edit here, delete there", "/ed.txt", "DELETE /items" + Vault() + "&path=/ed.txt",
          [](const std::string& path) { e2e::WriteFile(path, "ed local edit"); },
          {"ed local edit"}}},
        false);
}

TEST_F(BothSides, EditHereAndEditOrDeleteThereLoseNoEdit) {
    Run({
        {"edit here, edit there", "/ee.txt", "PUT /files" + Vault() + "&path=/ee.txt",
         [](const std::string& path) { e2e::WriteFile(path, "ee local edit"); },
         {"ee local edit", "ee server edit"}},
        {"edit here, delete there", "/ed.txt", "DELETE /items" + Vault() + "&path=/ed.txt",
         [](const std::string& path) { e2e::WriteFile(path, "ed local edit"); },
         {"ed local edit"}},
        {"edit here, rename there", "/er.txt",
         "PUT /items" + Vault() + "&path=/er.txt&name=er2.txt",
         [](const std::string& path) { e2e::WriteFile(path, "er local edit"); },
         {"er local edit", "base of /er.txt"}},
    });
}

TEST_F(BothSides, DeleteOrRenameHereAndEditThereLoseNoEdit) {
    Run({
        {"delete here, edit there", "/de.txt", "PUT /files" + Vault() + "&path=/de.txt",
         [](const std::string& path) { fs::remove(path); }, {"de server edit"}},
        {"rename here, edit there", "/re.txt", "PUT /files" + Vault() + "&path=/re.txt",
         [](const std::string& path) { fs::rename(path, path + ".renamed"); },
         {"re server edit"}},
    });
}

// The server has deleted the file before the rename here reaches it: the
// file goes up as new under its new name, and nothing is lost.
TEST_F(BothSides, RenameHereAndDeleteThereKeepTheFile) {
    Run({{"rename here, delete there", "/rd.txt", "DELETE /items" + Vault() + "&path=/rd.txt",
          [](const std::string& path) { fs::rename(path, path + ".renamed"); },
          {"base of /rd.txt"}}});
}

// Every token the server handed out expires: the service renews through the
// single sign-on stand-in, which takes a fresh token from the token endpoint,
// and the change still reaches the server.
TEST_F(SyncEndToEnd, ExpiredTokensAreRenewedAndTheChangeStillArrives) {
    ASSERT_TRUE(e2e::WriteFile(Local("/before.txt"), "before"));
    ExpectFile("/before.txt", "before");
    ASSERT_TRUE(m_run.WaitForTrees(m_expected)) << m_run.Error();

    int status = 0;
    m_run.Admin("POST", "/clock?advance=7200", "", &status);
    ASSERT_EQ(status, 200);
    ASSERT_TRUE(e2e::WriteFile(Local("/after.txt"), "after"));
    ExpectFile("/after.txt", "after");
    EXPECT_TRUE(m_run.WaitForTrees(m_expected)) << m_run.Error();
}

// What changed in the sync folder while nothing watched it reaches the server
// when the vault starts again: files, and folders with files in them.
TEST_F(SyncEndToEnd, ChangesMadeWhileNotWatchedReachTheServerAtTheNextStart) {
    ASSERT_TRUE(m_run.StopWatching());
    for (const auto& [path, content] : std::vector<std::pair<std::string, std::string>>{
             {"/loose.txt", "loose"}, {"/made/inside.txt", "inside"}, {"/made/sub/deeper.txt", "d"}}) {
        ASSERT_TRUE(e2e::WriteFile(Local(path), content));
        ExpectFile(path, content);
    }
    ASSERT_TRUE(m_run.SignIn()) << m_run.Error();
    ASSERT_TRUE(m_run.StartWatching()) << m_run.Error();
    EXPECT_TRUE(m_run.WaitForTrees(m_expected)) << m_run.Error();
}

// Changes another device makes on the server, one step at a time.
class ServerRoad : public SyncEndToEnd {
protected:
    void Admin(const std::string& method, const std::string& call, const std::string& body = {}) {
        int status = 0;
        m_run.Admin(method, call, body, &status);
        ASSERT_EQ(status, 200) << method << " " << call;
    }
    std::vector<Step> Steps() {
        const std::string vault = "?vault=" + m_run.Vault();
        return {
            {"create files and folders",
             [=, this] {
                 Admin("PUT", "/files" + vault + "&path=/s.txt", "from the server");
                 ExpectFile("/s.txt", "from the server");
                 Admin("PUT", "/files" + vault + "&path=/f/g/t.txt", "nested");
                 ExpectFile("/f/g/t.txt", "nested");
                 Admin("POST", "/folders" + vault + "&path=/hollow");
                 ExpectFolder("/hollow");
             }},
            {"edit a file",
             [=, this] {
                 Admin("PUT", "/files" + vault + "&path=/s.txt", "changed on the server");
                 ExpectFile("/s.txt", "changed on the server");
             }},
            {"rename a file",
             [=, this] {
                 Admin("PUT", "/items" + vault + "&path=/s.txt&name=s2.txt");
                 ExpectMoved("/s.txt", "/s2.txt");
             }},
            {"move a folder",
             [=, this] {
                 Admin("PUT", "/items" + vault + "&path=/f/g&to=/hollow");
                 ExpectMoved("/f/g", "/hollow/g");
             }},
            {"delete a folder tree",
             [=, this] {
                 Admin("DELETE", "/items" + vault + "&path=/hollow");
                 ExpectGone("/hollow");
             }},
        };
    }
};

// Each start of the vault catches up with what changed on the server.
TEST_F(ServerRoad, ServerChangesReachTheDiskWhenTheVaultStarts) {
    for (const Step& step : Steps()) {
        SCOPED_TRACE(step.what);
        step.act();
        ASSERT_TRUE(m_run.SignIn()) << m_run.Error();
        ASSERT_TRUE(m_run.WaitForTrees(m_expected)) << step.what << "\n" << m_run.Error();
    }
}

// The same through the push feed, with no start of the vault.
TEST_F(ServerRoad, ServerChangesReachTheDiskThroughThePushFeed) {
    for (const Step& step : Steps()) {
        SCOPED_TRACE(step.what);
        step.act();
        ASSERT_TRUE(m_run.WaitForTrees(m_expected)) << step.what << "\n" << m_run.Error();
    }
}

// One file changed on both sides before either change reached the other:
// both versions survive on both sides, one of them under another name.
TEST_F(SyncEndToEnd, BothSidesChangeOneFileAndBothVersionsSurvive) {
    ASSERT_TRUE(e2e::WriteFile(Local("/both.txt"), "base"));
    ExpectFile("/both.txt", "base");
    ASSERT_TRUE(m_run.WaitForTrees(m_expected)) << m_run.Error();

    int status = 0;
    m_run.Admin("PUT", "/files?vault=" + m_run.Vault() + "&path=/both.txt", "server edit",
                &status);
    ASSERT_EQ(status, 200);
    ASSERT_TRUE(e2e::WriteFile(Local("/both.txt"), "local edit"));

    const std::set<std::string> wanted = {e2e::FileEntry("server edit").sha256,
                                          e2e::FileEntry("local edit").sha256};
    ASSERT_TRUE(m_run.WaitUntilSame([&](const Tree& tree) {
        std::set<std::string> seen;
        for (const auto& [path, entry] : tree) {
            if (wanted.count(entry.sha256) != 0) {
                seen.insert(entry.sha256);
            }
        }
        return seen == wanted && tree.size() == 2;
    })) << m_run.Error();
}

// A file put on the server while the service catches up with the server
// after moving the sync folder is heard of through the push feed at once
// (its listing is asked while the catch-up's own is still held), and comes
// down into the folder at its new place.
TEST_F(ServerRoad, AServerChangeDuringTheSyncFolderMoveIsHeardThroughThePushFeed) {
    const std::string vault = "?vault=" + m_run.Vault();
    Admin("PUT", "/files" + vault + "&path=/before.txt", "before the move");
    ExpectFile("/before.txt", "before the move");
    ASSERT_TRUE(m_run.WaitForTrees(m_expected)) << m_run.Error();

    ASSERT_TRUE(m_run.StopWatching()) << m_run.Error();
    Admin("POST", "/faults?kind=delay&path=/pyrel/listings/delta&count=1000");
    const std::string moved = fs::path(m_run.Folder()).parent_path().string() + "/moved";
    std::future<bool> move =
        std::async(std::launch::async, [&] { return m_run.MoveSyncFolder(moved); });
    ASSERT_TRUE(m_run.WaitHeld(1)) << "the move's catch-up asked for no listing";
    Admin("PUT", "/files" + vault + "&path=/during.txt", "during the move");
    EXPECT_TRUE(m_run.WaitHeld(2)) << "the change made during the move was not heard";
    Admin("DELETE", "/faults");
    Admin("POST", "/release");
    ASSERT_TRUE(move.get()) << m_run.Error();
    ExpectFile("/during.txt", "during the move");
    EXPECT_TRUE(m_run.WaitForTrees(m_expected)) << m_run.Error();
}

// A file made and renamed here is edited on the server, and then a folder
// above it moves there; one listing brings both changes, the edit under the
// file's old place. The disk takes the edit at the folder's new place, also
// when the folder's move here is done before the edit is queued.
TEST_F(ServerRoad, AnEditThereBeforeAFolderAboveMovesReachesTheFileAtItsNewPlace) {
    const std::string vault = "?vault=" + m_run.Vault();
    Admin("POST", "/folders" + vault + "&path=/x/a");
    ExpectFolder("/x");
    ExpectFolder("/x/a");
    ASSERT_TRUE(m_run.WaitForTrees(m_expected)) << m_run.Error();
    fs::create_directories(Local("/x/a/b"));
    ASSERT_TRUE(e2e::WriteFile(Local("/x/a/b/f.txt"), "made here"));
    ExpectFile("/x/a/b/f.txt", "made here");
    ASSERT_TRUE(m_run.WaitForTrees(m_expected)) << m_run.Error();
    fs::rename(Local("/x/a/b/f.txt"), Local("/x/a/b/g.txt"));
    ExpectMoved("/x/a/b/f.txt", "/x/a/b/g.txt");
    ASSERT_TRUE(m_run.WaitForTrees(m_expected)) << m_run.Error();

    Admin("POST", "/faults?kind=delay&path=/pyrel/listings/delta&count=1000");
    Admin("PUT", "/files" + vault + "&path=/x/a/b/g.txt", "edited on the server");
    ExpectFile("/x/a/b/g.txt", "edited on the server");
    Admin("PUT", "/items" + vault + "&path=/x/a&to=/");
    ExpectMoved("/x/a", "/a");
    ASSERT_TRUE(m_run.WaitHeld(1)) << m_run.Error();
    Admin("DELETE", "/faults");
    Admin("POST", "/release");
    EXPECT_TRUE(m_run.WaitForTrees(m_expected)) << m_run.Error();
}

// A folder made, a folder made in it and the first renamed, back to back,
// faster than the watcher hears of them: the server ends with what the disk
// holds, and the disk keeps it.
TEST_F(LocalRoad, FolderChangesMadeBackToBackAllArrive) {
    fs::create_directory(Local("/made"));
    fs::create_directory(Local("/made/inner"));
    fs::rename(Local("/made"), Local("/renamed"));
    ExpectFolder("/renamed");
    ExpectFolder("/renamed/inner");
    ASSERT_TRUE(m_run.WaitForTrees(m_expected)) << m_run.Error();
}

// A folder moved into another folder and renamed there right after: both
// sides end with the rename, whether it meets the move queued or running,
// and beside a pass that still sees the folder at its old place.
TEST_F(LocalRoad, AFolderMovedAndRenamedBackToBackEndsRenamed) {
    fs::create_directories(Local("/base/into"));
    fs::create_directories(Local("/moving/inner"));
    ExpectFolder("/base");
    ExpectFolder("/base/into");
    ExpectFolder("/moving");
    ExpectFolder("/moving/inner");
    ASSERT_TRUE(m_run.WaitForTrees(m_expected)) << m_run.Error();

    fs::rename(Local("/moving"), Local("/base/into/moving"));
    fs::rename(Local("/base/into/moving"), Local("/base/into/final"));
    ExpectMoved("/moving", "/base/into/final");
    ASSERT_TRUE(m_run.WaitForTrees(m_expected)) << m_run.Error();
}

// Items moved into another folder under a new name, at once or as a move
// and a rename back to back: both sides end with the new names.
TEST_F(LocalRoad, ItemsMovedAndRenamedEndRenamed) {
    fs::create_directories(Local("/into"));
    fs::create_directories(Local("/folder"));
    ASSERT_TRUE(e2e::WriteFile(Local("/a.txt"), "moved at once"));
    ASSERT_TRUE(e2e::WriteFile(Local("/c.txt"), "moved, then renamed"));
    ExpectFolder("/into");
    ExpectFolder("/folder");
    ExpectFile("/a.txt", "moved at once");
    ExpectFile("/c.txt", "moved, then renamed");
    ASSERT_TRUE(m_run.WaitForTrees(m_expected)) << m_run.Error();

    fs::rename(Local("/a.txt"), Local("/into/b.txt"));
    fs::rename(Local("/c.txt"), Local("/into/c.txt"));
    fs::rename(Local("/into/c.txt"), Local("/into/d.txt"));
    fs::rename(Local("/folder"), Local("/into/renamed"));
    ExpectMoved("/a.txt", "/into/b.txt");
    ExpectMoved("/c.txt", "/into/d.txt");
    ExpectMoved("/folder", "/into/renamed");
    ASSERT_TRUE(m_run.WaitForTrees(m_expected)) << m_run.Error();
}

// A folder moved into another folder and renamed there while the server
// holds the move's request: the rename joins the move's record, whichever
// way it meets the answer, and both sides end with the rename.
TEST_F(LocalRoad, AFolderMovedAndRenamedDuringTheMoveEndsRenamed) {
    fs::create_directories(Local("/into"));
    ASSERT_TRUE(e2e::WriteFile(Local("/moving/f.txt"), "in the folder"));
    ExpectFolder("/into");
    ExpectFile("/moving/f.txt", "in the folder");
    ASSERT_TRUE(m_run.WaitForTrees(m_expected)) << m_run.Error();

    int status = 0;
    m_run.Admin("POST", "/faults?kind=delay&method=PUT&path=/pyrel/serviceitems&count=1", "",
                &status);
    ASSERT_EQ(status, 200);
    fs::rename(Local("/moving"), Local("/into/moving"));
    ASSERT_TRUE(m_run.WaitHeld(1)) << m_run.Error();
    fs::rename(Local("/into/moving"), Local("/into/final"));
    ExpectMoved("/moving", "/into/final");
    m_run.Admin("POST", "/release", "", &status);
    ASSERT_TRUE(m_run.WaitForTrees(m_expected)) << m_run.Error();
}

// A folder made here, a file written in it and the folder moved into a second
// new folder while the server holds the answer to the first folder's
// creation: the server lists the new folder before the answer comes, and a
// pass over the disk may see the folder at either place. The file reaches the
// server at the folder's new place, and nothing stays at the old.
TEST_F(LocalRoad, AFolderMovedWhileItsCreationIsHeldArrivesWithItsFile) {
    int status = 0;
    m_run.Admin("POST", "/faults?kind=delay_answer&method=POST&path=/pyrel/serviceitems&count=1",
                "", &status);
    ASSERT_EQ(status, 200);
    fs::create_directories(Local("/made"));
    ASSERT_TRUE(m_run.WaitHeld(1)) << m_run.Error();
    ASSERT_TRUE(e2e::WriteFile(Local("/made/f.txt"), "in the folder"));
    fs::create_directories(Local("/into"));
    fs::rename(Local("/made"), Local("/into/made"));
    ExpectFolder("/into");
    ExpectFolder("/into/made");
    ExpectFile("/into/made/f.txt", "in the folder");
    m_run.Admin("POST", "/release", "", &status);
    ASSERT_TRUE(m_run.WaitForTrees(m_expected)) << m_run.Error();
}

// A file made on the server and renamed there right after: the disk holds
// the file under its new name only, whether one listing brings both changes
// or the rename comes while the file's download runs.
TEST_F(ServerRoad, AFileMadeAndRenamedThereArrivesRenamed) {
    const std::string vault = "?vault=" + m_run.Vault();
    Admin("POST", "/faults?kind=delay&path=/pyrel/listings/delta&count=1000");
    Admin("PUT", "/files" + vault + "&path=/made.txt", "made on the server");
    Admin("PUT", "/items" + vault + "&path=/made.txt&name=renamed.txt");
    ExpectFile("/renamed.txt", "made on the server");
    ASSERT_TRUE(m_run.WaitHeld(1)) << m_run.Error();
    Admin("DELETE", "/faults");
    Admin("POST", "/release");
    ASSERT_TRUE(m_run.WaitForTrees(m_expected)) << m_run.Error();

    Admin("POST", "/faults?kind=delay&method=GET&path=/pyrel/files&count=1");
    Admin("PUT", "/files" + vault + "&path=/late.txt", "renamed during its download");
    ASSERT_TRUE(m_run.WaitHeld(1)) << m_run.Error();
    Admin("PUT", "/items" + vault + "&path=/late.txt&name=later.txt");
    ExpectFile("/later.txt", "renamed during its download");
    ASSERT_TRUE(m_run.WaitHeld(1)) << m_run.Error();
    Admin("POST", "/release");
    EXPECT_TRUE(m_run.WaitForTrees(m_expected)) << m_run.Error();
}

// A folder moved here, and moved again on the server by another device once
// our move is there but before its answer reaches us: one listing brings
// both moves, ending at the other device's place. The folder ends there on
// the disk too, with the file in it.
TEST_F(ServerRoad, AFolderMovedThereDuringOurOwnMoveOfItEndsAtTheirPlace) {
    const std::string vault = "?vault=" + m_run.Vault();
    fs::create_directories(Local("/into"));
    fs::create_directories(Local("/theirs"));
    ASSERT_TRUE(e2e::WriteFile(Local("/moving/f.txt"), "in the folder"));
    ExpectFolder("/into");
    ExpectFolder("/theirs");
    ExpectFile("/moving/f.txt", "in the folder");
    ASSERT_TRUE(m_run.WaitForTrees(m_expected)) << m_run.Error();

    Admin("POST", "/faults?kind=delay_answer&method=PUT&path=/pyrel/serviceitems&count=1");
    fs::rename(Local("/moving"), Local("/into/moving"));
    ASSERT_TRUE(m_run.WaitHeld(1)) << m_run.Error();
    // The listings come one after the other: with the second one held, the
    // first, which brings the other device's move, has been merged. The
    // marker is put only once that first listing was asked for, or both
    // changes could come in one listing and no second would be asked.
    Admin("POST", "/faults?kind=delay&path=/pyrel/listings/delta&skip=1&count=1");
    Admin("DELETE", "/log");
    Admin("PUT", "/items" + vault + "&path=/into/moving&to=/theirs");
    ExpectMoved("/moving", "/theirs/moving");
    ASSERT_TRUE(e2e::WaitUntil([&] {
        return m_run.Admin("GET", "/log").find("GET\t/pyrel/listings/delta") != std::string::npos;
    })) << "the other device's move was not listed";
    Admin("PUT", "/files" + vault + "&path=/marker.txt", "after the move");
    ExpectFile("/marker.txt", "after the move");
    ASSERT_TRUE(m_run.WaitHeld(2)) << m_run.Error();
    Admin("POST", "/release");
    EXPECT_TRUE(m_run.WaitForTrees(m_expected)) << m_run.Error();
}

}  // namespace
