// The round trip of a small command over a channel (server in another
// process) against a bare Unix-socket ping-pong of the same request and reply
// bytes with another process.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/ipc/IpcFrame.h"
#include "runtime/ipc/tests/IpcTestSupport.h"

using namespace ipctest;

namespace {

// Both benchmarks start from this object, one sending it and the other taking its frame bytes, so
// they carry the same content.
CVorPtr<IVorDataObject> SmallRequest() {
    auto request = NewObject();
    request->SetUInt32(1, 42);
    request->SetStringW(2, u"vault");
    return request;
}

// A stream socket may deliver a message in pieces, so this reads on until size bytes are in. End
// of stream and errors both return false, and that is how the ping-pong child learns to stop.
bool ReadExact(int fd, uint8_t* buffer, size_t size) {
    while (size > 0) {
        ssize_t got = read(fd, buffer, size);
        if (got <= 0) {
            return false;
        }
        buffer += got;
        size -= size_t(got);
    }
    return true;
}

// A write may take just part of the data: if 60 of 100 bytes go out, the next call sends the 40
// from offset 60.
bool WriteAll(int fd, const std::vector<uint8_t>& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + sent, bytes.size() - sent);
        if (n <= 0) {
            return false;
        }
        sent += size_t(n);
    }
    return true;
}

struct Sizes {
    std::vector<uint8_t> request;
    std::vector<uint8_t> reply;
};

// The frames the channel sends for the echo command and its reply.
Sizes FrameBytes() {
    Sizes sizes;
    auto request = SmallRequest();
    vxipc::BuildRequest(1, kEcho, request, sizes.request);
    // Set after the request frame is built, so that the mark is in the reply's bytes and not in
    // the request's.
    request->SetUInt32(kEchoKey, kEchoMark);
    vxipc::BuildReply(1, S_OK, request, sizes.reply);
    return sizes;
}

void BM_ChannelRoundTrip(benchmark::State& state) {
    auto ipc = LoadIpc();
    CVorPtr<IVorIpcChannel> channel;
    if (!ipc || FAILED(ipc->Connect(u"bench", &channel))) {
        state.SkipWithError("no channel");
        return;
    }
    auto request = SmallRequest();
    for (auto _ : state) {
        CVorPtr<IVorBase> reply;
        if (channel->Send(kEcho, request, &reply) != S_OK) {
            state.SkipWithError("send failed");
            break;
        }
        // Keeps the request at its first content. With the echo key left on it, the next frame
        // would be larger than the one the bare socket sends.
        request->Remove(kEchoKey);
    }
    channel->Close();
}

void BM_BareSocketPingPong(benchmark::State& state) {
    const Sizes sizes = FrameBytes();
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        state.SkipWithError("no socket pair");
        return;
    }
    pid_t child = fork();
    if (child == 0) {
        // Without this the child would hold the parent's end open itself, and its read would never
        // see the end of the stream.
        close(pair[0]);
        std::vector<uint8_t> in(sizes.request.size());
        while (ReadExact(pair[1], in.data(), in.size()) && WriteAll(pair[1], sizes.reply)) {
        }
        // Leaves without running the exit handlers or flushing the output buffers copied from the
        // parent.
        _exit(0);
    }
    close(pair[1]);
    std::vector<uint8_t> in(sizes.reply.size());
    for (auto _ : state) {
        if (!WriteAll(pair[0], sizes.request) || !ReadExact(pair[0], in.data(), in.size())) {
            state.SkipWithError("ping-pong failed");
            break;
        }
    }
    // Closing comes before the wait: it ends the child's read loop. In the other order both
    // processes would wait for each other.
    close(pair[0]);
    waitpid(child, nullptr, 0);
}

// Much of a round trip is spent in the other process, which this thread's CPU time doesn't count,
// so the wall clock is used.
BENCHMARK(BM_ChannelRoundTrip)->UseRealTime();
BENCHMARK(BM_BareSocketPingPong)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    char root[] = "/tmp/ipc-bench-XXXXXX";
    if (!getenv("VX_ROOT")) {
        if (!mkdtemp(root)) {
            return 1;
        }
        // Set before the fork, so that the server process inherits the same root as this one.
        setenv("VX_ROOT", root, 1);
    }
    int input[2], output[2];
    if (pipe(input) != 0 || pipe(output) != 0) {
        return 1;
    }
    pid_t server = fork();
    if (server == 0) {
        dup2(input[0], 0);
        dup2(output[1], 1);
        // The server must not keep the write end of its own input, or closing it in the parent
        // would not reach it as end of file.
        close(input[1]);
        close(output[0]);
        execl(VX_BIN_DIR "/ipc_peer", "ipc_peer", "serve", "bench", nullptr);
        _exit(127);
    }
    close(input[0]);
    close(output[1]);
    char ready[16] = {};
    // Blocks until the server has reported in, so no benchmark connects too early. The parent has
    // closed its copy of the write end, so a server that dies first gives end of file here, not a
    // hang.
    if (read(output[0], ready, sizeof(ready) - 1) <= 0 || std::string(ready) != "ready\n") {
        std::fprintf(stderr, "the channel server did not start\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    // End of input is the signal for the server to finish, so it has to come before the wait.
    close(input[1]);
    waitpid(server, nullptr, 0);
    return 0;
}
