// Signature, delta and patch of the codec against librsync 2.3 called in
// process (with the transfer's patch buffers of 256 KiB, and with its own
// defaults), and against rdiff with its defaults and with -b 8192 as a
// subprocess, in one run on the same files. The codec runs through the
// transfers (the file layer, the delta's bounds, a patch into a temporary file
// that is synced and moved over the target) and on its own over buffered
// files; librsync's patch does the same work as the transfer's. Each
// operation is repeated with the tools taking turns, and reported as the
// median time with its spread (lowest and highest) and the ratio of medians
// with the spread of the per-repeat ratios.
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
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <librsync.h>

#include "platform/paths/PathMap.h"
#include "service/backend/DeltaTransfer.h"
#include "service/backend/KavDeltaFile.h"
#include "service/backend/KavFingerprint.h"

// posix_spawn takes the child's environment as an argument, and POSIX leaves the declaration of
// environ to the program. Run passes it on, so rdiff sees the same environment as this process.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// --- file callbacks ---------------------------------------------------------

int64_t ReadFile(void* stream, uint8_t* buffer, size_t length) {
    auto* file = static_cast<FILE*>(stream);
    const size_t got = std::fread(buffer, 1, length, file);
    // An error counts only when no byte came with it: bytes read before the error are handed over
    // first. Zero without an error means the end of the file.
    return got == 0 && std::ferror(file) ? -1 : int64_t(got);
}

// Positioned reads need no shared file position and no buffer refill.
int64_t ReadFileAt(void* stream, uint64_t offset, uint8_t* buffer, size_t length) {
    // The read goes to the descriptor behind the FILE and bypasses the stdio buffer that Open
    // attached. A short count is returned as it is, and 0 means the offset is at or past the end.
    const ssize_t got = pread(fileno(static_cast<FILE*>(stream)), buffer, length, off_t(offset));
    return got < 0 ? -1 : int64_t(got);
}

// Writes the two pieces back to back as one logical write and returns the sum of their lengths, or
// -1 if either falls short. Either piece may be empty; its pointer is then not used.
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

// Ends the process with status 2 on failure, so callers use the result without a null check. The
// buffer size is set right after opening because setvbuf has to come before any other operation on
// the stream.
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

// The codec's own buffers when it runs without the file layer: 1 MiB each,
// allocated and touched once, so that the codec rows time the codec and not
// the page faults of fresh buffers (which cost milliseconds on some virtual
// machines).
struct Buffers {
    // Patching needs two buffers at the same time, one for the delta and one for the old file,
    // which is why it has a pair of its own.
    std::vector<uint8_t> signature, delta, patchDelta, patchOld;
};
// The vectors are built on the first call, and their constructor writes a zero to every byte,
// which is what touches the pages. Later calls return the same object, so its contents carry over
// from one operation to the next.
Buffers& LargeBuffers() {
    static Buffers buffers{std::vector<uint8_t>(1 << 20), std::vector<uint8_t>(1 << 20),
                           std::vector<uint8_t>(1 << 20), std::vector<uint8_t>(1 << 20)};
    return buffers;
}

// Any nonzero value counts as failure. That fits the codec's results, fclose and rename, and also
// a condition that is true on failure, which arrives here as 1.
void Check(int64_t result, const char* what) {
    if (result != 0) {
        std::fprintf(stderr, "%s failed: %" PRId64 "\n", what, result);
        std::exit(2);
    }
}

// --- the codec, as the file layer runs it -----------------------------------

void OurSignature(Buffers& b, const std::string& file, const std::string& signature) {
    FILE* in = Open(file, "rb");
    FILE* out = Open(signature, "wb");
    std::vector<uint8_t>& buffer = b.signature;
    Check(KavFingerprint_signature(buffer.data(), buffer.size(), &ReadFile, in, &WriteFile, out,
                                   nullptr, nullptr),
          "signature");
    std::fclose(in);
    // With a 1 MiB stdio buffer, the last bytes may reach the kernel only in fclose, so a full
    // disk can show up first here. The input was only read, so its close has nothing to report.
    Check(std::fclose(out), "signature close");
}

