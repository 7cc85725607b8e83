/*
 * Runs one plug-in module inside a process of its own, either as a service host or as the host of
 * a user session. ParseHostArguments turns the command line into HostOptions, and RunHost then
 * loads the plug-in, initializes it, waits for a stop signal and unloads it in a fixed order. The
 * plug-in talks back through a reference-counted host object that keeps its callbacks and answers
 * questions about the host. Two scope-bound helpers cover the service record and the global-event
 * broker process, so early returns clean those up as well. The helpers and the host object refer
 * to the caller's HostOptions without copying it, so it must stay alive and unchanged while they
 * exist.
 */
#include "runtime/hosts/PluginHost.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <new>
#include <vector>

#include "platform/clock/Clock.h"
#include "platform/paths/PathMap.h"
#include "platform/service/ServiceControl.h"
#include "platform/settings_client/SettingsClient.h"
#include "platform/text/Utf.h"
#include "vxlib/Runtime/vxObjectManager.h"
#include "runtime/gevt/GevtProtocol.h"
#include "vxlib/Include/VorIpc.h"
#include "vxlib/Include/VorValueObjects.h"

namespace vxhost {
namespace {

// A stop control reports this wait hint until the host has stopped.
constexpr DWORD kStopWaitHintMs = 30000;
// How long a broker the host starts has to say it serves.
constexpr DWORD kBrokerStartTimeoutMs = 10000;

void Fail(const HostOptions& options, const std::string& text) {
    std::fprintf(stderr, "%s: %s\n", options.program.c_str(), text.c_str());
}

// Eight zero-padded digits after the prefix take 10 characters plus the terminator, so 16 bytes
// always suffice; E_INVALIDARG, for example, prints as 0x80070057.
std::string Hex(HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08X", unsigned(hr));
    return text;
}

// The host object a plug-in receives in Initialize.
class CHostObject final : public IVorServiceHost {
public:
    CHostObject(const HostOptions& options, IVorObjectManager* manager)
        : m_options(options), m_manager(manager) {}

    HRESULT QueryInterface(REFIID iid, void** out) override {
        if (!out) {
            return VOR_E_INVALIDARG;
        }
        if (iid != IID_IVorBase && iid != IID_IVorServiceHost) {
            *out = nullptr;
            return VOR_E_NOINTERFACE;
        }
        *out = static_cast<IVorServiceHost*>(this);
        AddRef();
        return VOR_S_OK;
    }
    ULONG AddRef() override { return ULONG(++m_refCount); }
    // The count starts at 1 for the creator, RunHost, so the object deletes itself only after
    // RunHost and every other holder have released it. The private destructor keeps other code
    // from deleting it directly.
    ULONG Release() override {
        const LONG count = --m_refCount;
        if (count == 0) {
            delete this;
        }
        return ULONG(count);
    }

