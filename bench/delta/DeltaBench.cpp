// Signature, delta and patch of the codec against rdiff (librsync 2.3) with its
// defaults and with -b 8192, in one run on the same files, with ratios. rdiff
// runs as a subprocess; the codec runs in process, through the file layer the
// transfers use and on its own over buffered files.
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "platform/paths/PathMap.h"
#include "service/backend/KavDeltaFile.h"
#include "service/backend/KavFingerprint.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// --- file callbacks ---------------------------------------------------------

int64_t ReadFile(void* stream, uint8_t* buffer, size_t length) {
    auto* file = static_cast<FILE*>(stream);
    const size_t got = std::fread(buffer, 1, length, file);
    return got == 0 && std::ferror(file) ? -1 : int64_t(got);
}

// Positioned reads need no shared file position and no buffer refill.
int64_t ReadFileAt(void* stream, uint64_t offset, uint8_t* buffer, size_t length) {
    const ssize_t got = pread(fileno(static_cast<FILE*>(stream)), buffer, length, off_t(offset));
    return got < 0 ? -1 : int64_t(got);
}

int64_t WriteFile(void* stream, const uint8_t* header, size_t headerLength, const uint8_t* data,
                  size_t dataLength) {
    auto* file = static_cast<FILE*>(stream);
    if (headerLength != 0 && std::fwrite(header, 1, headerLength, file) != headerLength) {
        return -1;
    }
    if (dataLength != 0 && std::fwrite(data, 1, dataLength, file) != dataLength) {
        return -1;
    }
    return int64_t(headerLength + dataLength);
}

FILE* Open(const std::string& path, const char* mode) {
    FILE* file = std::fopen(path.c_str(), mode);
    if (file == nullptr) {
        std::fprintf(stderr, "cannot open %s\n", path.c_str());
        std::exit(2);
    }
    // Large stdio buffers: small codec reads and writes stay out of the kernel.
    std::setvbuf(file, nullptr, _IOFBF, 1 << 20);
    return file;
}

// The codec's own buffers when it runs without the file layer: 1 MiB each.
struct Buffers {
    size_t signature, delta, patchDelta, patchOld;
};
constexpr Buffers kLargeBuffers = {1 << 20, 1 << 20, 1 << 20, 1 << 20};

void Check(int64_t result, const char* what) {
    if (result != 0) {
        std::fprintf(stderr, "%s failed: %" PRId64 "\n", what, result);
        std::exit(2);
    }
}

// --- the codec, as the file layer runs it -----------------------------------

void OurSignature(const Buffers& b, const std::string& file, const std::string& signature) {
    FILE* in = Open(file, "rb");
    FILE* out = Open(signature, "wb");
    std::vector<uint8_t> buffer(b.signature);
    Check(KavFingerprint_signature(buffer.data(), buffer.size(), &ReadFile, in, &WriteFile, out,
                                   nullptr, nullptr),
          "signature");
    std::fclose(in);
    Check(std::fclose(out), "signature close");
}

void OurDelta(const Buffers& b, const std::string& signature, const std::string& file,
              const std::string& delta) {
    FILE* sig = Open(signature, "rb");
    FILE* in = Open(file, "rb");
    FILE* out = Open(delta, "wb");
    KavFingerprint state;
    if (KavFingerprint_read_signature(&state, &ReadFile, sig, UINT64_MAX) <= 0) {
        Check(1, "read signature");
    }
    std::fclose(sig);
    std::vector<uint8_t> buffer(b.delta);
    Check(KavFingerprint_delta(&state, buffer.data(), buffer.size(), &ReadFile, in, &WriteFile, out,
                               UINT64_MAX, nullptr, nullptr),
          "delta");
    std::fclose(in);
    Check(std::fclose(out), "delta close");
}

void OurPatch(const Buffers& b, const std::string& old, const std::string& delta,
              const std::string& file) {
    FILE* oldFile = Open(old, "rb");
    FILE* deltaFile = Open(delta, "rb");
    FILE* out = Open(file, "wb");
    std::vector<uint8_t> deltaBuffer(b.patchDelta), oldBuffer(b.patchOld);
    Check(KavFingerprint_patch(deltaBuffer.data(), deltaBuffer.size(), oldBuffer.data(),
                               oldBuffer.size(), &WriteFile, out, &ReadFileAt, oldFile, &ReadFile,
                               deltaFile, nullptr, nullptr),
          "patch");
    std::fclose(oldFile);
    std::fclose(deltaFile);
    Check(std::fclose(out), "patch close");
}

// --- the file layer, as the transfers run it ---------------------------------

