// Upload (PUT of a new file from a file) and download (GET into a file) of
// one file over loopback HTTPS, through the request layer and through the
// `curl` tool, against the same testbed (in this process, HTTPS with its CA)
// and the same file. The rounds interleave the clients; each round gives a
// ratio (our throughput / curl's) per direction, reported as median and
// spread (min, max).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench/FileBench.h"
#include "platform/handles/Handles.h"
#include "platform/paths/PathMap.h"
#include "schema/client/Schemas.h"
#include "service/backend/BackendUtils.h"
#include "service/backend/HttpConnectionPool.h"
#include "service/backend/HttpRequest.h"
#include "testbed/Server.h"
#include "testbed/Wire.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Turns each byte into one UTF-16 unit without decoding, which is right for ASCII text such as the
// URLs and header names built here. UTF-8 text beyond ASCII would come out wrong.
std::u16string Wide(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

// One curl process, one transfer; its output goes nowhere.
double RunCurl(const std::vector<std::string>& args) {
    // --fail turns an HTTP error status into a failing exit code instead of a saved error page,
    // and --http1.1 fixes the protocol version, so that every curl run speaks the same one.
    std::vector<std::string> argv = {"curl", "--silent", "--show-error", "--fail", "--http1.1"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunPeerTool(argv);
}

// Takes its own copy, so sorting leaves the caller's values in round order. An even count averages
// the middle two: 0.8, 1.0, 0.9, 1.2 gives (0.9 + 1.0) / 2 = 0.95. The list must not be empty.
double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    FileBenchOptions options;
    options.dir = "/tmp/vxhttp-bench-" + std::to_string(getpid());
    if (!options.Parse(argc, argv))
        return 2;
    const uint64_t mib = options.mib;
    const int repeat = options.repeat;
    const std::string dir = options.dir;
    std::filesystem::create_directories(dir);
    const std::string source = std::filesystem::absolute(dir + "/source").string();
    const std::string target = std::filesystem::absolute(dir + "/target").string();
    // The exact size of the source. The upload headers declare it, and the downloads are checked
    // against it.
    const uint64_t bytes = mib << 20;
    WriteRandomFile(source, mib);
    const std::u16string sourcePath = HostPathToWindows(source).windowsPath;
    const std::u16string targetPath = HostPathToWindows(target).windowsPath;
    if (sourcePath.empty() || targetPath.empty()) {
        std::fprintf(stderr, "no Windows form for %s\n", dir.c_str());
        return 2;
    }

    testbed::Testbed server;
    testbed::Options serverOptions;
    // The testbed keeps its state inside the bench directory, so the final remove_all takes it
    // away too.
    serverOptions.stateDir = dir + "/testbed";
    std::filesystem::remove_all(serverOptions.stateDir);  // a fresh vault, whatever ran before
    std::string error;
    if (!server.Start(serverOptions, &error)) {
        std::fprintf(stderr, "testbed: %s\n", error.c_str());
        return 2;
    }
    std::map<std::string, std::string> endpoint;
    // The key/value pairs of all lines are merged into one map. For a key that occurs twice,
    // insert keeps the first value. A failed parse adds nothing.
    const auto lines = testbed::ParseConfig(server.EndpointText(), &error);
    for (const auto& line : lines.value_or(std::vector<testbed::ConfigLine>()))
        endpoint.insert(line.values.begin(), line.values.end());
    const std::string base = endpoint["https_url"];
    const std::string caFile = endpoint["ca_file"];
    // Must be set before the first request through the layer. The curl side is given the same CA
    // file through --cacert.
    setenv("VX_HTTP_CA_FILE", caFile.c_str(), 1);
    std::string token;
    {
        // The server is already running in this process, so its state is read and changed under
        // its mutex. The block ends before the first request, which frees the lock again.
        std::lock_guard lock(server.state.mutex);
        const auto& account = server.state.Accounts().begin()->second;
        const uint64_t vault = server.state.VaultsOf(account.userId).front()->id;
        token = server.state.IssueToken(testbed::TokenKind::Vault, account.userId, vault, "bench");
        // The uploads are never deleted between rounds, so the vault keeps growing: one untimed
        // upload plus two a round. Five rounds of 256 MiB leave 11 files, 2816 MiB in all.
        server.state.FindVault(vault)->quotaBytes = UINT64_MAX / 2;
    }
    std::u16string hashText;
    // Hashed once, before any clock starts. Both clients send this same value, so neither pays for
    // the hashing in its time.
    if (ComputeFileSha256(sourcePath, hashText) != 0) {
        std::fprintf(stderr, "cannot hash %s\n", source.c_str());
        return 2;
    }
    const std::string hash(hashText.begin(), hashText.end());
    // The headers of an upload of a new file named `name`, and of any call.
    auto headers = [&](const std::string& name) {
        // These two headers go with every call. An empty name means a download, which needs no
        // more than them.
        std::vector<std::pair<std::string, std::string>> list = {{"Authorization", token},
                                                                 {"x-kavora-endpointid", "bench"}};
        if (name.empty())
            return list;
        list.push_back({"x-kavora-filename", testbed::Base64Encode(name)});
        list.push_back({"x-kavora-filehash", hash});  // "SHA256 <hex>"
        list.push_back({"x-kavora-filesize", std::to_string(bytes)});
        return list;
    };
    uint64_t fileId = 0;  // the first upload, which the downloads fetch
    // Shared by both clients, so no two uploads have the same name: the untimed one is layer-1,
    // then round one sends layer-2 and curl-3, and round two curl-4 and layer-5. Downloads don't
    // advance it, because the increment sits in the upload branch of the conditional.
    int transfers = 0;

    HTTPConnectionPool pool;
    pool.Initialize(u"http-bench", 15);
    // A manual-reset event that starts unsignalled. Nothing here sets it, so no transfer is
    // cancelled.
    HANDLE cancel = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // One transfer through the layer, returning its seconds. A failed transfer ends the process,
    // so the ratios hold completed transfers only.
    auto ours = [&](bool upload) {
        const std::string url =
            base + (upload ? "/pyrel/files/" : "/pyrel/files/" + std::to_string(fileId));
        HttpRequest request(upload ? u"PUT" : u"GET", Wide(url).c_str(), &pool, cancel);
        for (const auto& [name, value] :
             headers(upload ? "layer-" + std::to_string(++transfers) : ""))
            request.AddHeader(Wide(name), Wide(value));
        std::string answer;
        // The request object and its headers are ready by now, so the time covers just the
        // transfer call.
        const Clock::time_point start = Clock::now();
        const int32_t status = upload ? request.UploadFile(sourcePath, 0, bytes, nullptr, answer)
                                      : request.DownloadFile(targetPath, nullptr);
        const double seconds = Seconds(start);
        vxschema::kavora::ServiceItem item;
        // Checked after the clock has stopped. An upload must also answer with a parsable item,
        // since its id may be needed below, and a download must have left a file of the full size.
        if (status != 200 || (upload && !item.ParseFromString(answer)) ||
            (!upload && std::filesystem::file_size(target) != bytes)) {
            std::fprintf(stderr, "transfer through the layer failed: %d %s\n", status, answer.c_str());
            std::exit(2);
        }
        // Zero means that no upload has been recorded yet. Later uploads leave the id alone, so
        // every download by either client fetches the same stored file.
        if (upload && fileId == 0)
            fileId = item.id();
        return seconds;
    };
    auto theirs = [&](bool upload) {
        // An "Expect:" header without a value stops curl from sending "Expect: 100-continue",
        // which would make it wait for an interim answer before it sends a large body.
        std::vector<std::string> args = {"--cacert", caFile, "-H", "Expect:"};
        for (const auto& [name, value] :
             headers(upload ? "curl-" + std::to_string(++transfers) : "")) {
            args.push_back("-H");
            args.push_back(name + ": " + value);
        }
        if (upload) {
            // curl adds the file's name to a URL that ends in "/": the target is named apart.
            args.insert(args.end(), {"-T", source, "--request-target", "/pyrel/files/",
                                     base + "/pyrel/files/upload"});
        } else {
            args.insert(args.end(),
                        {"-o", target, base + "/pyrel/files/" + std::to_string(fileId)});
        }
        const double seconds = RunCurl(args);
        if (!upload && std::filesystem::file_size(target) != bytes) {
            std::fprintf(stderr, "transfer through curl failed\n");
            std::exit(2);
        }
        return seconds;
    };
    // The downloads need a file: the first upload is the layer's, untimed.
    ours(true);

    std::printf("file: %s, %llu MiB, %d rounds, HTTPS on loopback to the testbed\n", source.c_str(),
                (unsigned long long)mib, repeat);
    std::printf("%-9s %5s %10s %10s %10s %10s %7s\n", "direction", "round", "layer s", "curl s",
                "layer MB/s", "curl MB/s", "ratio");
    std::vector<double> ratios[2];
    for (int round = 0; round < repeat; ++round) {
        for (int direction = 0; direction < 2; ++direction) {
            const bool upload = direction == 0;
            // Alternate who goes first, so that neither always finds a warmer cache.
            double layer = 0, tool = 0;
            if (round % 2) {
                tool = theirs(upload);
                layer = ours(upload);
            } else {
                layer = ours(upload);
                tool = theirs(upload);
            }
            const double mb = double(bytes) / 1e6;
            // The byte count is the same on both sides and cancels out, so throughput layer/curl
            // equals time curl/layer: 0.40 s for curl and 0.50 s for the layer give 0.80.
            ratios[direction].push_back(tool / layer);
            std::printf("%-9s %5d %10.3f %10.3f %10.0f %10.0f %7.2f\n",
                        upload ? "upload" : "download", round + 1, layer, tool, mb / layer,
                        mb / tool, tool / layer);
        }
    }
    for (int direction = 0; direction < 2; ++direction) {
        const auto& r = ratios[direction];
        std::printf(
            "%-9s ratio (layer/curl throughput): median %.2f, min %.2f, max %.2f  (target >= "
            "0.80)\n",
            direction == 0 ? "upload" : "download", Median(r),
            *std::min_element(r.begin(), r.end()), *std::max_element(r.begin(), r.end()));
    }
    // The pool lets go of its connections while the server is still up, and the directory goes
    // last because the testbed keeps its state in it until Stop.
    pool.Clear();
    CloseHandle(cancel);
    server.Stop();
    std::filesystem::remove_all(dir);
    return 0;
}
