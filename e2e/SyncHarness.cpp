/*
 * Runs the whole sync system as child processes and compares what its server holds with what lies
 * on disk. Start brings the testbed up first, because the endpoint file it leaves supplies the
 * addresses, ids and paths that the installation, the service host and the sign-in need; the
 * session host comes last. The started flags record which hosts run, and the stop, kill and
 * restart methods go by them. Tests then poll: the server's tree comes from an admin call, the
 * disk's from a walk of the sync folder, and both become maps of path to entry that one comparison
 * can judge. A step that fails returns false and leaves its reason in m_error.
 */
#include "e2e/SyncHarness.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/paths/PathMap.h"
#include "platform/text/Utf.h"
#include "runtime/layout/tests/LayoutHarness.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// The client's own folder inside every sync folder.
constexpr const char* kCacheFolderName = ".kx.cache";
// The pause between two looks at the trees while waiting for them.
constexpr auto kPollInterval = std::chrono::milliseconds(50);

// The high half of a byte comes first, so the byte 0x3f gives "3f" and the text is twice as long
// as the input.
std::string Hex(const unsigned char* bytes, size_t count) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

// EVP_Digest sets length to the bytes it wrote, 32 for SHA-256, so only that part of the larger
// buffer is turned into 64 hex digits.
std::string Sha256(const std::string& content) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(content.data(), content.size(), digest, &length, EVP_sha256(), nullptr);
    return Hex(digest, length);
}

// Binary mode keeps the bytes as they are on disk, which the sizes and hashes of DiskTree depend
// on. A file that can't be opened leaves content untouched, so callers that ignore the result
// start from an empty string. An empty file counts as read.
bool ReadWhole(const std::string& path, std::string& content) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    content = text.str();
    return true;
}

}  // namespace

// The first line with the key wins. A missing key and a key with nothing after the sign both give
// "", so callers can't tell them apart.
std::string Value(const std::string& lines, const std::string& key) {
    std::istringstream in(lines);
    for (std::string line; std::getline(in, line);) {
        // Searching backwards from position 0 tests only the start of the line, so the key "url"
        // doesn't match "http_url=x". Whatever follows the first "=" is the value, further equal
        // signs included.
        if (line.rfind(key + "=", 0) == 0) {
            return line.substr(key.size() + 1);
        }
    }
    return {};
}

Entry FileEntry(const std::string& content) {
    return Entry{false, content.size(), Sha256(content)};
}

Entry FolderEntry() {
    return Entry{true, 0, {}};
}

namespace {

// Each item the actual tree holds otherwise than expected: missing (no
// actual entry), different, or extra (no expected entry).
void ForEachDifference(
    const Tree& expected, const Tree& actual,
    const std::function<void(const std::string&, const Entry*, const Entry*)>& each) {
    // The first pass finds what is missing or different, the second only what is extra, so a path
    // is reported at most once. Within a pass the paths come in the map's sorted order.
    for (const auto& [path, entry] : expected) {
        auto found = actual.find(path);
        if (found == actual.end()) {
            each(path, &entry, nullptr);
        } else if (!(found->second == entry)) {
            each(path, &entry, &found->second);
        }
    }
    for (const auto& [path, entry] : actual) {
        if (expected.count(path) == 0) {
            each(path, nullptr, &entry);
        }
    }
}

}  // namespace

std::string Differences(const Tree& expected, const Tree& actual) {
    std::string text;
    // Twelve digits of the hash keep a line readable; the comparison itself has used the whole
    // hash.
    auto describe = [](const Entry& e) {
        return e.folder ? std::string("folder")
                        : "file " + std::to_string(e.size) + " " + e.sha256.substr(0, 12);
    };
    ForEachDifference(expected, actual,
                      [&](const std::string& path, const Entry* wanted, const Entry* held) {
                          if (!held) {
                              text += "missing " + path + " (" + describe(*wanted) + ")\n";
                          } else if (wanted) {
                              text += "differs " + path + ": " + describe(*held) + " instead of " +
                                      describe(*wanted) + "\n";
                          } else {
                              text += "extra " + path + " (" + describe(*held) + ")\n";
                          }
                      });
    return text;
}