std::u16string WindowsPath(const std::string& path) {
    const WindowsPathResult windows = HostPathToWindows(path);
    if (!windows.Ok()) {
        std::fprintf(stderr, "no Windows form for %s\n", path.c_str());
        std::exit(2);
    }
    return windows.windowsPath;
}

void CheckText(const char* failure, const char* what) {
    if (failure != nullptr) {
        std::fprintf(stderr, "%s failed: %s\n", what, failure);
        std::exit(2);
    }
}

// The buffer sizes of the transfers: 1 MiB to read the new file, and for the
// delta and the old file when patching.
constexpr size_t kTransferBufferBytes = 1 << 20;

void FileLayerSignature(const std::string& file, const std::string& signature) {
    CheckText(KavDeltaFile_signature(WindowsPath(file).c_str(), WindowsPath(signature).c_str()),
              "signature");
}

void FileLayerDelta(const std::string& signature, const std::string& file,
                    const std::string& delta) {
    CheckText(
        KavDeltaFile_delta(WindowsPath(signature).c_str(), WindowsPath(file).c_str(),
                           WindowsPath(delta).c_str(), kTransferBufferBytes, UINT64_MAX, UINT64_MAX, nullptr, nullptr),
        "delta");
}

void FileLayerPatch(const std::string& old, const std::string& delta, const std::string& file) {
    CheckText(KavDeltaFile_patch(WindowsPath(old).c_str(), WindowsPath(delta).c_str(),
                                 WindowsPath(file).c_str(), kTransferBufferBytes,
                                 kTransferBufferBytes, nullptr, nullptr),
              "patch");
}

// --- rdiff ------------------------------------------------------------------

void Run(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        std::fprintf(stderr, "cannot run %s\n", argv[0]);
        std::exit(2);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s %s failed\n", argv[0], argv[1]);
        std::exit(2);
    }
}