    // The same callback may be registered more than once: each call adds an entry with a reference
    // of its own, and each UnregisterCallback takes away one of them.
    HRESULT RegisterCallback(IVorCommandCallback* callback) override {
        if (!callback) {
            return E_INVALIDARG;
        }
        std::lock_guard guard(m_lock);
        try {
            m_callbacks.push_back(callback);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        // The reference is taken only after push_back succeeded, so the out-of-memory return
        // leaves nothing to undo. It is still under the lock, so no other thread can unregister
        // the entry before its reference exists.
        callback->AddRef();
        return S_OK;
    }
    HRESULT UnregisterCallback(IVorCommandCallback* callback) override {
        IVorCommandCallback* found = nullptr;
        {
            std::lock_guard guard(m_lock);
            for (auto it = m_callbacks.begin(); it != m_callbacks.end(); ++it) {
                if (*it == callback) {
                    found = *it;
                    m_callbacks.erase(it);
                    break;
                }
            }
        }
        if (!found) {
            return E_INVALIDARG;
        }
        // Released outside the lock, because the last Release may run the callback's destructor,
        // and a call from there back into this object would deadlock on the non-recursive mutex.
        found->Release();
        return S_OK;
    }
    // The name stays owned by the host options; the caller gets a borrowed pointer and must not
    // free it. A session host has no service name and answers E_FAIL with a null pointer.
    HRESULT GetServiceName(const WCHAR** name) override {
        if (!name) {
            return E_POINTER;
        }
        if (m_options.kind != HostKind::Service) {
            *name = nullptr;
            return E_FAIL;
        }
        *name = m_options.serviceName.c_str();
        return S_OK;
    }
    HRESULT GetSessionId(DWORD* sessionId) override {
        if (!sessionId) {
            return E_POINTER;
        }
        *sessionId = m_options.sessionId;
        return S_OK;
    }
    HRESULT Reserved7() override { return E_NOTIMPL; }
    HRESULT Reserved8() override { return E_NOTIMPL; }
    HRESULT Reserved9() override { return E_NOTIMPL; }
    HRESULT Reserved10() override { return E_NOTIMPL; }
    HRESULT Reserved11() override { return E_NOTIMPL; }
    // Gives the answer twice: the return value is the host kind, so a caller must not compare it
    // with S_OK alone, and the out parameter is a readable text such as "session host: session 3".
    // The caller owns the returned string and has to release it.
    HRESULT GetHostInfo(IVorBase** context) override {
        if (!context) {
            return E_POINTER;
        }
        *context = nullptr;
        IVorString* text = nullptr;
        HRESULT hr = m_manager->CreateObject(CLSID_VorString, IID_IVorString,
                                             reinterpret_cast<void**>(&text));
        if (FAILED(hr)) {
            return hr;
        }
        const bool service = m_options.kind == HostKind::Service;
        const std::u16string description =
            service ? u"service host: " + m_options.serviceName
                    : u"session host: session " +
                          Utf8ToUtf16(std::to_string(m_options.sessionId)).value_or(u"");
        // Until the text is handed over, this method holds the only reference, so a failed Assign
        // has to release it here; the out parameter is still null then.
        if (!text->Assign(description.c_str())) {
            text->Release();
            return E_OUTOFMEMORY;
        }
        *context = text;
        return service ? VOR_HOST_SERVICE : VOR_HOST_SESSION;
    }

    // The host unloads the plug-in: every callback still registered goes.
    void ReleaseCallbacks() {
        std::vector<IVorCommandCallback*> callbacks;
        {
            std::lock_guard guard(m_lock);
            // Swapping the list out under the lock lets the releases run without it, and a
            // callback that unregisters itself meanwhile finds an empty list and gets E_INVALIDARG
            // instead of a second Release.
            callbacks.swap(m_callbacks);
        }
        for (IVorCommandCallback* callback : callbacks) {
            callback->Release();
        }
    }

private:
    ~CHostObject() = default;

    std::atomic<LONG> m_refCount{1};
    const HostOptions& m_options;
    // Borrowed: no reference is taken, so the manager has to outlive this object.
    IVorObjectManager* m_manager;
    std::mutex m_lock;
    std::vector<IVorCommandCallback*> m_callbacks;
};

// The module path in Windows form: a host path ("/...") is mapped back.
bool ModuleWindowsPath(const std::string& path, std::u16string* windowsPath,
                       std::string* hostPath) {
    // Either input form ends up as both outputs: the Windows path is what the object manager loads
    // by, the host path is what RunHost checks with stat and prints.
    if (!path.empty() && path[0] == '/') {
        *hostPath = path;
        WindowsPathResult mapped = HostPathToWindows(path);
        if (!mapped.Ok()) {
            return false;
        }
        *windowsPath = mapped.windowsPath;
        return true;
    }
    std::optional<std::u16string> text = Utf8ToUtf16(path);
    if (!text) {
        return false;
    }
    HostPathResult host = WindowsPathToHost(*text);
    if (!host.Ok()) {
        return false;
    }
    *windowsPath = host.windowsPath;
    *hostPath = host.hostPath;
    return true;
}

// Accepts a whole decimal number from 0 to 0xFFFFFFFE. Null, empty text, trailing characters and
// overflow give no value, so "12" yields 12 while "c2" and "12x" are refused. Zero passes here;
// callers that need a user session rule it out themselves.
std::optional<DWORD> SessionNumber(const char* text) {
    if (!text || !*text) {
        return std::nullopt;
    }
    char* end = nullptr;
    // strtoull reports overflow only through errno and never clears it, so a leftover error from
    // an earlier call would otherwise reject a good number.
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (errno || *end || value > 0xFFFFFFFEull) {
        return std::nullopt;
    }
    return DWORD(value);
}

// Returns 2 as an exit status for wrong usage; ParseHostArguments ignores it and reports failure
// by returning false.
int Usage(HostKind kind, const char* program) {
    if (kind == HostKind::Service) {
        std::fprintf(stderr,
                     "usage: %s --module PATH [--object {ID}] [--service NAME] [--ready-fd N]\n",
                     program);
    } else {
        std::fprintf(stderr,
                     "usage: %s --module PATH [--object {ID}] [--session N] [--ready-fd N]\n",
                     program);
    }
    return 2;
}

// The service record that service control answers from; only the service host
// keeps one.
class CServiceRecord {
public:
    explicit CServiceRecord(const HostOptions& options) : m_options(options) {}
    // Runs on every way out of RunHost once the record exists, so a failed Initialize also ends as
    // stopped. It does nothing when registration failed or the host is a session host.
    ~CServiceRecord() {
        if (m_registered) {
            vxplat::SetServiceHostState(m_options.serviceName, SERVICE_STOPPED, 0);
        }
    }
    void Register() {
        if (m_options.kind != HostKind::Service) {
            return;
        }
        // The records' folder may lie below a run folder nobody made yet.
        std::error_code ec;
        // The error code overload keeps a failure from throwing; the result is not looked at
        // because a missing folder shows up as a failed registration next. That failure is only
        // reported, and the host runs on without a record.
        std::filesystem::create_directories(vxplat::ServiceRecordFolder(), ec);
        m_registered = vxplat::RegisterServiceHost(m_options.serviceName, kStopWaitHintMs);
        if (!m_registered) {
            Fail(m_options, "cannot record the service " +
                                Utf16ToUtf8(m_options.serviceName).value_or("?") +
                                "; service control will not find it");
        }
    }
    void StopPending() {
        if (m_registered) {
            vxplat::SetServiceHostState(m_options.serviceName, SERVICE_STOP_PENDING,
                                        kStopWaitHintMs);
        }
    }

private:
    const HostOptions& m_options;
    bool m_registered = false;
};

// The machine's global-event broker: when none answers, the service host
// starts vxgevtd from its own folder, and the broker ends with the host.
class CBrokerChild {
public:
    explicit CBrokerChild(const HostOptions& options) : m_options(options) {}
    ~CBrokerChild() { Stop(); }