// Missing and differing paths come first, then the extra ones, so the list as a whole isn't
// sorted.
std::vector<std::string> DifferingPaths(const Tree& expected, const Tree& actual) {
    std::vector<std::string> paths;
    ForEachDifference(expected, actual, [&](const std::string& path, const Entry*, const Entry*) {
        paths.push_back(path);
    });
    return paths;
}

Losses CountLosses(const Tree& expected, const Tree& actual) {
    Losses losses;
    ForEachDifference(expected, actual,
                      [&](const std::string&, const Entry* wanted, const Entry* held) {
                          // The conditional picks one of the three counters itself, and the
                          // increment acts on it. With a and b expected and a changed b and a new
                          // c held, a adds to lost, b to corrupted and c to extra.
                          ++(!held ? losses.lost : wanted ? losses.corrupted : losses.extra);
                      });
    return losses;
}

// Missing parent folders are made first and existing content is replaced. An error from making the
// folders isn't reported by itself: it shows when the file then fails to open, which makes the
// result false.
bool WriteFile(const std::string& path, const std::string& content) {
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // Flushing before the stream is tested brings out write errors that would otherwise stay in
    // the buffer until the destructor, where nobody sees them.
    return bool(out.flush());
}

// Kept out of the header so that its users needn't include the layout harness. Members are
// destroyed in reverse order, so the programs and the testbed go before the installation they were
// started with.
struct CSyncRun::Processes {
    vxlayouttest::CInstallation installation;
    vxsettest::CChild testbed;
    vxlayouttest::CProgram service;
    vxlayouttest::CProgram session;
    std::string endpointFile;
    Environment serviceEnvironment;
    std::string syncBase;
    bool serviceStarted = false;
    bool sessionStarted = false;
};

CSyncRun::CSyncRun() : m_processes(std::make_unique<Processes>()) {}

// Defined here because the unique_ptr needs the complete Processes to delete it. After an earlier
// Stop both started flags are false, so no host is signalled again.
CSyncRun::~CSyncRun() {
    Stop();
}

// A failing step returns at once and leaves the earlier processes running; Stop or the destructor
// ends them, so Logs can still be read in between.
bool CSyncRun::Start(const RunOptions& options) {
    Processes& p = *m_processes;
    const std::string root = vxlayouttest::TestRoot();
    const std::string state = root + "/testbed";
    fs::create_directories(state);
    // The temporary folder of every process below the root (/tmp elsewhere).
    fs::create_directories(root + "/tmp");
    const std::string config = root + "/testbed.conf";
    {
        // The inner scope closes the stream, so the settings are on disk before the testbed starts
        // and reads them.
        std::ofstream out(config);
        out << "token_lifetime_s=" << options.tokenLifetimeS << "\n";
    }
    // The first line the testbed prints is the sign that it is up; an empty one counts as a failed
    // start. The endpoint file is read only after that.
    if (!p.testbed.Start(std::string(VX_BIN_DIR) + "/vxtestbed",
                         {"--state", state, "--config", config}) ||
        p.testbed.ReadLine().empty()) {
        m_error = "the testbed did not start";
        return false;
    }
    p.endpointFile = state + "/endpoint";
    std::string endpoint;
    ReadWhole(p.endpointFile, endpoint);
    const std::string httpUrl = Value(endpoint, "http_url");
    // The last colon is the one before the port, since the scheme has a colon too. An ending of
    // ":8080" gives 8080, and atoi stops at a slash that may follow. A text without a colon gives
    // port 0.
    const size_t colon = httpUrl.rfind(':');
    m_adminHost = "127.0.0.1";
    m_adminPort = colon == std::string::npos ? 0 : std::atoi(httpUrl.c_str() + colon + 1);
    const std::string account = Value(endpoint, "user_id");
    m_vault = Value(endpoint, "vault_id");

    // The testbed's addresses are only known now, which is why the installation can't be created
    // earlier. The default options give cooldown_time=300 and cooldown_timer_interval=100.
    const std::vector<std::string> layout = {
        "--testbed-url", Value(endpoint, "https_url"),
        "--push-feed", "127.0.0.1:" + Value(endpoint, "push_port"),
        "--setting", "WMB\\kx\\cooldown:cooldown_time=" + std::to_string(options.cooldownMs),
        "--setting",
        "WMB\\kx\\cooldown:cooldown_timer_interval=" + std::to_string(options.cooldownTickMs)};
    if (!p.installation.Create(layout)) {
        m_error = "no installation: " + p.installation.Error();
        return false;
    }
    // Traces go to files: nobody reads the hosts' standard error while they run.
    p.serviceEnvironment = {{"VX_SSO_TOKEN_SOURCE", p.endpointFile},
                            {"VX_HTTP_CA_FILE", Value(endpoint, "ca_file")},
                            {"VX_TRACE_FILE", root + "/service.trace"}};
    // Kept for the whole run, because SignIn passes the same base again after each restart of the
    // service.
    p.syncBase = options.syncBase.empty() ? root + "/home" : options.syncBase;
    if (!StartService(options.serviceEnvironment)) {
        return false;
    }

    // Set before the early return, so that a test which starts without signing in can call SignIn
    // itself later.
    m_account = account;
    if (!options.signIn) {
        return true;
    }
    if (!SignIn()) {
        return false;
    }

    return StartWatching();
}

