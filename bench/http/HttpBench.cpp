// Upload (PUT from a file) and download (GET into a file) of one file over
// loopback HTTPS, through the request layer and through the `curl` tool, on
// the same server in this process and the same file. The rounds interleave
// the clients; each round gives a ratio (our throughput / curl's) per
// direction, reported as median and spread (min, max).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/FileBench.h"
#include "platform/handles/Handles.h"
#include "platform/paths/PathMap.h"
#include "service/backend/HttpConnectionPool.h"
#include "service/backend/HttpRequest.h"
#include "service/backend/tests/HttpTestServers.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::u16string Wide(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

// One curl process, one transfer; its output goes nowhere.
double RunCurl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"curl", "--silent", "--show-error", "--fail", "--http1.1"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunPeerTool(argv);
}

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
    const uint64_t bytes = mib << 20;
    WriteRandomFile(source, mib);
    const std::u16string sourcePath = HostPathToWindows(source).windowsPath;
    const std::u16string targetPath = HostPathToWindows(target).windowsPath;
    if (sourcePath.empty() || targetPath.empty()) {
        std::fprintf(stderr, "no Windows form for %s\n", dir.c_str());
        return 2;
    }

    const httptest::Certificates& certificates = httptest::TestCertificates();
    setenv("VX_HTTP_CA_FILE", certificates.caFile.c_str(), 1);
    httptest::TestServer server(httptest::TestServer::Kind::Https);
    std::atomic<uint64_t> uploaded{0};
    server.Routes().Put("/up", [&](const httplib::Request&, httplib::Response& response,
                                   const httplib::ContentReader& reader) {
        uint64_t seen = 0;
        reader([&](const char*, size_t n) {
            seen += n;
            return true;
        });
        uploaded = seen;
        response.set_content("stored", "text/plain");
    });
    server.Routes().Get("/down", [&](const httplib::Request&, httplib::Response& response) {
        auto file = std::make_shared<std::ifstream>(source, std::ios::binary);
        auto buffer = std::make_shared<std::vector<char>>(1 << 20);
        response.set_header("x-kavora-filesize", std::to_string(bytes));
        response.set_content_provider(
            size_t(bytes), "application/octet-stream",
            [file, buffer](size_t offset, size_t length, httplib::DataSink& sink) {
                file->seekg(std::streamoff(offset));
                file->read(buffer->data(), std::streamsize(std::min(length, buffer->size())));
                return sink.write(buffer->data(), size_t(file->gcount()));
            });
    });
    const std::string base = server.BaseUrl();

    HTTPConnectionPool pool;
    pool.Initialize(u"http-bench", 15);
    HANDLE cancel = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    auto ours = [&](bool upload) {
        HttpRequest request(upload ? u"PUT" : u"GET",
                            Wide(base + (upload ? "/up" : "/down")).c_str(), &pool, cancel);
        std::string answer;
        const Clock::time_point start = Clock::now();
        const int32_t status = upload ? request.UploadFile(sourcePath, 0, bytes, nullptr, answer)
                                      : request.DownloadFile(targetPath, nullptr);
        const double seconds = Seconds(start);
        if (status != 200 || (upload && uploaded != bytes) ||
            (!upload && std::filesystem::file_size(target) != bytes)) {
            std::fprintf(stderr, "transfer through the layer failed: %d\n", status);
            std::exit(2);
        }
        return seconds;
    };
    auto theirs = [&](bool upload) {
        const double seconds =
            upload ? RunCurl({"--cacert", certificates.caFile, "-T", source, base + "/up"})
                   : RunCurl({"--cacert", certificates.caFile, "-o", target, base + "/down"});
        if ((upload && uploaded != bytes) ||
            (!upload && std::filesystem::file_size(target) != bytes)) {
            std::fprintf(stderr, "transfer through curl failed\n");
            std::exit(2);
        }
        return seconds;
    };

    std::printf("file: %s, %llu MiB, %d rounds, HTTPS on loopback\n", source.c_str(),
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
    pool.Clear();
    CloseHandle(cancel);
    std::filesystem::remove_all(dir);
    return 0;
}
