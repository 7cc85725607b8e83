// Uploads through the back-end client against our libcurl driver making the
// same requests (hash of the file, the same headers, the file streamed from
// disk) to the same testbed over one reused connection. The runs alternate
// per round; each figure is the median of the rounds with its spread (lowest
// and highest), and the ratio is the client's figure over the driver's.
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench/CurlUploadDriver.h"
#include "bench/UploadBench.h"
#include "platform/paths/PathMap.h"
#include "service/backend/PyrelClient.h"
#include "testbed/Codec.h"
#include "testbed/Server.h"
#include "testbed/Wire.h"

namespace fs = std::filesystem;
namespace kavora = vxschema::kavora;

namespace {

using benchcurl::CurlDriver;
using benchcurl::WriteRandom;

// Both lists need one value per round, in the same order, because they are divided pairwise. The
// values are rates, so a ratio above 1 means the client was faster. Client 90, 100, 120 against
// 100, 80, 100 gives ratios 0.9, 1.25, 1.2 and a median of 1.20, although the two medians are
// equal.
void Report(const char* what, const char* unit, const std::vector<double>& client,
            const std::vector<double>& peer) {
    const BenchStats c = Summarize(client), p = Summarize(peer);
    std::vector<double> ratios;
    for (size_t i = 0; i < client.size(); ++i) {
        ratios.push_back(client[i] / peer[i]);
    }
    const BenchStats r = Summarize(ratios);
    std::printf(
        "%-14s client %9.1f %s [%.1f..%.1f]   libcurl %9.1f %s [%.1f..%.1f]   ratio %.2f "
        "[%.2f..%.2f]\n",
        what, c.median, unit, c.low, c.high, p.median, unit, p.low, p.high, r.median, r.low,
        r.high);
}

std::u16string Windows(const std::string& hostPath) {
    return HostPathToWindows(fs::absolute(hostPath).string()).windowsPath;
}

}  // namespace