bool CSyncRun::StartWatching() {
    Processes& p = *m_processes;
    const std::string install = p.installation.Folder();
    // The session plug-in watches the bound vault before it reports ready.
    if (!p.session.Start(install + "/vxsesshost",
                         {"--module", install + "/tarvoPlugin.dll", "--session", "1"},
                         {{"VX_TRACE_FILE", vxlayouttest::TestRoot() + "/session.trace"}}, true) ||
        !p.session.WaitReady()) {
        m_error = "the session host did not start";
        return false;
    }
    // Set only once the host has reported ready; StopWatching and Stop decide by this flag whether
    // there is a host to signal.
    p.sessionStarted = true;
    return true;
}

// With no session host running this is a success. The flag is cleared before the wait, so a later
// Stop leaves the host alone even if it ended with an error here.
bool CSyncRun::StopWatching() {
    Processes& p = *m_processes;
    if (!p.sessionStarted) {
        return true;
    }
    p.sessionStarted = false;
    p.session.Signal(SIGTERM);
    return p.session.Wait() == 0;
}

bool CSyncRun::StartService(const Environment& extra) {
    Processes& p = *m_processes;
    const std::string install = p.installation.Folder();
    // A copy, so that the extra variables hold for this start only and the run's own set stays as
    // it was for the next one.
    Environment environment = p.serviceEnvironment;
    environment.insert(environment.end(), extra.begin(), extra.end());
    if (!p.service.Start(install + "/vxsvchost", {"--module", install + "/KXSvc.dll"}, environment,
                         true) ||
        !p.service.WaitReady()) {
        m_error = "the service host did not start";
        return false;
    }
    p.serviceStarted = true;
    return true;
}

void CSyncRun::KillService() {
    Processes& p = *m_processes;
    if (!p.serviceStarted) {
        return;
    }
    p.service.Signal(SIGKILL);
    // Waiting makes sure the old process is gone before RestartService starts another on the same
    // installation. The status is dropped, since a killed process can't end cleanly.
    p.service.Wait();
    p.serviceStarted = false;
}

// The testbed and the session host keep running throughout. Signing in is tried only when the new
// service host came up.
bool CSyncRun::RestartService(const Environment& environment) {
    KillService();
    return StartService(environment) && SignIn();
}

// A failed admin call gives an empty answer, which reads as 0 here, so WaitHeld simply goes on
// looking.
int CSyncRun::Held() {
    const std::string answer = Admin("GET", "/held");
    return std::atoi(Value(answer, "held").c_str());
}