void OurDelta(Buffers& b, const std::string& signature, const std::string& file,
              const std::string& delta) {
    FILE* sig = Open(signature, "rb");
    FILE* in = Open(file, "rb");
    FILE* out = Open(delta, "wb");
    KavFingerprint state;
    // The signature is loaded into state before the new file is read, since the delta is computed
    // against it. A result of zero is treated as failure too, and the 1 given to Check forces the
    // exit.
    if (KavFingerprint_read_signature(&state, &ReadFile, sig, UINT64_MAX) <= 0) {
        Check(1, "read signature");
    }
    std::fclose(sig);
    std::vector<uint8_t>& buffer = b.delta;
    Check(KavFingerprint_delta(&state, buffer.data(), buffer.size(), &ReadFile, in, &WriteFile, out,
                               UINT64_MAX, nullptr, nullptr),
          "delta");
    std::fclose(in);
    Check(std::fclose(out), "delta close");
}

// The delta is read front to back through ReadFile, while the old file is read at the offsets the
// codec asks for through ReadFileAt. The output must be another file than the old one: opening it
// with "wb" empties it before the first read.
void OurPatch(Buffers& b, const std::string& old, const std::string& delta,
              const std::string& file) {
    FILE* oldFile = Open(old, "rb");
    FILE* deltaFile = Open(delta, "rb");
    FILE* out = Open(file, "wb");
    std::vector<uint8_t>&deltaBuffer = b.patchDelta, &oldBuffer = b.patchOld;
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
    // The file layer takes Windows paths in UTF-16, while the benchmark works with host paths. A
    // path with no Windows form ends the run.
    const WindowsPathResult windows = HostPathToWindows(path);
    if (!windows.Ok()) {
        std::fprintf(stderr, "no Windows form for %s\n", path.c_str());
        std::exit(2);
    }
    return windows.windowsPath;
}

// Counterpart of Check for calls that return a null pointer on success and a failure text
// otherwise.
void CheckText(const char* failure, const char* what) {
    if (failure != nullptr) {
        std::fprintf(stderr, "%s failed: %s\n", what, failure);
        std::exit(2);
    }
}

void FileLayerSignature(const std::string& file, const std::string& signature) {
    // Both converted paths are temporaries that live until the end of the full expression, so the
    // pointers from c_str stay valid for the whole call.
    CheckText(KavDeltaFile_signature(WindowsPath(file).c_str(), WindowsPath(signature).c_str()),
              "signature");
}

// The transfer's delta, bounded as the back-end client bounds it.
void TransferDelta(const std::string& signature, const std::string& file,
                   const std::string& delta) {
    const uint64_t size = fs::file_size(file);
    CDeltaTransfer transfer;
    // Both limits grow with the input. For a new file of 64 MiB the last one is 67108864 +
    // 33554432 + 1024 = 100664320 bytes; the other is the number of whole entries that fit in the
    // signature file, plus one.
    if (transfer.CreateDelta(WindowsPath(file), WindowsPath(signature), WindowsPath(delta),
                             fs::file_size(signature) / KAV_SIGNATURE_ENTRY_BYTES + 1,
                             size + size / 2 + 1024) != 0) {
        std::fprintf(stderr, "transfer delta failed\n");
        std::exit(2);
    }
}

// The patched content ends up in target itself, so RunOperation compares target, not run.out, with
// the new file.
void TransferPatch(const std::string& target, const std::string& delta) {
    CDeltaTransfer transfer;
    if (transfer.ApplyPatch(WindowsPath(target), WindowsPath(delta)) != 0) {
        std::fprintf(stderr, "transfer patch failed\n");
        std::exit(2);
    }
}

// --- librsync in process ----------------------------------------------------

constexpr int kPeerBufferBytes = 256 << 10;

// Only RS_DONE means that a librsync job ran to completion; every other result ends the run with
// librsync's own text for it.
void CheckRs(rs_result result, const char* what) {
    if (result != RS_DONE) {
        std::fprintf(stderr, "librsync %s failed: %s\n", what, rs_strerror(result));
        std::exit(2);
    }
}

// Like Open, but the stream keeps stdio's default buffer, so the buffer sizes set for librsync in
// RunOperation are not combined with a 1 MiB one.
FILE* OpenPlain(const std::string& path, const char* mode) {
    FILE* file = std::fopen(path.c_str(), mode);
    if (file == nullptr) {
        std::fprintf(stderr, "cannot open %s\n", path.c_str());
        std::exit(2);
    }
    return file;
}