int main(int argc, char** argv) {
    UploadBenchSettings settings;
    settings.dir = (fs::temp_directory_path() / "vx-pyrel-bench").string();
    // The large file has to be at least 1 MiB: its size is a divisor in the last figure, and the
    // edit offsets below must fall inside it.
    if (!settings.Parse(argc, argv, "pyrel_bench") || settings.largeMiB < 1) {
        return 2;
    }
    // Global set-up comes before the testbed starts and before the driver is built, as libcurl
    // wants it done ahead of other use.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    std::error_code ec;
    fs::remove_all(settings.dir, ec);
    fs::create_directories(settings.dir + "/small", ec);

    testbed::Testbed server;
    testbed::Options options;
    options.stateDir = settings.dir + "/testbed";
    std::string error;
    if (!server.Start(options, &error)) {
        std::fprintf(stderr, "testbed: %s\n", error.c_str());
        return 1;
    }
    std::string url;
    std::string token;
    std::string peerToken;
    {
        const auto lines = testbed::ParseConfig(server.EndpointText(), &error);
        for (const auto& line : *lines) {
            // The endpoint text has several kinds of line; only one carrying http_url sets the
            // address.
            if (line.values.count("http_url")) {
                url = line.values.at("http_url");
            }
        }
        std::lock_guard lock(server.state.mutex);
        const auto& account = server.state.Accounts().begin()->second;
        const uint64_t vault = server.state.VaultsOf(account.userId).front()->id;
        // The client and the driver each get a token under their own endpoint name, but for the
        // same account and vault, so both load the server in the same way.
        token = server.state.IssueToken(testbed::TokenKind::Vault, account.userId, vault,
                                        "bench-client");
        peerToken =
            server.state.IssueToken(testbed::TokenKind::Vault, account.userId, vault, "bench-peer");
        // Large enough that no round can run into the quota, however many repeats are asked for.
        server.state.FindVault(vault)->quotaBytes = UINT64_MAX / 2;
    }
    const std::u16string pyrel(url.begin(), url.end());
    const std::u16string baseUrl = pyrel + u"/pyrel";
    const std::u16string syncUrl = pyrel + u"/sync";
    const std::u16string wideToken(token.begin(), token.end());
    const std::u16string endpoint = u"bench-client";

    // The files: each small file its own content, one large file.
    std::vector<std::string> small;
    for (size_t i = 0; i < settings.files; ++i) {
        small.push_back(settings.dir + "/small/s" + std::to_string(i));
        // Seeds count up from 1, so each small file gets a seed of its own; the large file's is
        // fixed, and all contents are the same from one run to the next.
        WriteRandom(small.back(), settings.fileBytes, uint32_t(i + 1));
    }
    const std::string large = settings.dir + "/large.bin";
    WriteRandom(large, uint64_t(settings.largeMiB) << 20, 4242);

    CPyrelClient* client = nullptr;
    CreateModuleObject(&client);
    client->Initialize(u"pyrel-bench", 15);
    CurlDriver peer;
    std::u16string renewed;
    int32_t status = 0;
    int32_t minor = 0;
    int failures = 0;
    // Creates a folder and returns its id. A failure is only counted, not thrown, so the run goes
    // on and shows in the exit status.
    const auto folder = [&](const std::string& name) {
        kavora::ServiceItem item;
        failures += client->CreateNewFolder(baseUrl, wideToken, endpoint, 0,
                                            std::u16string(name.begin(), name.end()), &item,
                                            &renewed, &status, &minor, 0) != 0;
        return item.id();
    };
    // Returns the id the server gave the file; the timed loops ignore it, and the delta upload
    // needs it.
    const auto clientUpload = [&](const std::string& path, uint64_t folderId) {
        kavora::ServiceItem item;
        uint64_t quota = 0;
        const int32_t result =
            client->UploadFile(nullptr, baseUrl, wideToken, Windows(path), &folderId, u"", endpoint,
                               nullptr, &item, &quota, &renewed, &status, &minor, 0);
        failures += result != 0;
        return item.id();
    };

    std::vector<double> smallClient, smallPeer, largeClient, largePeer;
    for (int round = 0; round < settings.repeat; ++round) {
        for (const bool viaClient : {true, false}) {
            // A new folder for each run, so no upload meets a file of the same name. It is made
            // before the clock starts, and through the client for the driver's runs too.
            const uint64_t folderId =
                folder((viaClient ? "client-" : "peer-") + std::to_string(round));
            const auto start = std::chrono::steady_clock::now();
            for (const std::string& path : small) {
                if (viaClient) {
                    clientUpload(path, folderId);
                } else {
                    // The driver reports the HTTP status, so success is 200 here, where the
                    // client's calls return 0.
                    failures +=
                        peer.Upload(url + "/pyrel/files/", peerToken, path, folderId) != 200;
                }
            }
            (viaClient ? smallClient : smallPeer)
                .push_back(double(small.size()) / SecondsSince(start));
        }
        for (const bool viaClient : {true, false}) {
            const uint64_t folderId =
                folder((viaClient ? "large-client-" : "large-peer-") + std::to_string(round));
            const auto start = std::chrono::steady_clock::now();
            if (viaClient) {
                clientUpload(large, folderId);
            } else {
                failures += peer.Upload(url + "/pyrel/files/", peerToken, large, folderId) != 200;
            }
            (viaClient ? largeClient : largePeer)
                .push_back(double(settings.largeMiB) / SecondsSince(start));
        }
    }
    std::printf(
        "pyrel_bench: %d rounds, %zu files of %zu bytes, one file of %zu MiB (median "
        "[lowest..highest])\n",
        settings.repeat, settings.files, settings.fileBytes, settings.largeMiB);
    Report("small uploads", "files/s", smallClient, smallPeer);
    Report("large upload", "MiB/s", largeClient, largePeer);

    // A delta upload of the large file with ten scattered one-byte edits.
    const uint64_t largeId = clientUpload(large, folder("delta"));
    {
        std::fstream file(large, std::ios::binary | std::ios::in | std::ios::out);
        const uint64_t size = uint64_t(settings.largeMiB) << 20;
        for (int edit = 0; edit < 10; ++edit) {
            // One edit in each tenth of the file, 12345 bytes in. For 1 MiB the step is 104857, so
            // the offsets run 12345, 117202 and so on to 956058, still below the size of 1048576.
            const uint64_t at = size / 10 * uint64_t(edit) + 12345;
            file.seekg(std::streamoff(at));
            // XOR with a value other than zero changes the byte whatever it was, so each edit is a
            // real one.
            const char byte = char(file.get() ^ 0x5A);
            // Reading moved the file's single position one byte on; the seek takes it back, and a
            // stream open for both also needs one between a read and a write.
            file.seekp(std::streamoff(at));
            file.put(byte);
        }
    }
    kavora::ServiceItem answer;
    const auto deltaStart = std::chrono::steady_clock::now();
    const int32_t deltaResult =
        client->UploadFileDelta(nullptr, baseUrl, syncUrl, wideToken, endpoint, Windows(large),
                                largeId, 1, nullptr, &answer, &renewed, &status, &minor, 0);
    const double deltaSeconds = SecondsSince(deltaStart);
    failures += deltaResult != 0;
    // The bytes the delta upload sent, from the server's request log.
    uint64_t sent = 0;
    {
        httplib::Client admin(url);
        const auto log = admin.Get("/admin/log");
        // If the log cannot be fetched the text is empty, and sent stays 0.
        std::istringstream in(log ? log->body : "");
        std::string line;
        bool inDelta = false;
        while (std::getline(in, line)) {
            // A line without a leading tab opens a new request, and the tabbed lines after it
            // belong to that request. The flag thus keeps other requests' lengths out.
            if (!line.empty() && line[0] != '\t') {
                inDelta = line.find("PUT\t/sync/sync/") != std::string::npos;
            } else if (inDelta && line.rfind("\t>Content-Length: ", 0) == 0) {
                // The prefix matched above is 18 characters long, tab included, so
                // "\t>Content-Length: 5120" gives 5120. With several matching requests the last
                // one's length stands.
                sent = std::stoull(line.substr(18));
            }
        }
    }
    const uint64_t size = uint64_t(settings.largeMiB) << 20;
    // The share is of the whole file: 65536 bytes sent for 64 MiB would print as 0.0977%.
    std::printf(
        "delta upload   %zu MiB with 10 one-byte edits: sent %llu bytes (%.4f%% of the "
        "file) in %.1f s, result %d\n",
        settings.largeMiB, static_cast<unsigned long long>(sent),
        100.0 * double(sent) / double(size), deltaSeconds, deltaResult);

    // The client goes before the server it talks to, and the folder is removed only once the
    // server, whose state lies in it, has stopped.
    client->Release();
    server.Stop();
    fs::remove_all(settings.dir, ec);
    curl_global_cleanup();
    if (failures) {
        std::fprintf(stderr, "pyrel_bench: %d operations failed\n", failures);
        return 1;
    }
    return 0;
}