// The count is looked at before the clock, so there is one look even with a deadline of 0. A call
// already under way isn't cut short, so the wait can run past the deadline.
bool CSyncRun::WaitHeld(int count, int deadlineMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadlineMs);
    while (Held() < count) {
        if (std::chrono::steady_clock::now() >= deadline) {
            m_error = "no request was held";
            return false;
        }
        std::this_thread::sleep_for(kPollInterval);
    }
    return true;
}

// Runs the installed vxsyncctl and takes the folder from its answer. m_folder changes only on
// success, so after a failed sign-in it still names the previous folder.
bool CSyncRun::SignIn() {
    const std::string base = m_processes->syncBase;
    fs::create_directories(base);
    vxsettest::CChild signIn;
    if (!signIn.Start(m_processes->installation.Folder() + "/vxsyncctl",
                      {"signin", m_account, base})) {
        m_error = "vxsyncctl did not start";
        return false;
    }
    std::string lines;
    // An empty line ends the reading. The newlines are put back because Value looks for its key
    // line by line.
    for (std::string line = signIn.ReadLine(); !line.empty(); line = signIn.ReadLine()) {
        lines += line + "\n";
    }
    // A clean exit isn't enough: the vault bound must also be the one the testbed named in its
    // endpoint file, or the trees compared later would belong to different vaults.
    if (signIn.Wait() != 0 || Value(lines, "vault") != m_vault) {
        m_error = "the sign-in failed: " + lines;
        return false;
    }
    m_folder = Value(lines, "folder");
    return true;
}

// Both folders are handed over in their Windows form as UTF-8. m_folder follows only after the
// service has accepted the move, and from then on DiskTree walks the new place.
bool CSyncRun::MoveSyncFolder(const std::string& to) {
    const WindowsPathResult from = HostPathToWindows(m_folder);
    const WindowsPathResult target = HostPathToWindows(to);
    const std::optional<std::string> fromText = Utf16ToUtf8(from.windowsPath);
    const std::optional<std::string> toText = Utf16ToUtf8(target.windowsPath);
    if (!from.Ok() || !target.Ok() || !fromText || !toText) {
        m_error = "no Windows form of " + m_folder + " or " + to;
        return false;
    }
    vxsettest::CChild peer;
    if (!peer.Start(m_processes->installation.Folder() + "/kxsvc_peer",
                    {"16", "0=self", "1=s:" + m_account, "2=s:" + m_vault, "5=s:" + *fromText,
                     "6=s:" + *toText})) {
        m_error = "kxsvc_peer did not start";
        return false;
    }
    const std::string answer = peer.ReadLine();
    // Only the start of the answer is compared, so more text may follow the zero code; an answer
    // beginning 0x00000001 is a refusal. The helper must also exit with 0.
    if (peer.Wait() != 0 || answer.rfind("0x00000000", 0) != 0) {
        m_error = "the move was refused: " + answer;
        return false;
    }
    m_folder = to;
    return true;
}

// The testbed goes last, so the hosts still have their server while they shut down. A host that
// ends badly doesn't keep the other from being stopped; if both do, m_error tells of the service,
// which comes second.
bool CSyncRun::Stop() {
    Processes& p = *m_processes;
    bool clean = true;
    struct Host {
        const char* name;
        vxlayouttest::CProgram* program;
        bool* started;
    };
    // The entries point at the flags in Processes, so clearing one through the pointer is what
    // makes a second Stop skip that host.
    for (const Host& host : {Host{"session", &p.session, &p.sessionStarted},
                             Host{"service", &p.service, &p.serviceStarted}}) {
        if (!*host.started) {
            continue;
        }
        host.program->Signal(SIGTERM);
        const int status = host.program->Wait();
        *host.started = false;
        if (status != 0) {
            m_error = std::string("the ") + host.name + " host ended with " +
                      std::to_string(status) + ": " + host.program->Stderr();
            clean = false;
        }
    }
    p.testbed.Kill();
    return clean;
}

// The started flag stays as it is, so a host ended by a signal sent here is still waited for in
// Stop, which then sees its exit status.
void CSyncRun::SignalServiceHost(int signal) {
    if (m_processes->serviceStarted) {
        m_processes->service.Signal(signal);
    }
}