std::vector<std::string> Rdiff(const std::vector<std::string>& options, const char* command) {
    // --force lets each repetition overwrite the previous output.
    std::vector<std::string> args = {"/usr/bin/rdiff", "--force"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(command);
    return args;
}

// --- measuring --------------------------------------------------------------

template <typename F>
double BestSeconds(int repeat, F&& run) {
    double best = 1e30;
    for (int i = 0; i < repeat; ++i) {
        const auto start = Clock::now();
        run();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
}

uint64_t SizeOf(const std::string& path) {
    return fs::file_size(path);
}

bool SameFiles(const std::string& a, const std::string& b) {
    if (SizeOf(a) != SizeOf(b)) {
        return false;
    }
    FILE* fa = Open(a, "rb");
    FILE* fb = Open(b, "rb");
    std::vector<char> ba(1 << 20), bb(1 << 20);
    bool same = true;
    for (;;) {
        const size_t na = std::fread(ba.data(), 1, ba.size(), fa);
        const size_t nb = std::fread(bb.data(), 1, bb.size(), fb);
        if (na != nb || std::memcmp(ba.data(), bb.data(), na) != 0) {
            same = false;
            break;
        }
        if (na == 0) {
            break;
        }
    }
    std::fclose(fa);
    std::fclose(fb);
    return same;
}

struct Result {
    std::string tool;
    double signatureSeconds, deltaSeconds, patchSeconds;
    uint64_t signatureBytes, deltaBytes;
};

struct Tool {
    std::string name;
    enum Kind { kFileLayer, kCodec, kRdiff } kind;
    const Buffers* buffers;  // the codec's buffers
    std::vector<std::string> options;
};

Result Measure(const Tool& tool, const std::string& dir, const std::string& old,
               const std::string& file, int repeat) {
    const std::string signature = dir + "/sig", delta = dir + "/delta", out = dir + "/out";
    Result r{tool.name, 0, 0, 0, 0, 0};
    if (tool.kind == Tool::kFileLayer) {
        r.signatureSeconds = BestSeconds(repeat, [&] { FileLayerSignature(old, signature); });
        r.deltaSeconds = BestSeconds(repeat, [&] { FileLayerDelta(signature, file, delta); });
        r.patchSeconds = BestSeconds(repeat, [&] {
            fs::remove(out);
            FileLayerPatch(old, delta, out);
        });
    } else if (tool.kind == Tool::kCodec) {
        const Buffers& b = *tool.buffers;
        r.signatureSeconds = BestSeconds(repeat, [&] { OurSignature(b, old, signature); });
        r.deltaSeconds = BestSeconds(repeat, [&] { OurDelta(b, signature, file, delta); });
        r.patchSeconds = BestSeconds(repeat, [&] {
            fs::remove(out);
            OurPatch(b, old, delta, out);
        });
    } else {
        auto sig = Rdiff(tool.options, "signature");
        sig.insert(sig.end(), {old, signature});
        auto del = Rdiff(tool.options, "delta");
        del.insert(del.end(), {signature, file, delta});
        auto pat = Rdiff({}, "patch");
        pat.insert(pat.end(), {old, delta, out});
        r.signatureSeconds = BestSeconds(repeat, [&] { Run(sig); });
        r.deltaSeconds = BestSeconds(repeat, [&] { Run(del); });
        r.patchSeconds = BestSeconds(repeat, [&] {
            fs::remove(out);
            Run(pat);
        });
    }
    r.signatureBytes = SizeOf(signature);
    r.deltaBytes = SizeOf(delta);
    if (!SameFiles(out, file)) {
        std::fprintf(stderr, "%s: patched file differs from the new file\n", tool.name.c_str());
        std::exit(3);
    }
    return r;
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* f = Open(path, "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    Check(std::fclose(f), "write");
}

struct Pattern {
    const char* name;
    void (*make)(std::vector<uint8_t>* file, std::mt19937_64* random);
};

// One byte changed per 64 KiB on average, at random places.
void ScatteredEdits(std::vector<uint8_t>* file, std::mt19937_64* random) {
    const size_t edits = std::max<size_t>(1, file->size() >> 16);
    for (size_t i = 0; i < edits; ++i) {
        (*file)[(*random)() % file->size()] ^= uint8_t(1 + (*random)() % 255);
    }
}

// 64 new bytes inserted at 16 places spread over the file.
void Insertions(std::vector<uint8_t>* file, std::mt19937_64* random) {
    std::vector<uint8_t> result;
    result.reserve(file->size() + 16 * 64);
    const size_t step = file->size() / 16;
    size_t from = 0;
    for (size_t i = 0; i < 16; ++i) {
        const size_t at = i * step + (*random)() % step;
        result.insert(result.end(), file->begin() + from, file->begin() + at);
        for (int k = 0; k < 64; ++k) {
            result.push_back(uint8_t((*random)()));
        }
        from = at;
    }
    result.insert(result.end(), file->begin() + from, file->end());
    file->swap(result);
}

double MBps(uint64_t bytes, double seconds) {
    return double(bytes) / 1e6 / seconds;
}

void ShaLine() {
    std::vector<uint8_t> data(64 << 20, 0x5A);
    auto rate = [&](KavSha256Blocks blocks) {
        const double seconds = BestSeconds(3, [&] {
            KavSha256 ctx;
            KavSha256_init_with(&ctx, blocks);
            KavSha256_update(&ctx, data.data(), data.size());
            uint8_t digest[32];
            KavSha256_final(&ctx, digest);
        });
        return MBps(data.size(), seconds);
    };
    std::printf("codec SHA-256: portable %.0f MB/s", rate(KavSha256_portable_blocks()));
    if (KavSha256_hardware_blocks() != nullptr) {
        std::printf(", SHA instructions %.0f MB/s (used)\n", rate(KavSha256_hardware_blocks()));
    } else {
        std::printf(", no SHA instructions on this processor (portable used)\n");
    }
}

std::vector<uint8_t> RandomFile(uint64_t size, std::mt19937_64* random) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; i += 8) {
        const uint64_t word = (*random)();
        std::memcpy(bytes.data() + i, &word, std::min<size_t>(8, size - i));
    }
    return bytes;
}

// The delta size of scattered one-byte edits depends on where the edits fall
// (an edit near a cut moves it, and the chunks after it match again only
// later), so it is compared over several files.
void DeltaSizeOverSeeds(const std::string& dir, int seeds) {
    const uint64_t size = 64ull << 20;
    const std::string oldPath = dir + "/old", filePath = dir + "/new";
    const std::string signature = dir + "/sig", delta = dir + "/delta";
    std::printf("\ndelta bytes, 64 MiB, scattered 1-byte edits, codec / rdiff -b 8192:\n");
    std::vector<double> ratios;
    uint64_t oursTotal = 0, peerTotal = 0;
    for (int seed = 1; seed <= seeds; ++seed) {
        std::mt19937_64 random(uint64_t(seed) * 7919);
        std::vector<uint8_t> file = RandomFile(size, &random);
        WriteBytes(oldPath, file);
        ScatteredEdits(&file, &random);
        WriteBytes(filePath, file);
        OurSignature(kLargeBuffers, oldPath, signature);
        OurDelta(kLargeBuffers, signature, filePath, delta);
        const uint64_t ours = SizeOf(delta);
        auto sig = Rdiff({"-b", "8192"}, "signature");
        sig.insert(sig.end(), {oldPath, signature});
        auto del = Rdiff({"-b", "8192"}, "delta");
        del.insert(del.end(), {signature, filePath, delta});
        Run(sig);
        Run(del);
        const uint64_t peer = SizeOf(delta);
        ratios.push_back(double(ours) / double(peer));
        oursTotal += ours;
        peerTotal += peer;
        std::printf("  file %d: %" PRIu64 " / %" PRIu64 " = %.2fx\n", seed, ours, peer,
                    ratios.back());
    }
    std::sort(ratios.begin(), ratios.end());
    std::printf("  all files: %.2fx (median %.2fx, min %.2fx, max %.2fx)\n",
                double(oursTotal) / double(peerTotal), ratios[ratios.size() / 2], ratios.front(),
                ratios.back());
}

}  // namespace