    // Asks first and starts second, so a running broker is shared and not owned: m_pid is set only
    // for a broker this host started, and only that one is stopped later. No outcome here is
    // fatal; the host goes on without global events.
    void Ensure(vxLib::CObjectManager* manager) {
        vxLib::CVorPtr<IVorIpc> ipc;
        if (FAILED(
                manager->CreateObject(CLSID_VorIpc, IID_IVorIpc, reinterpret_cast<void**>(&ipc))) ||
            !ipc) {
            Fail(m_options, "no channels (vxIPC.dll); global events will not be delivered");
            return;
        }
        if (Answers(ipc)) {
            return;
        }
        if (Start()) {
            return;
        }
        // Another host may have started one at the same moment.
        if (!Answers(ipc)) {
            Fail(m_options, "no global-event broker answers and vxgevtd did not start");
        }
    }

    // May be called repeatedly: m_pid becomes -1 after the child is reaped, so the destructor does
    // nothing after an explicit call. The wait has no time limit and repeats when a signal
    // interrupts it, which keeps the child from staying behind as a zombie.
    void Stop() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            while (waitpid(m_pid, nullptr, 0) < 0 && errno == EINTR) {
            }
            m_pid = -1;
        }
    }

private:
    // A successful connect is the whole test; the channel is closed again at once without sending
    // anything.
    static bool Answers(IVorIpc* ipc) {
        vxLib::CVorPtr<IVorIpcChannel> channel;
        if (FAILED(ipc->Connect(vxgevt::kBrokerChannel, &channel)) || !channel) {
            return false;
        }
        channel->Close();
        return true;
    }

    // True once the broker said it serves; a broker that failed (another one
    // took the channel first) is waited for.
    bool Start() {
        char self[4096];
        const ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
        if (length <= 0) {
            return false;
        }
        // readlink does not terminate its result, which is why one byte of the buffer was held
        // back above.
        self[length] = 0;
        std::string program = self;
        // Keeps everything up to and including the last slash, so a host at /opt/vx/host starts
        // /opt/vx/vxgevtd.
        program = program.substr(0, program.rfind('/') + 1) + "vxgevtd";
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) {
            return false;
        }
        // Built before fork, since allocating memory in the child of a process with several
        // threads could hang on a lock that another thread held.
        char* argv[] = {program.data(), nullptr};
        const pid_t pid = fork();
        if (pid == 0) {
            // Only calls safe after fork() until exec: the broker goes when the host does.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            // Both pipe ends close on exec, but the copy made by dup2 does not carry that flag, so
            // the broker keeps the pipe only as its standard output.
            dup2(out[1], 1);
            execv(argv[0], argv);
            _exit(127);
        }
        // The parent has to drop its write end, or a broker that dies early would never produce
        // end of file and ReadyLine would sit out the full timeout.
        close(out[1]);
        if (pid < 0) {
            close(out[0]);
            return false;
        }
        m_pid = pid;
        const bool ready = ReadyLine(out[0]);
        close(out[0]);
        if (!ready) {
            Stop();
        }
        return ready;
    }

