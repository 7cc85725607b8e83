// Small-file uploads per second and one large upload, into the testbed and
// into a plain handler that only stores the body, with the same libcurl
// driver over one reused connection each. Both servers run in this process on
// loopback; the runs alternate (the small uploads every few files), and each
// figure is the median of the repeats with its spread (lowest and highest).
#include <curl/curl.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/UploadBench.h"
#include "service/backend/KavSha256.h"
#include "testbed/Codec.h"
#include "testbed/Server.h"
#include "testbed/Wire.h"

namespace fs = std::filesystem;

namespace {

// Small uploads go to each server in turns of this many files. Not much
// fewer: the testbed's index writer commits after the answers have gone, and
// with short turns its work would fall in the plain handler's time.
constexpr size_t kFilesPerTurn = 250;

// The peer: stores each body into a file of its own, nothing else.
class PlainServer {
public:
    // Port() is valid as soon as the constructor returns: the port is bound here first, and only
    // then does the thread start to accept on it.
    explicit PlainServer(const std::string& dir) : dir_(dir) {
        server_.new_task_queue = [] { return new httplib::ThreadPool(8); };
        // The driver sends its uploads over one kept-alive connection. With a low limit the server
        // would close it in the middle of a run and the time of reconnecting would enter the
        // figure.
        server_.set_keep_alive_max_count(1000000);
        server_.Put("/store/(.*)", [this](const httplib::Request& req, httplib::Response& res,
                                          const httplib::ContentReader& reader) {
            // The part of the path after /store/ becomes the file name as it stands, and an
            // existing file of that name is overwritten.
            std::FILE* f = std::fopen((dir_ + "/" + req.matches[1].str()).c_str(), "wb");
            reader([&](const char* data, size_t length) {
                return f && std::fwrite(data, 1, length, f) == length;
            });
            // If the file could not be opened, the short circuit keeps fclose from a null pointer
            // and the answer is 500.
            const bool ok = f && std::fclose(f) == 0;
            res.status = ok ? 200 : 500;
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // stop() does nothing until the loop runs: a stop before it would hang the join.
        while (!server_.is_running()) {
            std::this_thread::yield();
        }
    }
    ~PlainServer() {
        server_.stop();
        thread_.join();
    }
    int Port() const { return port_; }

private:
    std::string dir_;
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

// A body source for libcurl: `size` bytes of a repeating block.
struct Source {
    // Borrowed: the block has to outlive the transfer, because ReadSource copies from it while
    // curl_easy_perform runs.
    const std::string* block;
    uint64_t size;
    uint64_t sent = 0;
};

// libcurl calls this until it has the whole body; a return of 0, once `sent` has reached `size`,
// means the end.
size_t ReadSource(char* buffer, size_t size, size_t count, void* user) {
    auto* source = static_cast<Source*>(user);
    const uint64_t left = source->size - source->sent;
    size_t n = std::min<uint64_t>(left, size * count);
    const size_t offset = size_t(source->sent % source->block->size());
    // One call does not cross the end of the block. With a block of 10 bytes, 8 sent and 20 left,
    // the offset is 8 and only 2 bytes are copied; the next call starts again at offset 0 and can
    // copy 10.
    n = std::min(n, source->block->size() - offset);
    std::memcpy(buffer, source->block->data() + offset, n);
    source->sent += n;
    return n;
}

// Drops the response body. It has to report the full count, as libcurl takes any other number for
// a write error and fails the transfer.
size_t Discard(char*, size_t size, size_t count, void*) {
    return size * count;
}

// Holds one easy handle for its whole life. libcurl keeps the connection with the handle, so one
// Driver for each server gives each a connection that is used again from upload to upload.
class Driver {
public:
    Driver() : curl_(curl_easy_init()) {}
    ~Driver() { curl_easy_cleanup(curl_); }

    // One PUT; the status, or -1 on a transport failure.
    int Put(const std::string& url, const std::vector<std::string>& headers,
            const std::string& block, uint64_t size) {
        // The list belongs to this call: libcurl only refers to it, so it is freed after the
        // transfer and not before.
        curl_slist* list = nullptr;
        for (const std::string& h : headers) list = curl_slist_append(list, h.c_str());
        list = curl_slist_append(list, "Content-Type: binary/octet-stream");
        // A header name without a value removes the header. Otherwise libcurl may send "Expect:
        // 100-continue" with larger bodies and wait for the server's go-ahead, which would be
        // measured too.
        list = curl_slist_append(list, "Expect:");
        Source source{&block, size};
        curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl_, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(curl_, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
        curl_easy_setopt(curl_, CURLOPT_INFILESIZE_LARGE, curl_off_t(size));
        curl_easy_setopt(curl_, CURLOPT_READFUNCTION, &ReadSource);
        // `source` is on the stack, so the pointer left in the handle is stale after the return.
        // Each Put sets it anew before it performs.
        curl_easy_setopt(curl_, CURLOPT_READDATA, &source);
        curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &Discard);
        curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, list);
        const CURLcode rc = curl_easy_perform(curl_);
        curl_slist_free_all(list);
        // An HTTP error such as 500 is still CURLE_OK here and comes back as its status; -1 is
        // left for transfers that did not complete.
        if (rc != CURLE_OK)
            return -1;
        int64_t status = 0;
        curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
        return int(status);
    }

private:
    CURL* curl_;
};

// Hashes the same bytes that ReadSource sends: the block over and over, the last time only as far
// as `size` reaches. For a block of 1 MiB and a size of 2.5 MiB the updates are 1, 1 and 0.5 MiB.
std::string Sha256Of(const std::string& block, uint64_t size) {
    KavSha256 sha;
    KavSha256_init(&sha);
    for (uint64_t done = 0; done < size;) {
        const size_t n = size_t(std::min<uint64_t>(block.size(), size - done));
        KavSha256_update(&sha, reinterpret_cast<const uint8_t*>(block.data()), n);
        done += n;
    }
    uint8_t digest[KAV_SHA256_BYTES];
    KavSha256_final(&sha, digest);
    return testbed::HexDigest(digest);
}

void Report(const char* what, const char* unit, const std::vector<double>& testbed,
            const std::vector<double>& plain) {
    const BenchStats t = Summarize(testbed), p = Summarize(plain);
    std::vector<double> ratios;
    // The ratio is taken within each repeat and summarized afterwards, so its median need not
    // equal the quotient of the two medians. Above 1 the testbed was faster. Both lists need one
    // entry for each repeat, in the same order.
    for (size_t i = 0; i < testbed.size(); ++i) ratios.push_back(testbed[i] / plain[i]);
    const BenchStats r = Summarize(ratios);
    std::printf(
        "%-22s testbed %10.1f %s [%.1f..%.1f]   plain %10.1f %s [%.1f..%.1f]   ratio %.2f "
        "[%.2f..%.2f]\n",
        what, t.median, unit, t.low, t.high, p.median, unit, p.low, p.high, r.median, r.low,
        r.high);
}

}  // namespace

int main(int argc, char** argv) {
    UploadBenchSettings settings;
    settings.dir = (fs::temp_directory_path() / "vx-testbed-bench").string();
    if (!settings.Parse(argc, argv, "testbed_bench")) {
        return 2;
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    std::error_code ec;
    // The whole directory is deleted here and again at the end, so it must hold nothing worth
    // keeping. Errors are ignored, as on a first run there is nothing to remove.
    fs::remove_all(settings.dir, ec);
    // The plain handler opens its files directly and creates no folders, so its folder has to
    // exist before the first upload.
    fs::create_directories(settings.dir + "/plain", ec);

    testbed::Testbed server;
    testbed::Options options;
    options.stateDir = settings.dir + "/testbed";
    std::string error;
    if (!server.Start(options, &error)) {
        std::fprintf(stderr, "testbed: %s\n", error.c_str());
        return 1;
    }
    PlainServer plain(settings.dir + "/plain");
    std::string testbedUrl, vaultToken;
    {
        const std::string text = server.EndpointText();
        const auto lines = testbed::ParseConfig(text, &error);
        // The endpoint's address is taken from the server's own configuration text; if several
        // lines carry http_url, the last one counts.
        for (const auto& line : *lines) {
            if (line.values.count("http_url"))
                testbedUrl = line.values.at("http_url");
        }
        // The state is shared with the running server, so it is read and changed under its mutex.
        // The enclosing block ends the lock before the uploads begin.
        std::lock_guard lock(server.state.mutex);
        const auto& account = server.state.Accounts().begin()->second;
        vaultToken =
            server.state.IssueToken(testbed::TokenKind::Vault, account.userId,
                                    server.state.VaultsOf(account.userId).front()->id, "bench");
        // The quota of the vault is raised far beyond what the repeats can upload. Half the range
        // rather than the maximum leaves room to add sizes to it without wrapping.
        server.state.FindVault(server.state.VaultsOf(account.userId).front()->id)->quotaBytes =
            UINT64_MAX / 2;
    }
    const std::string plainUrl = "http://127.0.0.1:" + std::to_string(plain.Port());

    std::string smallBlock(settings.fileBytes, '\0');
    // 131 is odd, so the pattern runs through all 256 byte values before it repeats; it starts 7,
    // 138, 13.
    for (size_t i = 0; i < smallBlock.size(); ++i) smallBlock[i] = char(i * 131 + 7);
    std::string largeBlock(1 << 20, '\0');
    for (size_t i = 0; i < largeBlock.size(); ++i) largeBlock[i] = char((i * 2654435761u) >> 13);
    const uint64_t largeBytes = uint64_t(settings.largeMiB) << 20;
    // Computed once, outside the timed part, since the large body has the same bytes in every
    // round. With a large size of 0 there is no large run and no hash.
    const std::string largeHash = largeBytes ? Sha256Of(largeBlock, largeBytes) : "";

    Driver toTestbed, toPlain;
    std::vector<double> smallTestbed, smallPlain, largeTestbed, largePlain;
    int failures = 0;
    for (int round = 0; round < settings.repeat; ++round) {
        const auto upload = [&](Driver& driver, bool intoTestbed, const std::string& name,
                                const std::string& block, uint64_t size, const std::string& hex) {
            // The plain handler gets neither the token nor the hash and size headers; `hex` is
            // used only for the testbed.
            if (!intoTestbed)
                return driver.Put(plainUrl + "/store/" + name, {}, block, size);
            return driver.Put(
                testbedUrl + "/pyrel/files/",
                {"Authorization: " + vaultToken, "x-kavora-endpointid: bench",
                 "x-kavora-filename: " + testbed::Base64Encode(name),
                 "x-kavora-filehash: SHA256 " + hex, "x-kavora-filesize: " + std::to_string(size)},
                block, size);
        };
        // The two servers take turns every few files, so that a change of the
        // machine's load falls on both alike.
        double seconds[2] = {0, 0};
        for (size_t first = 0; first < settings.files; first += kFilesPerTurn) {
            // The last turn may be shorter: 600 files make the turns 0 to 249, 250 to 499 and 500
            // to 599.
            const size_t last = std::min(settings.files, first + kFilesPerTurn);
            for (const bool intoTestbed : {true, false}) {
                Driver& driver = intoTestbed ? toTestbed : toPlain;
                const auto start = std::chrono::steady_clock::now();
                for (size_t i = first; i < last; ++i) {
                    // Each file its own content, as a client's files are.
                    const std::string name = "s" + std::to_string(round) + "-" + std::to_string(i);
                    // Only the start of the block changes from file to file. A block shorter than
                    // the name takes as many of the name's bytes as fit.
                    std::memcpy(smallBlock.data(), name.data(),
                                std::min(name.size(), smallBlock.size()));
                    // Has to follow the copy of the name, which changes the content. The hash is
                    // computed for the plain handler too, although it does not use it, so that
                    // this cost is in both times.
                    const std::string hash = Sha256Of(smallBlock, smallBlock.size());
                    failures += upload(driver, intoTestbed, name, smallBlock, smallBlock.size(),
                                       hash) != 200;
                }
                // Index 0 collects the testbed's turns and index 1 the plain handler's, over the
                // whole round.
                seconds[intoTestbed ? 0 : 1] += SecondsSince(start);
            }
        }
        smallTestbed.push_back(double(settings.files) / seconds[0]);
        smallPlain.push_back(double(settings.files) / seconds[1]);
        if (largeBytes == 0)
            continue;
        for (const bool intoTestbed : {true, false}) {
            Driver& driver = intoTestbed ? toTestbed : toPlain;
            const auto start = std::chrono::steady_clock::now();
            const std::string name = "large-" + std::to_string(round);
            // Anything but 200 counts as one failure, also the -1 of a broken transfer; the run
            // goes on and the exit code tells at the end.
            failures += upload(driver, intoTestbed, name, largeBlock, largeBytes, largeHash) != 200;
            (intoTestbed ? largeTestbed : largePlain)
                .push_back(double(largeBytes >> 20) / SecondsSince(start));
            // After the clock has been read, so the deletion is not measured. In the testbed's
            // turn there is no such file yet and the call does nothing.
            fs::remove(settings.dir + "/plain/" + name, ec);
        }
    }
    std::printf(
        "testbed_bench: %d repeats, %zu files of %zu bytes, one file of %zu MiB (median "
        "[lowest..highest])\n",
        settings.repeat, settings.files, settings.fileBytes, settings.largeMiB);
    Report("small uploads", "files/s", smallTestbed, smallPlain);
    if (largeBytes)
        Report("large upload", "MiB/s", largeTestbed, largePlain);
    // The testbed is stopped before the directory with its state is deleted.
    server.Stop();
    fs::remove_all(settings.dir, ec);
    curl_global_cleanup();
    // The figures are printed even so, but the exit code marks them as not to be relied on.
    if (failures) {
        std::fprintf(stderr, "testbed_bench: %d uploads failed\n", failures);
        return 1;
    }
    return 0;
}