std::string CSyncRun::InstallFolder() const {
    return m_processes->installation.Folder();
}

std::string CSyncRun::TestbedState() const {
    return vxlayouttest::TestRoot() + "/testbed";
}

// A method other than GET, DELETE or PUT is sent as POST, and the body goes along only with PUT
// and POST. Each call makes its own client, so no connection is shared between calls.
std::string CSyncRun::Admin(const std::string& method, const std::string& pathAndQuery,
                            const std::string& body, int* status) {
    httplib::Client client(m_adminHost, m_adminPort);
    client.set_read_timeout(60, 0);
    const std::string path = "/admin" + pathAndQuery;
    httplib::Result result = method == "GET"      ? client.Get(path)
                             : method == "DELETE" ? client.Delete(path)
                             : method == "PUT"    ? client.Put(path, body, "application/octet-stream")
                                                  : client.Post(path, body, "application/octet-stream");
    // The result is empty when no HTTP answer came at all, for instance on a refused connection or
    // a timeout; status 0 tells that apart from an answer with an error code.
    const int code = result ? result->status : 0;
    if (status) {
        *status = code;
    }
    return code == 200 ? result->body : std::string();
}

// A line holds path, kind, size and hash with tabs between them: "/a.txt", "file", "3" and a hash
// become a file entry of 3 bytes. To equal FolderEntry, a folder's line must carry size 0 and no
// hash. A failed admin call gives an empty tree.
Tree CSyncRun::ServerTree() {
    Tree tree;
    std::istringstream in(Admin("GET", "/tree?vault=" + m_vault));
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string path, kind, size, hash;
        std::getline(fields, path, '\t');
        std::getline(fields, kind, '\t');
        std::getline(fields, size, '\t');
        std::getline(fields, hash, '\t');
        tree[path] = Entry{kind == "folder", std::strtoull(size.c_str(), nullptr, 10), hash};
    }
    return tree;
}

// The client may change the folder during the walk, so errors go to ec instead of being thrown. An
// error in stepping on ends the walk with what was gathered so far, and the waiting methods look
// again.
Tree CSyncRun::DiskTree() {
    Tree tree;
    std::error_code ec;
    const fs::path root(m_folder);
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const fs::path relative = it->path().lexically_relative(root);
        // Only the first part of the relative path is compared, so the cache folder is skipped
        // directly below the root, while a folder of that name deeper down counts as content.
        // Turning recursion off keeps the walk out of it.
        if (relative.begin()->string() == kCacheFolderName) {
            it.disable_recursion_pending();
            continue;
        }
        // The leading slash and forward slashes give the same form as the server's paths; without
        // them no key of the two trees would match.
        const std::string path = "/" + relative.generic_string();
        if (it->is_directory(ec)) {
            tree[path] = FolderEntry();
            continue;
        }
        std::string content;
        // A file that can't be opened, perhaps because it has just been removed, is left out and
        // so shows up as missing.
        if (ReadWhole(it->path().string(), content)) {
            tree[path] = FileEntry(content);
        }
    }
    return tree;
}

// The texts that decide whether the trees match also serve as the error, so the message shows
// exactly the last look. The deadline is tested after a look, so a match found late still counts.
bool CSyncRun::WaitForTrees(const Tree& expected, int deadlineMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadlineMs);
    for (;;) {
        const std::string server = Differences(expected, ServerTree());
        const std::string disk = Differences(expected, DiskTree());
        if (server.empty() && disk.empty()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            m_error = "server:\n" + server + "disk:\n" + disk;
            return false;
        }
        std::this_thread::sleep_for(kPollInterval);
    }
}