int main(int argc, char** argv) {
    bool gib = false;
    int repeat = 3;
    int seeds = 5;
    std::string dir = "/dev/shm/vxdelta-bench-" + std::to_string(getpid());
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--gib") {
            gib = true;
        } else if (arg == "--repeat" && i + 1 < argc) {
            repeat = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--seeds" && i + 1 < argc) {
            seeds = std::max(0, std::atoi(argv[++i]));
        } else if (arg == "--dir" && i + 1 < argc) {
            dir = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s [--gib] [--repeat N] [--seeds N] [--dir PATH]\n",
                         argv[0]);
            return 2;
        }
    }
    fs::create_directories(dir);
    ShaLine();

    std::vector<uint64_t> sizes = {1ull << 20, 64ull << 20};
    if (gib) {
        sizes.push_back(1ull << 30);
    }
    const std::vector<Pattern> patterns = {{"scattered 1-byte edits", &ScatteredEdits},
                                           {"16 insertions of 64 B", &Insertions}};
    const std::vector<Tool> tools = {{"codec files", Tool::kFileLayer, nullptr, {}},
                                     {"codec 1M bufs", Tool::kCodec, &kLargeBuffers, {}},
                                     {"rdiff", Tool::kRdiff, nullptr, {}},
                                     {"rdiff -b 8192", Tool::kRdiff, nullptr, {"-b", "8192"}}};
    const size_t codecs = 2;

    std::printf("\n%-8s %-24s %-14s %9s %9s %11s %9s %9s %11s %9s %9s\n", "size", "pattern", "tool",
                "sig s", "sig MB/s", "sig bytes", "delta s", "dlt MB/s", "delta bytes", "patch s",
                "pat MB/s");
    for (uint64_t size : sizes) {
        std::mt19937_64 random(size);
        const std::vector<uint8_t> old = RandomFile(size, &random);
        const std::string oldPath = dir + "/old";
        WriteBytes(oldPath, old);
        const int runs = size >= (1ull << 30) ? 1 : repeat;
        for (const Pattern& pattern : patterns) {
            std::vector<uint8_t> file = old;
            pattern.make(&file, &random);
            const std::string filePath = dir + "/new";
            WriteBytes(filePath, file);
            const uint64_t fileSize = file.size();
            file.clear();
            file.shrink_to_fit();

            std::vector<Result> results;
            for (const Tool& tool : tools) {
                results.push_back(Measure(tool, dir, oldPath, filePath, runs));
                const Result& r = results.back();
                std::printf("%-8s %-24s %-14s %9.4f %9.0f %11" PRIu64 " %9.4f %9.0f %11" PRIu64
                            " %9.4f %9.0f\n",
                            (std::to_string(size >> 20) + " MiB").c_str(), pattern.name,
                            r.tool.c_str(), r.signatureSeconds, MBps(size, r.signatureSeconds),
                            r.signatureBytes, r.deltaSeconds, MBps(fileSize, r.deltaSeconds),
                            r.deltaBytes, r.patchSeconds, MBps(fileSize, r.patchSeconds));
            }
            for (size_t c = 0; c < codecs; ++c) {
                const Result& ours = results[c];
                for (size_t i = codecs; i < results.size(); ++i) {
                    const Result& peer = results[i];
                    std::printf(
                        "%-8s %-24s %-14s %9s %8.2fx %10.2fx %9s %8.2fx %10.2fx %9s %8.2fx\n", "",
                        ("  ratio " + ours.tool).c_str(), ("/ " + peer.tool).c_str(), "",
                        peer.signatureSeconds / ours.signatureSeconds,
                        double(ours.signatureBytes) / double(peer.signatureBytes), "",
                        peer.deltaSeconds / ours.deltaSeconds,
                        double(ours.deltaBytes) / double(peer.deltaBytes), "",
                        peer.patchSeconds / ours.patchSeconds);
                }
            }
        }
    }
    std::printf(
        "\nratios: throughput = codec / peer (above 1: the codec is faster); bytes = codec / peer "
        "(below 1: the codec's output is smaller)\n");
    if (seeds > 0) {
        DeltaSizeOverSeeds(dir, seeds);
    }
    fs::remove_all(dir);
    return 0;
}