    // True only if the first line is exactly "ready" and arrives before the deadline. End of file,
    // a read error, a timeout or a line longer than 64 characters all count as not ready.
    static bool ReadyLine(int fd) {
        // Non-blocking, so that a silent broker leads to EAGAIN and the wait below, which knows
        // the deadline, and not to a read that never returns.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        const uint64_t deadline = vxplat::DeadlineAfterMs(kBrokerStartTimeoutMs);
        std::string line;
        for (;;) {
            char c = 0;
            const ssize_t got = read(fd, &c, 1);
            if (got == 1) {
                if (c == '\n') {
                    return line == "ready";
                }
                if (line.size() >= 64) {
                    return false;
                }
                line += c;
                continue;
            }
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got < 0 && errno == EAGAIN) {
                pollfd ready{fd, POLLIN, 0};
                if (!vxplat::WaitForWake(&ready, 1, deadline)) {
                    return false;
                }
                continue;
            }
            return false;
        }
    }

    const HostOptions& m_options;
    pid_t m_pid = -1;
};

}  // namespace

bool ParseHostArguments(HostKind kind, int argc, char** argv, HostOptions* options) {
    options->kind = kind;
    options->program = std::filesystem::path(argv[0]).filename().string();
    std::optional<DWORD> session;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Every option takes a value, so a last argument standing alone is a usage error, whatever
        // it is.
        if (i + 1 >= argc) {
            Usage(kind, argv[0]);
            return false;
        }
        const char* value = argv[++i];
        if (arg == "--module") {
            options->modulePath = value;
        } else if (arg == "--object") {
            std::optional<GUID> id = GuidFromStringA(value);
            if (!id) {
                std::fprintf(stderr, "%s: not an object id: %s\n", argv[0], value);
                return false;
            }
            options->objectId = *id;
        } else if (arg == "--service" && kind == HostKind::Service) {
            std::optional<std::u16string> name = Utf8ToUtf16(value);
            if (!name || name->empty()) {
                std::fprintf(stderr, "%s: not a service name: %s\n", argv[0], value);
                return false;
            }
            options->serviceName = *name;
        } else if (arg == "--session" && kind == HostKind::Session) {
            session = SessionNumber(value);
            if (!session || *session == 0) {
                // Session 0 is the service's.
                std::fprintf(stderr, "%s: not a user session id: %s\n", argv[0], value);
                return false;
            }
        } else if (arg == "--ready-fd") {
            std::optional<DWORD> fd = SessionNumber(value);
            // The number parser allows values beyond the range of int, so the upper limit is
            // checked before the cast.
            if (!fd || *fd > 0x7FFFFFFF) {
                Usage(kind, argv[0]);
                return false;
            }
            options->readyFd = int(*fd);
        } else {
            Usage(kind, argv[0]);
            return false;
        }
    }
    if (options->modulePath.empty()) {
        Usage(kind, argv[0]);
        return false;
    }
    if (kind == HostKind::Service) {
        options->sessionId = 0;
        if (options->serviceName.empty()) {
            // The module's name without its extension.
            const std::string stem = std::filesystem::path(options->modulePath).stem().string();
            // Without --service, /opt/vx/Foo.dll gives the service name "Foo"; a stem that is not
            // valid UTF-8 falls back to the fixed name.
            options->serviceName = Utf8ToUtf16(stem).value_or(u"vxsvchost");
        }
    } else {
        if (!session) {
            // The order is --session, then the login session, then 1. An XDG_SESSION_ID that is
            // unset, zero or not a plain number, such as "c2", is passed over without an error,
            // unlike a bad --session value.
            std::optional<DWORD> login = SessionNumber(std::getenv("XDG_SESSION_ID"));
            if (login && *login != 0) {
                session = login;
            }
        }
        options->sessionId = session.value_or(1);
    }
    return true;
}

