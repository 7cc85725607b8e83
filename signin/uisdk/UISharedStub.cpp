/*
 * Sends launch requests for UI objects to the UI host of the current session over a session IPC
 * channel, and reads from the registry which main UI ids are configured. The element calls put an
 * element id into the request and launch the router object, so each launch ends in Launch, which
 * checks the host's ready mutex, connects to the channel, sends one command and closes. Requests
 * are reference counted: a caller's object is reused and written to, not copied. The configured
 * ids are parsed by StringToGuid, with built-in defaults when nothing usable is stored. The one
 * mutable global is a command line override, guarded by its own lock.
 */
#include "signin/uisdk/UISharedStub.h"

#include <cctype>
#include <fstream>
#include <mutex>
#include <new>
#include <optional>
#include <string>

#include "include/ModuleLoader.h"
#include "include/ObjectManager.h"
#include "include/SessionModule.h"
#include "include/TarvoUtils.h"
#include "platform/handles/Handles.h"
#include "platform/registry/Registry.h"
#include "platform/text/Format.h"
#include "platform/text/Utf.h"
#include "platform/trace/Trace.h"
#include "vxlib/Source/vxSynchronize.h"
#include "vxlib/Source/vxVorKeyValueCollection.h"

namespace ui {
namespace {

const TraceSource kTrace = RegisterTraceSource("uiSharedStub");

// The first probe is short so that a ready host costs almost nothing; the abort monitor and the
// long wait start only after it times out.
constexpr DWORD kReadyProbeMs = 100;
constexpr DWORD kReadyWaitMs = 10000;
// The count includes the first connect, so pauses number one less: 44 pauses of 1 s in install
// mode, 59 pauses of 5 s (295 s) otherwise, plus the time the connects take.
constexpr int kInstallTries = 45;
constexpr int kTries = 60;
constexpr DWORD kInstallPauseMs = 1000;
constexpr DWORD kPauseMs = 5000;

// Guards g_commandLine. An empty optional means that the arguments of the real process are read.
std::mutex g_commandLineLock;
std::optional<std::u16string> g_commandLine;

// Whether the process was started with the switch "install" (any of -, --
// or / before it).
bool HasInstallSwitch() {
    std::optional<std::u16string> given;
    {
        // Copy under the lock and parse the copy, so the lock is not held during the file read or
        // the string work.
        std::lock_guard guard(g_commandLineLock);
        given = g_commandLine;
    }
    std::vector<std::u16string> args;
    if (given) {
        const std::u16string& line = *given;
        size_t pos = 0;
        while (pos < line.size()) {
            const size_t end = line.find(u' ', pos);
            // At the last word end is npos, which substr takes as "up to the end". Two spaces in a
            // row give an empty argument, which matches nothing. Quotes are not interpreted.
            args.push_back(line.substr(pos, end == std::u16string::npos ? end : end - pos));
            pos = end == std::u16string::npos ? line.size() : end + 1;
        }
    } else {
        // The kernel separates the arguments here with NUL bytes, so an argument that contains
        // spaces stays whole. If the file can't be opened the list is empty and the answer is
        // false.
        std::ifstream in("/proc/self/cmdline", std::ios::binary);
        std::string arg;
        while (std::getline(in, arg, '\0')) {
            args.push_back(Utf8ToUtf16(arg).value_or(u""));
        }
    }
    // The whole argument must match once leading dashes and slashes are gone and ASCII capitals
    // are lowered: "--Install" becomes "install" and matches, "/installer" does not. A bare
    // "install" counts too.
    for (std::u16string arg : args) {
        while (!arg.empty() && (arg[0] == u'-' || arg[0] == u'/')) {
            arg.erase(0, 1);
        }
        for (auto& c : arg) {
            c = (c >= u'A' && c <= u'Z') ? char16_t(c + 32) : c;
        }
        if (arg == u"install") {
            return true;
        }
    }
    return false;
}

// Puts the session id in place of the first "%d", so a format ending in "_%d" ends in "_2" for
// session 2. The format must contain "%d": without it replace gets npos and throws out_of_range.
std::u16string WithSession(const WCHAR* format, DWORD sessionId) {
    return std::u16string(format).replace(std::u16string(format).find(u"%d"), 2,
                                          Utf8ToUtf16(std::to_string(sessionId)).value_or(u"0"));
}

// Returns 0 to 15, or -1 for a character that is no hex digit; StringToGuid relies on the negative
// value to reject its input.
int HexDigit(WCHAR c) {
    if (c >= u'0' && c <= u'9') {
        return c - u'0';
    }
    if (c >= u'a' && c <= u'f') {
        return c - u'a' + 10;
    }
    if (c >= u'A' && c <= u'F') {
        return c - u'A' + 10;
    }
    return -1;
}

// The caller's request with a reference of ours, or a new one; null when
// out of memory.
IVorDataObject* OwnRequest(IVorDataObject* request) {
    // Either way the caller ends up with one reference to release, so the code after it needs no
    // separate path for a null request.
    if (request) {
        request->AddRef();
        return request;
    }
    return vxLib::CreateKeyValueCollection();
}

// Waits, pumping the thread's messages, for handle or abort; WAIT_OBJECT_0
// for handle, WAIT_OBJECT_0 + 1 for abort, WAIT_TIMEOUT.
DWORD PumpingWait(HANDLE handle, HANDLE abort, DWORD timeoutMs) {
    vxLib::CMessageWait wait(true, false);
    HANDLE handles[2] = {handle, abort};
    // With no handle only the abort event is waited for. It then has index 0, so the result is
    // moved to WAIT_OBJECT_0 + 1 and callers can test for abort the same way in both cases.
    if (!handle) {
        const DWORD result = wait.WaitMultiple(1, &handles[1], FALSE, timeoutMs, FALSE);
        return result == WAIT_OBJECT_0 ? WAIT_OBJECT_0 + 1 : result;
    }
    return wait.WaitMultiple(2, handles, FALSE, timeoutMs, FALSE);
}

// The ready check of the host: E_ABORT when the monitor fired, an HRESULT when
// it could not start, else 0.
HRESULT WaitForReadyHost(DWORD sessionId) {
    const std::u16string name = WithSession(kReadyMutexFormat, sessionId);
    HANDLE mutex = OpenMutexW(MUTEX_ALL_ACCESS, FALSE, name.c_str());
    // If the mutex can't be opened there is nothing to wait on, and the launch goes straight on to
    // the channel.
    if (!mutex) {
        return S_OK;
    }
    HRESULT hr = S_OK;
    DWORD result = WaitForSingleObject(mutex, kReadyProbeMs);
    // An abandoned mutex is also owned by the waiter. Only the check matters here, so ownership is
    // given back at once; keeping it would block others that wait for the mutex.
    if (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED_0) {
        ReleaseMutex(mutex);
    } else {
        CAbortMonitor monitor;
        if (!monitor.Start(kReadyAbortIds[0], kReadyAbortIds[1])) {
            hr = HRESULT_FROM_WIN32(GetLastError());
        } else {
            TraceWarning(kTrace, u"the UI host of session %lu is not ready yet: waiting", sessionId);
            // A timeout here leaves hr at S_OK: after the long wait the launch is still tried, and
            // the channel retries decide the outcome.
            result = PumpingWait(mutex, monitor.Handle(), kReadyWaitMs);
            if (result == WAIT_OBJECT_0 + 1) {
                hr = E_ABORT;
            } else if (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED_0) {
                ReleaseMutex(mutex);
            }
        }
    }
    CloseHandle(mutex);
    return hr;
}

// Runs the whole launch in order: flags, ready check, IPC object, channel, send, close. Each early
// return after the IPC object exists must release what has been acquired by then.
HRESULT Launch(REFGUID requestedId, IVorDataObject* request) {
    bool wait = true;
    bool installMode = HasInstallSwitch();
    if (request) {
        // One key is read twice: as a bool it decides whether a failed connect is retried, as a
        // number the value 4 selects the install timing. Without the key, retrying stays on.
        bool flag = true;
        if (request->GetBool(kUIRequestWaitFlags, &flag)) {
            wait = flag;
        }
        uint32_t mode = 0;
        if (request->GetUInt32(kUIRequestWaitFlags, &mode) && mode == 4) {
            installMode = true;
        }
    }
    const DWORD sessionId = GetProcessSessionId();
    HRESULT hr = WaitForReadyHost(sessionId);
    if (hr == E_ABORT) {
        TraceWarning(kTrace, u"launch aborted while waiting for the host");
        return E_ABORT;
    }
    if (FAILED(hr)) {
        return hr;
    }

    IVorIpc* ipc = nullptr;
    hr = CreateIpcObjectFromRuntimeDir(u"vxIPC.dll", 0, GetVxModuleObject(), &ipc);
    if (FAILED(hr) || !ipc) {
        TraceError(kTrace, u"no IPC object: 0x%08X", uint32_t(hr));
        return E_FAIL;
    }
    const std::u16string channelName = WithSession(kSessionChannelFormat, sessionId);
    IVorIpcChannel* channel = nullptr;
    HRESULT openResult = ipc->Connect(channelName.c_str(), &channel);
    int tries = 1;
    if (!channel && wait) {
        CAbortMonitor monitor;
        if (!monitor.Start(kRetryAbortIds[0], kRetryAbortIds[1])) {
            ipc->Release();
            return HRESULT_FROM_WIN32(GetLastError());
        }
        const int maxTries = installMode ? kInstallTries : kTries;
        const DWORD pauseMs = installMode ? kInstallPauseMs : kPauseMs;
        // Repeats only while the connect reports failure. A success code without a channel ends
        // the loop and becomes E_FAIL below.
        for (tries = 2; tries <= maxTries && !channel && FAILED(openResult); ++tries) {
            TraceWarning(kTrace, u"session channel not open (0x%08X), try %d", uint32_t(openResult),
                         tries);
            // Anything but a timeout ends the launch, so a failed wait can't turn the loop into a
            // rapid series of connects.
            if (PumpingWait(nullptr, monitor.Handle(), pauseMs) != WAIT_TIMEOUT) {
                TraceWarning(kTrace, u"launch aborted while waiting for the session channel");
                ipc->Release();
                return E_ABORT;
            }
            openResult = ipc->Connect(channelName.c_str(), &channel);
        }
        // The loop's last increment goes one past the tries made: a connect on try 2 leaves 3, and
        // 60 failed tries leave 61. This restores the count for the trace.
        --tries;
    }
    if (!channel) {
        TraceError(kTrace, u"no session channel %s after %d tries: 0x%08X", channelName, tries,
                   uint32_t(openResult));
        ipc->Release();
        return FAILED(openResult) ? openResult : E_FAIL;
    }

    IVorDataObject* sent = OwnRequest(request);
    if (!sent) {
        channel->Release();
        ipc->Release();
        return E_OUTOFMEMORY;
    }
    // The alias id is swapped for the object that serves it, and the id asked for travels as the
    // registered id. The default main UI keeps its object id and gets its document id as the
    // registered one.
    const GUID objectId = requestedId == kAliasAskedId ? kAliasObjectId : requestedId;
    sent->SetGuid(kUIRequestObjectId, &objectId);
    if (requestedId == kDefaultMainUIId) {
        sent->SetGuid(kUIRequestRegisteredId, &kDefaultMainUIDocId);
    } else if (objectId == kAliasObjectId) {
        sent->SetGuid(kUIRequestRegisteredId, &kAliasAskedId);
    }
    IVorBase* reply = nullptr;
    const HRESULT sendResult = channel->Send(kLaunchUICommand, sent, &reply);
    // The reply's content isn't used, but the reference handed out with it must be released.
    if (reply) {
        reply->Release();
    }
    sent->Release();
    const HRESULT closeResult = channel->Close();
    channel->Release();
    ipc->Release();
    // A launch the host never took is a failure, whatever closing said.
    if (FAILED(sendResult)) {
        TraceError(kTrace, u"launch command not taken: 0x%08X", uint32_t(sendResult));
        return sendResult;
    }
    return closeResult;
}

}  // namespace

// Stops first, so a second Start doesn't leak the earlier handle. The event is manual-reset and
// starts unsignalled; its name is the two parts joined.
bool CAbortMonitor::Start(const WCHAR* first, const WCHAR* second) {
    Stop();
    const std::u16string name = std::u16string(first) + second;
    m_event = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
    return m_event != nullptr;
}

void CAbortMonitor::Stop() {
    if (m_event) {
        CloseHandle(m_event);
        m_event = nullptr;
    }
}

// Turns an allocation failure into an HRESULT for the callers. Other exceptions pass through.
HRESULT LaunchUIObject(REFGUID objectId, IVorDataObject* request) {
    try {
        return Launch(objectId, request);
    } catch (const std::bad_alloc&) {
        TraceError(kTrace, u"out of memory launching a UI object");
        return E_OUTOFMEMORY;
    }
}

HRESULT LaunchUIObjectWithData(REFGUID objectId, IVorDataObject* request) {
    return LaunchUIObject(objectId, request);
}

// Launches the router object with the element id inside the request. The reference taken here
// keeps the request alive across the call, and a caller's own object keeps the element id
// afterwards.
HRESULT LaunchUIElement(REFGUID elementId, IVorDataObject* request) {
    IVorDataObject* sent = OwnRequest(request);
    if (!sent) {
        return E_OUTOFMEMORY;
    }
    sent->SetGuid(kUIRequestElementId, &elementId);
    const HRESULT hr = LaunchUIObject(kUIRouterObjectId, sent);
    sent->Release();
    return hr;
}

HRESULT ShowUIElement(REFGUID elementId) {
    return LaunchUIElement(elementId, nullptr);
}

HRESULT ShowUIElementWithData(REFGUID elementId, IVorDataObject* request) {
    return LaunchUIElement(elementId, request);
}

// Returns 1 when no usable id is configured, leaving out untouched. As an HRESULT 1 counts as
// success, so callers must compare with 1; FAILED does not catch it.
HRESULT ReadConfiguredUIId(GUID* out, const WCHAR* valueName) {
    if (!out || !valueName) {
        return E_POINTER;
    }
    try {
        std::u16string key;
        if (FAILED(NS_TARVO_UTILS::GetProductKeyPath(key)) || key.empty()) {
            TraceWarning(kTrace, u"no product key for %s", valueName);
            return 1;
        }
        key += u"\\RQD";
        HKEY opened = nullptr;
        const LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &opened);
        if (status != ERROR_SUCCESS) {
            TraceInfo(kTrace, u"no key %s: %ld", key, int32_t(status));
            return 1;
        }
        WCHAR text[64] = {};
        // Offers 126 of the 128 bytes, so the last character stays zero and the text is terminated
        // even if the stored value isn't. A longer value makes the read fail and counts as not
        // configured.
        DWORD size = sizeof text - sizeof(WCHAR);
        DWORD type = 0;
        const LSTATUS read = RegQueryValueExW(opened, valueName, nullptr, &type,
                                              reinterpret_cast<BYTE*>(text), &size);
        RegCloseKey(opened);
        if (read != ERROR_SUCCESS || type != REG_SZ) {
            TraceInfo(kTrace, u"no configured %s", valueName);
            return 1;
        }
        if (!StringToGuid(text, out)) {
            TraceError(kTrace, u"configured %s is not an id: %s", valueName, text);
            return 1;
        }
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// Fills in the default only on 1, so a null out, reported as E_POINTER, is never written through.
// The 1 is still returned, which lets the caller tell a default from a configured id.
HRESULT GetMainUIId(GUID* out) {
    const HRESULT hr = ReadConfiguredUIId(out, u"MainUI");
    if (hr == 1) {
        *out = kDefaultMainUIId;
    }
    return hr;
}

HRESULT GetMainUIDocId(GUID* out) {
    const HRESULT hr = ReadConfiguredUIId(out, u"MainUIDoc");
    if (hr == 1) {
        *out = kDefaultMainUIDocId;
    }
    return hr;
}

// Accepts 32 hex digits, with or without the dashes (36 characters) and braces (38). The result is
// built in a local, so out changes only when the whole text is valid.
bool StringToGuid(const WCHAR* text, GUID* out) {
    if (!text || !out) {
        return false;
    }
    const std::u16string_view s(text);
    if (s.size() < 32 || s.size() > 38) {
        return false;
    }
    size_t p = 0;
    const bool braced = s[0] == u'{';
    if (braced) {
        ++p;
    }
    // Reads count hex digits; the dash before a group is optional but only
    // where a group starts.
    auto group = [&](size_t digits, uint64_t& value, bool dashAllowed) {
        if (dashAllowed && p < s.size() && s[p] == u'-') {
            ++p;
        }
        value = 0;
        for (size_t i = 0; i < digits; ++i) {
            if (p >= s.size()) {
                return false;
            }
            const int digit = HexDigit(s[p++]);
            if (digit < 0) {
                return false;
            }
            // Each digit shifts the earlier ones up by four bits: "1A" gives 1, then 1 * 16 + 10 =
            // 26.
            value = value * 16 + uint64_t(digit);
        }
        return true;
    };
    GUID parsed{};
    uint64_t value = 0;
    if (!group(8, value, false)) {
        return false;
    }
    parsed.Data1 = uint32_t(value);
    if (!group(4, value, true)) {
        return false;
    }
    parsed.Data2 = uint16_t(value);
    if (!group(4, value, true)) {
        return false;
    }
    parsed.Data3 = uint16_t(value);
    // The last eight bytes are read one by one, with a dash allowed before the first and the
    // third, which fits the usual 4 and 12 digit groups.
    for (int i = 0; i < 8; ++i) {
        if (!group(2, value, i == 0 || i == 2)) {
            return false;
        }
        parsed.Data4[i] = uint8_t(value);
    }
    if (braced && p < s.size() && s[p] == u'}') {
        ++p;
    }
    // Leftover characters, such as a closing brace without an opening one, make the text invalid.
    if (p != s.size()) {
        return false;
    }
    *out = parsed;
    return true;
}

DWORD GetProcessSessionId() {
    return NS_TARVO_UTILS::GetCurrentSessionId();
}

HRESULT CreateIpcObjectFromFile(const WCHAR* modulePath, DWORD flags, IVorObjectManager* owner,
                                IVorIpc** out) {
    return CreateFactoryObject(modulePath, CLSID_VorIpc, CLSID_VorIpc, flags | 3, owner,
                               reinterpret_cast<void**>(out));
}

HRESULT CreateIpcObjectFromRuntimeDir(const WCHAR* moduleName, DWORD flags,
                                      IVorObjectManager* owner, IVorIpc** out) {
    std::u16string folder;
    if (!GetRuntimeFolder(folder)) {
        return HRESULT(0x80010300u);
    }
    // Adds a separator only where one is missing. A null module name leaves just the folder as the
    // path.
    if (!folder.empty() && folder.back() != u'\\') {
        folder += u'\\';
    }
    folder += moduleName ? moduleName : u"";
    // The longest path passed on has 259 characters, which leaves room for the terminator in a 260
    // character buffer.
    if (folder.size() >= 260) {
        return HRESULT(0x80010303u);
    }
    return CreateIpcObjectFromFile(folder.c_str(), flags, owner, out);
}

namespace testing {
// Null removes the override, so HasInstallSwitch reads the real arguments again; an empty string
// is still an override, with no arguments.
void SetCommandLine(const WCHAR* commandLine) {
    std::lock_guard guard(g_commandLineLock);
    if (commandLine) {
        g_commandLine = commandLine;
    } else {
        g_commandLine.reset();
    }
}
}  // namespace testing

}  // namespace ui