void RsSignature(const std::string& file, const std::string& signature) {
    FILE* in = OpenPlain(file, "rb");
    FILE* out = OpenPlain(signature, "wb");
    // Zero for the block length, the strong sum length and the magic number leaves each choice to
    // librsync. The cast is needed because C++ does not convert an integer to an enum by itself.
    CheckRs(rs_sig_file(in, out, 0, 0, rs_magic_number(0), nullptr), "signature");
    std::fclose(in);
    Check(std::fclose(out), "librsync signature close");
}

void RsDelta(const std::string& signature, const std::string& file, const std::string& delta) {
    FILE* sig = OpenPlain(signature, "rb");
    rs_signature_t* sums = nullptr;
    // rs_loadsig_file allocates the signature and stores it in sums; this function owns it from
    // here until rs_free_sumset.
    CheckRs(rs_loadsig_file(sig, &sums, nullptr), "load signature");
    std::fclose(sig);
    // The hash table must be built after loading and before the delta, which looks up the block
    // sums in it.
    CheckRs(rs_build_hash_table(sums), "hash table");
    FILE* in = OpenPlain(file, "rb");
    FILE* out = OpenPlain(delta, "wb");
    CheckRs(rs_delta_file(sums, in, out, nullptr), "delta");
    rs_free_sumset(sums);
    std::fclose(in);
    Check(std::fclose(out), "librsync delta close");
}

// The transfer's work: the new content into a temporary file beside the
// target, flushed and synced, then moved over the target.
void RsPatch(const std::string& target, const std::string& delta) {
    // The temporary file lies in the target's own directory because rename works only within one
    // file system. mkstemp replaces the six X in place, so it needs the string's writable data,
    // and temp then holds the real name.
    std::string temp = fs::path(target).parent_path().string() + "/rsXXXXXX";
    const int fd = mkstemp(temp.data());
    if (fd < 0) {
        std::fprintf(stderr, "no temporary file\n");
        std::exit(2);
    }
    // The stream takes over the descriptor: fclose closes it, and fd must not be closed
    // separately. Until then fd stays usable for fsync.
    FILE* out = fdopen(fd, "wb");
    FILE* basis = OpenPlain(target, "rb");
    FILE* deltaFile = OpenPlain(delta, "rb");
    CheckRs(rs_patch_file(basis, deltaFile, out, nullptr), "patch");
    std::fclose(basis);
    std::fclose(deltaFile);
    // The order matters: fflush moves the bytes still held by stdio to the kernel, and fsync can
    // only sync what the kernel already has. The whole condition is 1 if either step fails, which
    // Check reports.
    Check(std::fflush(out) != 0 || fsync(fd) != 0, "librsync patch sync");
    Check(std::fclose(out), "librsync patch close");
    // The move comes last, so the target keeps its old content until the new one is complete and
    // synced.
    Check(std::rename(temp.c_str(), target.c_str()), "librsync patch rename");
}

// --- rdiff ------------------------------------------------------------------

void Run(std::vector<std::string> args) {
    // argv holds pointers into the strings of args, which is a copy of the caller's list because
    // posix_spawn wants writable char pointers. The list must not change while argv is in use.
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    // The argument array has to end with a null pointer.
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn returns an error number instead of setting errno, and takes argv[0] as a path
    // without searching PATH.
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        std::fprintf(stderr, "cannot run %s\n", argv[0]);
        std::exit(2);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal has no exit status, so WIFEXITED is tested first. Some failures
    // to start the program also appear only here, as exit status 127.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s %s failed\n", argv[0], argv[1]);
        std::exit(2);
    }
}

std::vector<std::string> Rdiff(const std::vector<std::string>& options, const char* command) {
    // --force lets each repetition overwrite the previous output.
    std::vector<std::string> args = {"/usr/bin/rdiff", "--force"};
    // The options go before the command, and the caller appends the file names after it, as in
    // "/usr/bin/rdiff --force -b 8192 delta sig new out".
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(command);
    return args;
}

// --- measuring --------------------------------------------------------------