// Returns the process exit status: 0 only if Initialize and Shutdown both succeeded, otherwise 1.
// It blocks the calling thread until SIGTERM or SIGINT arrives, and the signal mask and
// environment changes it makes stay in force after it returns.
int RunHost(const HostOptions& options) {
    // The stop signals are taken by sigwait on this thread; every thread the
    // plug-in starts inherits the block.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // A write to a pipe or socket whose reader has gone then fails with EPIPE and does not kill
    // the host.
    signal(SIGPIPE, SIG_IGN);

    // Programs the plug-in starts do not inherit the ready descriptor.
    if (options.readyFd >= 0) {
        fcntl(options.readyFd, F_SETFD, FD_CLOEXEC);
    }

    // The one session helper answers this process's session from here on.
    setenv("VX_SESSION_ID", std::to_string(options.sessionId).c_str(), 1);

    std::u16string windowsPath;
    std::string hostPath;
    if (!ModuleWindowsPath(options.modulePath, &windowsPath, &hostPath)) {
        Fail(options, "not a usable module path: " + options.modulePath);
        return 1;
    }
    struct stat info {};
    // Checked up front so that a missing file or a directory gets a clear message and not just the
    // error code of the failed creation.
    if (stat(hostPath.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        Fail(options, "module not found: " + hostPath);
        return 1;
    }

    vxLib::CObjectManager* manager = vxLib::InstallObjectManager();
    if (!manager) {
        Fail(options, "no object manager");
        return 1;
    }
    // Before the plug-in, which may subscribe to global events as it starts.
    CBrokerChild broker(options);
    if (options.kind == HostKind::Service) {
        broker.Ensure(manager);
    }
    IVorServicePlugin* plugin = nullptr;
    HRESULT hr = manager->CreateObjectFromModule(windowsPath.c_str(), options.objectId,
                                                 IID_IVorServicePlugin, VOR_CREATE_DEFAULT_FLAGS,
                                                 reinterpret_cast<void**>(&plugin));
    // Success with a null pointer counts as failure too. On this return the broker's destructor
    // stops a broker that was started above.
    if (FAILED(hr) || !plugin) {
        Fail(options, "cannot create the plug-in " + GuidToStringA(options.objectId) + " of " +
                          hostPath + ": " + Hex(hr));
        return 1;
    }

    // The session is registered before the plug-in starts, which finds its
    // channels and settings by it.
    if (options.kind == HostKind::Session) {
        const DWORD error = vxsettings::DefaultSettingsClient()->RegisterSession(options.sessionId);
        if (error != ERROR_SUCCESS) {
            Fail(options, "cannot register session " + std::to_string(options.sessionId) +
                              " with the settings daemon (error " + std::to_string(error) + ")");
            // The plug-in was created but never initialized, so it is released without Stop or
            // Shutdown; releasing it first lets its module count as unused.
            plugin->Release();
            manager->FreeUnusedModules();
            return 1;
        }
    }
    // Declared after the broker and therefore destroyed before it on early returns; on the normal
    // path the broker has already been stopped when the record turns to stopped.
    CServiceRecord record(options);
    record.Register();
    CHostObject* host = new (std::nothrow) CHostObject(options, manager);
    if (!host) {
        Fail(options, "out of memory");
        plugin->Release();
        return 1;
    }
    hr = plugin->Initialize(host);
    const bool initialized = SUCCEEDED(hr);
    if (!initialized) {
        Fail(options, "the plug-in's Initialize failed: " + Hex(hr));
    } else {
        // The launcher gets its byte only after a successful Initialize. Without that byte the
        // descriptor just closes when the process ends, so a reader sees end of file if nobody
        // else holds the write end.
        if (options.readyFd >= 0) {
            const char ready = 'R';
            [[maybe_unused]] const ssize_t written = write(options.readyFd, &ready, 1);
            close(options.readyFd);
        }
        int signalNumber = 0;
        // A nonzero result is an error and not a signal, so the wait is simply repeated. Either of
        // the two signals ends it, and which one came makes no difference.
        while (sigwait(&stopSignals, &signalNumber) != 0) {
        }
    }

    // Unload: Stop, Shutdown, the last Release. A plug-in whose Initialize
    // failed may have stopped itself; both phases tolerate that.
    record.StopPending();
    const HRESULT stopHr = plugin->Stop(VOR_STOP_REASON_UNLOAD);
    if (FAILED(stopHr)) {
        Fail(options, "the plug-in's Stop failed: " + Hex(stopHr));
    }
    const HRESULT shutdownHr = plugin->Shutdown();
    if (FAILED(shutdownHr)) {
        Fail(options, "the plug-in's Shutdown failed: " + Hex(shutdownHr));
    }
    // Callbacks come from the plug-in and their code may lie in its module, so they have to be
    // released before FreeUnusedModules can unload it. The host object goes after the plug-in,
    // which may still use it during its last Release.
    host->ReleaseCallbacks();
    plugin->Release();
    host->Release();
    manager->FreeUnusedModules();
    broker.Stop();
    // A failed Stop is reported but does not change the status: if Initialize and Shutdown
    // succeed, the result is still 0.
    return initialized && SUCCEEDED(shutdownHr) ? 0 : 1;
}

}  // namespace vxhost