// The trees are fetched one after the other, so a change in between can make them differ for a
// round. The check runs only once they are equal, which is why it gets a single tree.
bool CSyncRun::WaitUntilSame(const std::function<bool(const Tree&)>& check, int deadlineMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadlineMs);
    for (;;) {
        const Tree server = ServerTree();
        const Tree disk = DiskTree();
        if (server == disk && check(server)) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            // Compared with an empty tree every item is extra, so this second call lists the
            // server's whole tree.
            m_error = "server against disk:\n" + Differences(server, disk) + "server:\n" +
                      Differences({}, server);
            return false;
        }
        std::this_thread::sleep_for(kPollInterval);
    }
}

// The check runs in every round, also while the trees differ, so it must bear being called many
// times with half-synced states.
bool CSyncRun::WaitUntil(const std::function<bool(const Tree&, const Tree&)>& check,
                         int deadlineMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadlineMs);
    for (;;) {
        const Tree server = ServerTree();
        const Tree disk = DiskTree();
        if (check(server, disk)) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            m_error = "server:\n" + Differences({}, server) + "disk:\n" + Differences({}, disk);
            return false;
        }
        std::this_thread::sleep_for(kPollInterval);
    }
}

namespace {

// The lines of text that keep() takes, each ended by a newline.
std::string KeptLines(const std::string& text,
                      const std::function<bool(const std::string&)>& keep) {
    // A last line without a newline gets one here, and TraceLinesNaming relies on that when it
    // cuts.
    std::string kept;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (keep(line)) {
            kept += line + "\n";
        }
    }
    return kept;
}

// A trace's lines at warning level and above ("<time> <pid> <thread>
// <source> <LEVEL> ..."): a run traced in detail shows its problems too.
std::string WarningsOf(const std::string& trace) {
    return KeptLines(trace, [](const std::string& line) {
        std::istringstream fields(line);
        std::string field;
        // The loop has no body because its condition does the reading: it leaves the fifth word,
        // the level, in field. A shorter line is judged by its last word and an empty one by "",
        // so such lines are kept unless that word is INFO or VERBOSE.
        for (int i = 0; i < 5 && fields >> field; ++i) {
        }
        return field != "INFO" && field != "VERBOSE";
    });
}

}  // namespace

std::string CSyncRun::TraceLinesNaming(const std::vector<std::string>& words, size_t maxBytes) {
    std::string trace;
    ReadWhole(vxlayouttest::TestRoot() + "/service.trace", trace);
    std::string lines = KeptLines(trace, [&](const std::string& line) {
        return std::any_of(words.begin(), words.end(), [&](const std::string& word) {
            // An empty word would be found in every line and let the whole trace through, so it is
            // passed over.
            return !word.empty() && line.find(word) != std::string::npos;
        });
    });
    if (lines.size() > maxBytes) {
        // Cuts at a line's end so that no half line is left. With 100 bytes and a limit of 30 the
        // search starts at 70; a newline at 75 removes 76 bytes and keeps 24.
        lines.erase(0, lines.find('\n', lines.size() - maxBytes) + 1);
    }
    return lines;
}

// Reads the trace files that the hosts were given in VX_TRACE_FILE, so it works while they run as
// well as after Stop. A trace that doesn't exist yet gives an empty section.
std::string CSyncRun::Logs() {
    // The warnings at the end of each trace; VX_LOG_TAIL_BYTES asks for
    // more, and for every line (a verbose run).
    size_t tailBytes = 20000;
    const char* wanted = std::getenv("VX_LOG_TAIL_BYTES");
    if (wanted) {
        tailBytes = std::strtoull(wanted, nullptr, 10);
    }
    std::string text;
    for (const char* name : {"service", "session"}) {
        std::string trace;
        ReadWhole(vxlayouttest::TestRoot() + "/" + name + ".trace", trace);
        // The filter comes before the cut, so the byte limit is spent on warnings alone. Setting
        // the variable to any value turns the filter off, even when it asks for fewer bytes.
        if (!wanted) {
            trace = WarningsOf(trace);
        }
        if (trace.size() > tailBytes) {
            // This cut goes by bytes, so the first line shown may be only the end of one.
            trace.erase(0, trace.size() - tailBytes);
        }
        text += std::string(name) + " host:\n" + trace + "\n";
    }
    return text;
}

}  // namespace e2e