double Seconds(const std::function<void()>& run) {
    // The time covers the whole call. For the in-process tools that includes opening and closing
    // the files, and for rdiff also starting the process and waiting for it. A steady clock is not
    // moved by changes of the system time.
    const auto start = Clock::now();
    run();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Times of one operation's repeats, in run order.
struct Times {
    std::vector<double> seconds;
    // Sorts a copy, because seconds must stay in run order: main pairs entry r of two tools for
    // the per-repeat ratios. An even count averages the two middle values, so 3, 1, 2, 10 gives (2
    // + 3) / 2 = 2.5. At least one time must have been recorded; the same holds for Min and Max.
    double Median() const {
        std::vector<double> sorted = seconds;
        std::sort(sorted.begin(), sorted.end());
        const size_t n = sorted.size();
        return n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    }
    double Min() const { return *std::min_element(seconds.begin(), seconds.end()); }
    double Max() const { return *std::max_element(seconds.begin(), seconds.end()); }
};

uint64_t SizeOf(const std::string& path) {
    return fs::file_size(path);
}

// Compares the sizes first and reads the contents only if they agree, in blocks of 1 MiB.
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
        // The counts are compared before the bytes, so memcmp looks only at bytes that both reads
        // delivered.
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

// The order is the order of work: a delta needs the tool's signature and a patch needs its delta.
// kOperations is the count, used as array size and loop end, so a new operation belongs before it
// and needs a name in kOperationNames.
enum Operation { kSignature, kDelta, kPatch, kOperations };
const char* const kOperationNames[kOperations] = {"signature", "delta", "patch"};

struct Tool {
    std::string name;
    // Selects the branch in RunOperation, and with it where a patch leaves its result.
    enum Kind { kTransfer, kCodec, kLibrsync, kRdiff } kind;
    std::vector<std::string> options;  // rdiff's
    int peerBufferBytes = 0;           // librsync's buffers (0: its defaults)
};

// One tool's files and times on one pair of files.
struct ToolRun {
    // Points into main's list of tools, which must outlive the run and must not be resized
    // meanwhile.
    const Tool* tool;
    // Signature and delta have a path per tool, so each tool reads back its own output. The out
    // path is the same for all tools and is overwritten by each patch that uses it.
    std::string signature, delta, out;
    Times times[kOperations];
};

// Runs one repeat of one operation for one tool. All preparation happens before the clock starts:
// the copy of the old file, librsync's buffer sizes and rdiff's argument list. The time is then
// appended to the run, and the first patch is verified outside the timing.
void RunOperation(ToolRun& run, Operation operation, const std::string& old,
                  const std::string& file, const std::string& target) {
    const Tool& tool = *run.tool;
    // Each patch starts from the old file; the copy is not timed.
    if (operation == kPatch) {
        fs::copy_file(old, target, fs::copy_options::overwrite_existing);
    }
    std::function<void()> work;
    switch (tool.kind) {
        case Tool::kTransfer:
            // Each lambda has its own type, and the conditional operator needs a common one, so
            // one side is wrapped in std::function and the other converts to it. The captures by
            // reference are fine because work runs before this function returns.
            work = operation == kSignature
                       ? std::function<void()>([&] { FileLayerSignature(old, run.signature); })
                   : operation == kDelta
                       ? [&] { TransferDelta(run.signature, file, run.delta); }
                       : std::function<void()>([&] { TransferPatch(target, run.delta); });
            break;
        case Tool::kCodec:
            work = operation == kSignature ? std::function<void()>([&] {
                OurSignature(LargeBuffers(), old, run.signature);
            })
                   : operation == kDelta
                       ? [&] { OurDelta(LargeBuffers(), run.signature, file, run.delta); }
                       : std::function<void()>(
                             [&] { OurPatch(LargeBuffers(), target, run.delta, run.out); });
            break;
        case Tool::kLibrsync:
            // These are globals of librsync, shared by both librsync rows, so they are set before
            // each run: one row needs 262144, and the next may need 0 again for the defaults.
            rs_inbuflen = rs_outbuflen = tool.peerBufferBytes;
            work = operation == kSignature
                       ? std::function<void()>([&] { RsSignature(old, run.signature); })
                   : operation == kDelta
                       ? [&] { RsDelta(run.signature, file, run.delta); }
                       : std::function<void()>([&] { RsPatch(target, run.delta); });
            break;
        case Tool::kRdiff: {
            std::vector<std::string> args;
            if (operation == kSignature) {
                args = Rdiff(tool.options, "signature");
                args.insert(args.end(), {old, run.signature});
            } else if (operation == kDelta) {
                args = Rdiff(tool.options, "delta");
                args.insert(args.end(), {run.signature, file, run.delta});
            } else {
                // The tool's options are left out here, so both rdiff rows run the same patch
                // command and differ only in the signature and delta they start from.
                args = Rdiff({}, "patch");
                args.insert(args.end(), {target, run.delta, run.out});
            }
            // args is captured by value because it goes out of scope at the end of this case,
            // before work is called.
            work = [args] { Run(args); };
            break;
        }
    }
    // One time is added per call, so index r in seconds is repeat r for every tool.
    run.times[operation].seconds.push_back(Seconds(work));
    // The patched file must be the new file: checked once per tool.
    if (operation == kPatch && run.times[kPatch].seconds.size() == 1) {
        // The transfer and RsPatch replace target, while the codec on its own and rdiff leave
        // target alone and write run.out.
        const bool inPlace = tool.kind == Tool::kTransfer || tool.kind == Tool::kLibrsync;
        if (!SameFiles(inPlace ? target : run.out, file)) {
            std::fprintf(stderr, "%s: patched file differs from the new file\n", tool.name.c_str());
            std::exit(3);
        }
    }
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* f = Open(path, "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    Check(std::fclose(f), "write");
}

struct Pattern {
    const char* name;
    // Changes the file in place and may make it longer. It draws from the caller's generator, so
    // the result depends on everything drawn before.
    void (*make)(std::vector<uint8_t>* file, std::mt19937_64* random);
};

// One byte changed per 64 KiB on average, at random places.
void ScatteredEdits(std::vector<uint8_t>* file, std::mt19937_64* random) {
    // The shift divides by 65536: 1 MiB gets 16 edits and 64 MiB gets 1024. A file below 64 KiB
    // still gets one.
    const size_t edits = std::max<size_t>(1, file->size() >> 16);
    // Each edit XORs a byte with a value from 1 to 255, never 0, so it really changes that byte.
    // Two edits may hit the same place. The file must not be empty, since its size is the divisor
    // for the position.
    for (size_t i = 0; i < edits; ++i) {
        (*file)[(*random)() % file->size()] ^= uint8_t(1 + (*random)() % 255);
    }
}

// 64 new bytes inserted at 16 places spread over the file.
void Insertions(std::vector<uint8_t>* file, std::mt19937_64* random) {
    std::vector<uint8_t> result;
    result.reserve(file->size() + 16 * 64);
    // The file is treated as 16 equal stretches with one insertion in each. It must have at least
    // 16 bytes, or step would be 0 and the modulo below undefined.
    const size_t step = file->size() / 16;
    size_t from = 0;
    for (size_t i = 0; i < 16; ++i) {
        // The place lies within stretch i, so the places never go backwards and from is never past
        // at. For 1 MiB, step is 65536 and i = 2 gives a place from 131072 to 196607.
        const size_t at = i * step + (*random)() % step;
        result.insert(result.end(), file->begin() + from, file->begin() + at);
        for (int k = 0; k < 64; ++k) {
            result.push_back(uint8_t((*random)()));
        }
        from = at;
    }
    // Copies what follows the last insertion, including any bytes left over from the division by
    // 16. The result is 1024 bytes longer than the input, exactly what was reserved.
    result.insert(result.end(), file->begin() + from, file->end());
    file->swap(result);
}

// Counts megabytes of 1000000 bytes, while file sizes are in MiB: 64 MiB in 0.1 s is about 671
// MB/s.
double MBps(uint64_t bytes, double seconds) {
    return double(bytes) / 1e6 / seconds;
}

void ShaLine() {
    std::vector<uint8_t> data(64 << 20, 0x5A);
    auto rate = [&](KavSha256Blocks blocks) {
        // Keeps the fastest of three passes; the huge start value is replaced by the first one.
        double seconds = 1e30;
        for (int i = 0; i < 3; ++i) {
            seconds = std::min(seconds, Seconds([&] {
                                   KavSha256 ctx;
                                   KavSha256_init_with(&ctx, blocks);
                                   KavSha256_update(&ctx, data.data(), data.size());
                                   uint8_t digest[32];
                                   KavSha256_final(&ctx, digest);
                               }));
        }
        return MBps(data.size(), seconds);
    };
    std::printf("codec SHA-256: portable %.0f MB/s", rate(KavSha256_portable_blocks()));
    // A null pointer means there is no hardware version, so this test has to come before the
    // pointer is given to rate.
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
        // Copies 8 bytes at a time and cuts the last word to what is left: for 13 bytes the second
        // round, at i = 8, copies 5.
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
        // The seed depends only on the file's number, so every run of the benchmark compares the
        // same files. The edits below continue the same generator.
        std::mt19937_64 random(uint64_t(seed) * 7919);
        std::vector<uint8_t> file = RandomFile(size, &random);
        WriteBytes(oldPath, file);
        ScatteredEdits(&file, &random);
        WriteBytes(filePath, file);
        OurSignature(LargeBuffers(), oldPath, signature);
        OurDelta(LargeBuffers(), signature, filePath, delta);
        // The size is taken now because rdiff writes its signature and delta to the same two
        // paths.
        const uint64_t ours = SizeOf(delta);
        auto sig = Rdiff({"-b", "8192"}, "signature");
        sig.insert(sig.end(), {oldPath, signature});
        auto del = Rdiff({"-b", "8192"}, "delta");
        del.insert(del.end(), {signature, filePath, delta});
        // The signature must be finished first, since the delta command reads it.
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
    // The ratio of the totals weighs each file by its delta's size, while the median treats the
    // files alike. The index size / 2 is the middle of an odd count and the upper middle of an
    // even one, and it needs at least one file.
    std::printf("  all files: %.2fx (median %.2fx, min %.2fx, max %.2fx)\n",
                double(oursTotal) / double(peerTotal), ratios[ratios.size() / 2], ratios.front(),
                ratios.back());
}

}  // namespace

int main(int argc, char** argv) {
    bool gib = false;
    int repeat = 7;
    int seeds = 5;
    // On Linux /dev/shm is held in memory, which keeps the disk out of the times. The process id
    // gives runs at the same time separate directories.
    std::string dir = "/dev/shm/vxdelta-bench-" + std::to_string(getpid());
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--gib") {
            gib = true;
        } else if (arg == "--repeat" && i + 1 < argc) {
            // atoi gives 0 for text that is no number, and max raises that to 1, since the median
            // and the ratios need at least one time. An option without its value falls through to
            // the usage message.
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
    // The codec's rows must come first: the ratio loops take the first rows, as many as codecs
    // says, as the codec and all later ones as peers. A new codec row means raising that count.
    const std::vector<Tool> tools = {{"codec transfer", Tool::kTransfer, {}},
                                     {"codec 1M bufs", Tool::kCodec, {}},
                                     // with the transfer's patch buffers, and with its own
                                     {"librsync 256K", Tool::kLibrsync, {}, kPeerBufferBytes},
                                     {"librsync", Tool::kLibrsync, {}, 0},
                                     {"rdiff", Tool::kRdiff, {}},
                                     {"rdiff -b 8192", Tool::kRdiff, {"-b", "8192"}}};
    const size_t codecs = 2;

    for (uint64_t size : sizes) {
        // Seeded with the size, so a given size gets the same content in every run.
        std::mt19937_64 random(size);
        const std::vector<uint8_t> old = RandomFile(size, &random);
        const std::string oldPath = dir + "/old";
        const std::string target = dir + "/target";
        WriteBytes(oldPath, old);
        // Small files take the most repeats: a millisecond operation's times
        // spread the widest under load.
        const int runs = size >= (1ull << 30)  ? std::max(1, repeat / 2)
                         : size <= (1ull << 20) ? repeat * 5
                                                : repeat;
        for (const Pattern& pattern : patterns) {
            // Each pattern starts from a fresh copy of the old content, so the edits of one do not
            // carry over into the next.
            std::vector<uint8_t> file = old;
            pattern.make(&file, &random);
            const std::string filePath = dir + "/new";
            WriteBytes(filePath, file);
            const uint64_t fileSize = file.size();
            // clear keeps the capacity, so shrink_to_fit follows to ask for the memory back, up to
            // 1 GiB of it, before the tools run. The size was saved above for the rates.
            file.clear();
            file.shrink_to_fit();

            std::vector<ToolRun> results;
            for (size_t t = 0; t < tools.size(); ++t) {
                const std::string suffix = "." + std::to_string(t);
                results.push_back(
                    {&tools[t], dir + "/sig" + suffix, dir + "/delta" + suffix, dir + "/out", {}});
            }
            // The tools take turns within each repeat, so that a change of
            // load falls on all of them, in an order shuffled per repeat, so
            // that none always runs after the same one. (A rotation keeps each
            // tool's predecessor: the transfer always ran right after an rdiff
            // process, on a processor whose caches that process had cooled.)
            std::mt19937 order(uint32_t(size) ^ uint32_t(pattern.name[0]));
            std::vector<size_t> turns(results.size());
            // All repeats of one operation finish before the next begins, so each tool's signature
            // exists before its first delta, and its delta before its first patch.
            for (int op = 0; op < kOperations; ++op) {
                for (int r = 0; r < runs; ++r) {
                    for (size_t k = 0; k < turns.size(); ++k) {
                        turns[k] = k;
                    }
                    std::shuffle(turns.begin(), turns.end(), order);
                    for (size_t k : turns) {
                        RunOperation(results[k], Operation(op), oldPath, filePath, target);
                    }
                }
            }
            std::printf("\n%s, %s, %d repeats: median ms [lowest-highest]; bytes\n",
                        (std::to_string(size >> 20) + " MiB").c_str(), pattern.name, runs);
            for (const ToolRun& run : results) {
                std::printf("  %-15s", run.tool->name.c_str());
                for (int op = 0; op < kOperations; ++op) {
                    const Times& t = run.times[op];
                    // A signature reads the old file, while delta and patch are rated by the new
                    // one, which the insertions make 1024 bytes longer.
                    const uint64_t bytes = op == kSignature ? size : fileSize;
                    std::printf("  %s %.3f [%.3f-%.3f] %5.0f MB/s", kOperationNames[op],
                                t.Median() * 1e3, t.Min() * 1e3, t.Max() * 1e3,
                                MBps(bytes, t.Median()));
                }
                std::printf("  sig %" PRIu64 " delta %" PRIu64 "\n", SizeOf(run.signature),
                            SizeOf(run.delta));
            }
            for (size_t c = 0; c < codecs; ++c) {
                const ToolRun& ours = results[c];
                for (size_t i = codecs; i < results.size(); ++i) {
                    const ToolRun& peer = results[i];
                    std::printf("  ratio %s / %s:", ours.tool->name.c_str(),
                                peer.tool->name.c_str());
                    for (int op = 0; op < kOperations; ++op) {
                        std::vector<double> ratios;
                        for (size_t r = 0; r < ours.times[op].seconds.size(); ++r) {
                            // Both times come from the same round of turns, so load that lasted
                            // the whole round largely cancels out. The peer's time is on top, so
                            // 2.0 means the codec took half as long.
                            ratios.push_back(peer.times[op].seconds[r] / ours.times[op].seconds[r]);
                        }
                        std::printf("  %s %.2fx [%.2f-%.2f]", kOperationNames[op],
                                    peer.times[op].Median() / ours.times[op].Median(),
                                    *std::min_element(ratios.begin(), ratios.end()),
                                    *std::max_element(ratios.begin(), ratios.end()));
                    }
                    // The sizes are divided the other way round, codec by peer, so here a value
                    // below 1 favours the codec.
                    std::printf("  sig bytes %.2fx delta bytes %.2fx\n",
                                double(SizeOf(ours.signature)) / double(SizeOf(peer.signature)),
                                double(SizeOf(ours.delta)) / double(SizeOf(peer.delta)));
                }
            }
            // Output to a pipe or file is buffered in full, so without this a finished block could
            // stay unseen while the next size runs.
            std::fflush(stdout);
        }
    }
    std::printf(
        "\nratios: speed = peer's median time / codec's (above 1: the codec is faster), with the "
        "lowest and highest per-repeat ratio; bytes = codec / peer (below 1: the codec's output is "
        "smaller)\n");
    if (seeds > 0) {
        // Reuses the directory and overwrites its old and new files, so it runs after all timed
        // work. Zero seeds skip it, as its summary needs at least one ratio.
        DeltaSizeOverSeeds(dir, seeds);
    }
    fs::remove_all(dir);
    return 0;
}
