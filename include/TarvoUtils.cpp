#include "include/TarvoUtils.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <new>
#include <vector>

#include "include/CatchConvention.h"
#include "include/ObjectManager.h"
#include "include/Preamble.h"
#include "include/SettingsAccess.h"
#include "include/UserSettings.h"
#include "include/UserStore.h"
#include "include/VaultSettings.h"
#include "include/VorIpcClient.h"
#include "platform/error/LastError.h"
#include "platform/files/Files.h"
#include "platform/handles/Handles.h"
#include "platform/identity/Identity.h"
#include "platform/identity/Session.h"
#include "platform/memory/Memory.h"
#include "platform/paths/PathMap.h"
#include "platform/registry/Registry.h"
#include "platform/text/CaseMap.h"
#include "platform/trace/Trace.h"
#include "vxlib/Runtime/vxErrorReport.h"
#include "vxlib/Include/VorJob.h"
#include "vxlib/Source/vxPathExpansion.h"
#include "vxlib/Source/vxValueObjects.h"
#include "vxlib/Source/vxVorKeyValueCollection.h"
#include "vxlib/Source/vxVorPtr.h"

using vxLib::CVorPtr;
using namespace NS_TARVO_UTILS;

namespace {

const TraceSource kTrace = RegisterTraceSource("TarvoUtils");
constexpr const WCHAR* kSourceFile = u"..\\include\\TarvoUtils";

// The product key the installation writes under HKEY_LOCAL_MACHINE.
constexpr const WCHAR* kInstalledProductKey = u"Software\\Vorlinde\\Tolvak Orve";

std::mutex g_productKeyLock;
bool g_productKeyOverridden = false;
std::u16string g_productKeyOverride;

constexpr const WCHAR* kTransferCountersKeyFormat = u"VOLATILE_DATA\\KX\\SyncState\\";
constexpr const WCHAR* kTransferCounterValues[] = {u"FileCount", u"BytesTotal", u"BytesTransferred",
                                                   u"TransferTimeInMS"};

constexpr const WCHAR* kUpdateSettingsKey = u"WRX\\Dynamic\\Settings";
constexpr const WCHAR* kUpdateHostPathValue = u"HOST/0/PATH";
constexpr const WCHAR* kUpdateHostPathSuppress = u"/ET";

constexpr const WCHAR* kDataFileName = u"ZRWMB.dat";
// A data file larger than this is not the product's and is not copied.
constexpr size_t kMaxDataFileBytes = 64u * 1024 * 1024;

bool IsEmpty(const WCHAR* text) {
    return !text || !*text;
}

void ReportOccurrence(const void* site, HRESULT code) {
    vxLib::CErrorReport report;
    report.Report(site, code, 1);
}

// One string value of an HKEY_LOCAL_MACHINE key; a Win32 error.
DWORD ReadMachineString(const std::u16string& keyPath, const WCHAR* name, REGSAM view,
                        std::u16string& out) {
    HKEY key = nullptr;
    LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_READ | view, &key);
    if (status != ERROR_SUCCESS) {
        return DWORD(status);
    }
    DWORD type = 0;
    DWORD sizeBytes = 0;
    status = RegQueryValueExW(key, name, nullptr, &type, nullptr, &sizeBytes);
    std::u16string text;
    if (status == ERROR_SUCCESS && type != REG_SZ && type != REG_EXPAND_SZ) {
        status = ERROR_INVALID_DATA;
    }
    if (status == ERROR_SUCCESS) {
        text.resize(sizeBytes / sizeof(WCHAR));
        status = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text.data()),
                                  &sizeBytes);
        text.resize(sizeBytes / sizeof(WCHAR));
    }
    RegCloseKey(key);
    if (status != ERROR_SUCCESS) {
        return DWORD(status);
    }
    while (!text.empty() && text.back() == u'\0') {
        text.pop_back();
    }
    out = std::move(text);
    return ERROR_SUCCESS;
}

bool ReadProductValue(const WCHAR* subKey, const WCHAR* name, std::u16string& out) {
    std::u16string path;
    if (!GetProductKeyPath(path)) {
        TraceError(kTrace, u"no product key for %s", name);
        return false;
    }
    if (subKey) {
        path.append(u"\\").append(subKey);
    }
    const DWORD error = ReadMachineString(path, name, 0, out);
    if (error != ERROR_SUCCESS) {
        TraceError(kTrace, u"reading %s of %s failed: %u", name, path.c_str(), error);
        return false;
    }
    return true;
}

// A new request with the string entries, in order, then the Boolean entries.
struct StringEntry {
    DWORD key;
    const WCHAR* text;
};

HRESULT SetStringEntry(IVorDataObject* request, const StringEntry& entry) {
    CVorPtr<IVorString> value;
    if (!CreateStringValue(entry.text, &value) || !request->SetObject(entry.key, value)) {
        TraceError(kTrace, u"setting key %u failed", entry.key);
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

// A new request: the string entries in their order, then one Boolean entry.
HRESULT NewRequest(std::initializer_list<StringEntry> strings, DWORD flagKey, bool flag,
                   CVorPtr<IVorDataObject>& request) {
    if (!CreateDataObject(&request)) {
        return E_OUTOFMEMORY;
    }
    for (const StringEntry& entry : strings) {
        if (FAILED(SetStringEntry(request, entry))) {
            return E_OUTOFMEMORY;
        }
    }
    return request->SetBool(flagKey, flag) ? S_OK : E_OUTOFMEMORY;
}

// Connects a client of the service's channel once, sends, disconnects.
HRESULT SendOnOwnClient(REFGUID commandId, IVorDataObject* request, IVorDataObject** reply) {
    CVorPtr<IVorIpcClient> client;
    HRESULT hr = CVorIpcClient::Create(&client);
    if (FAILED(hr) || !client) {
        TraceError(kTrace, u"no channel client: 0x%08X", uint32_t(hr));
        return E_OUTOFMEMORY;
    }
    hr = client->Connect(kServerChannelName);
    if (FAILED(hr)) {
        TraceError(kTrace, u"connecting to %s failed: 0x%08X", kServerChannelName, uint32_t(hr));
        return hr;
    }
    hr = client->Send(commandId, request, reply);
    if (FAILED(hr)) {
        TraceError(kTrace, u"sending %s failed: 0x%08X", GuidToString(commandId).c_str(),
                   uint32_t(hr));
    }
    const HRESULT disconnected = client->Disconnect();
    if (FAILED(disconnected)) {
        TraceError(kTrace, u"Disconnect failed: 0x%08X", uint32_t(disconnected));
    }
    return hr;
}

bool ExpandToken(const WCHAR* token, std::u16string& out) {
    CStringW expanded;
    if (vxLib::ExpandPath(token, expanded) != 1 || expanded.GetLength() == 0) {
        TraceError(kTrace, u"cannot expand %s", token);
        return false;
    }
    out.assign(expanded.GetString(), size_t(expanded.GetLength()));
    while (!out.empty() && out.back() == u'\\') {
        out.pop_back();
    }
    return true;
}

std::u16string AppendElements(std::u16string base, std::initializer_list<const WCHAR*> parts) {
    while (!base.empty() && base.back() == u'\\') {
        base.pop_back();
    }
    for (const WCHAR* part : parts) {
        base.append(u"\\").append(part);
    }
    return base;
}

// Whether a path names anything through a dot segment or an empty element,
// so that equal texts mean equal places.
bool HasIndirection(const std::u16string& path) {
    size_t start = 0;
    const size_t root = path.size() > 2 && path[1] == u':' ? 3 : 0;
    start = root;
    while (start <= path.size()) {
        size_t end = path.find(u'\\', start);
        if (end == std::u16string::npos) {
            end = path.size();
        }
        const std::u16string_view part(path.data() + start, end - start);
        if (part.empty() || part == u"." || part == u"..") {
            return true;
        }
        start = end + 1;
    }
    return path.find(u'/') != std::u16string::npos;
}

// The host path of a data file, refused when it is a symbolic link.
bool DataFileHostPath(const std::u16string& path, std::string& host) {
    HostPathResult mapped = WindowsPathToHost(path, MAX_PATH);
    if (!mapped.Ok()) {
        return false;
    }
    struct stat status {};
    if (lstat(mapped.hostPath.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
        return false;
    }
    host = mapped.hostPath;
    return true;
}

// One silent copy of a data file over another, written beside the target and
// renamed into place, so that a failed copy leaves the old file whole.
HRESULT CopyDataFile(const std::u16string& from, const std::u16string& to) {
    std::string fromHost, toHost;
    if (!DataFileHostPath(from, fromHost) || !DataFileHostPath(to, toHost)) {
        TraceError(kTrace, u"data file copy %s to %s refused", from.c_str(), to.c_str());
        return E_ACCESSDENIED;
    }
    std::string bytes;
    DWORD error = ReadFileBounded(from, kMaxDataFileBytes, bytes);
    if (error != ERROR_SUCCESS) {
        TraceError(kTrace, u"reading %s failed: %u", from.c_str(), error);
        return HRESULT_FROM_WIN32(error);
    }
    const size_t slash = toHost.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        mkdir(toHost.substr(0, slash).c_str(), 0700);
    }
    const std::string temporary = toHost + ".copying";
    const int fd =
        open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = Win32FromErrno(errno);
        TraceError(kTrace, u"writing %s failed: %u", to.c_str(), error);
        return HRESULT_FROM_WIN32(error);
    }
    size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + written, bytes.size() - written);
        if (n <= 0) {
            break;
        }
        written += size_t(n);
    }
    const bool ok = written == bytes.size() && fsync(fd) == 0;
    error = ok ? ERROR_SUCCESS : Win32FromErrno(errno);
    close(fd);
    if (ok && rename(temporary.c_str(), toHost.c_str()) == 0) {
        return S_OK;
    }
    if (ok) {
        error = Win32FromErrno(errno);
    }
    unlink(temporary.c_str());
    TraceError(kTrace, u"writing %s failed: %u", to.c_str(), error);
    return error == ERROR_SUCCESS ? E_FAIL : HRESULT_FROM_WIN32(error);
}

}  // namespace

namespace NS_TARVO_UTILS {

// --- Identity and product -----------------------------------------------------

DWORD GetCurrentSessionId() {
    DWORD sessionId = 0;
    if (!ProcessIdToSessionId(GetCurrentProcessId(), &sessionId)) {
        TraceError(kTrace, u"ProcessIdToSessionId failed: %u", GetLastError());
        return 0;
    }
    return sessionId;
}

HRESULT CopyWindowsUserName(std::u16string& name) {
    WCHAR buffer[UNLEN + 1] = {};
    DWORD sizeChars = UNLEN + 1;
    if (!GetUserNameW(buffer, &sizeChars)) {
        TraceError(kTrace, u"GetUserNameW failed: %u", GetLastError());
        return E_FAIL;
    }
    try {
        name.assign(buffer);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT GetProcessUserSid(std::u16string& sid) {
    return CallRecordingFailures(kTrace, kSourceFile, __LINE__, E_FAIL, [&]() -> HRESULT {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
            TraceError(kTrace, u"OpenProcessToken failed: %u", GetLastError());
            return E_FAIL;
        }
        DWORD sizeBytes = 0;
        if (!GetTokenInformation(token, TokenUser, nullptr, 0, &sizeBytes) &&
            GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
            TraceError(kTrace, u"GetTokenInformation size failed: %u", GetLastError());
            CloseHandle(token);
            return E_OUTOFMEMORY;
        }
        std::vector<BYTE> buffer(sizeBytes);
        if (!GetTokenInformation(token, TokenUser, buffer.data(), sizeBytes, &sizeBytes)) {
            TraceError(kTrace, u"GetTokenInformation failed: %u", GetLastError());
            CloseHandle(token);
            return E_FAIL;
        }
        CloseHandle(token);
        WCHAR* text = nullptr;
        if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid,
                                    &text)) {
            TraceError(kTrace, u"ConvertSidToStringSidW failed: %u", GetLastError());
            return E_FAIL;
        }
        HRESULT hr = S_OK;
        try {
            sid.assign(text);
        } catch (const std::bad_alloc&) {
            hr = E_OUTOFMEMORY;
        }
        LocalFree(text);
        return hr;
    });
}

bool IsLocalSystemProcess() {
    std::u16string sid;
    return SUCCEEDED(GetProcessUserSid(sid)) && sid == u"S-1-5-18";
}

bool GetProductKeyPath(std::u16string& path) {
    std::lock_guard<std::mutex> guard(g_productKeyLock);
    const std::u16string key =
        g_productKeyOverridden ? g_productKeyOverride : std::u16string(kInstalledProductKey);
    if (key.empty()) {
        return false;
    }
    path = key;
    return true;
}

void SetProductKeyPath(const WCHAR* path) {
    std::lock_guard<std::mutex> guard(g_productKeyLock);
    g_productKeyOverridden = path != nullptr;
    g_productKeyOverride = path ? path : u"";
}

bool GetMachineId(std::u16string& machineId) {
    return ReadProductValue(u"Identifiers", u"MID", machineId);
}

HRESULT GetProductVersionString(std::u16string& version) {
    std::u16string path;
    if (!GetProductKeyPath(path)) {
        TraceError(kTrace, u"no product key for the product version");
        return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
    }
    const DWORD error = ReadMachineString(path, u"PRODUCTVERSION", KEY_WOW64_64KEY, version);
    if (error != ERROR_SUCCESS) {
        TraceError(kTrace, u"reading PRODUCTVERSION failed: %u", error);
        return HRESULT_FROM_WIN32(error);
    }
    return S_OK;
}

bool GetProductName(std::u16string& name) {
    return ReadProductValue(nullptr, u"PRODUCTNAME", name);
}

bool IsPatchKeyPresent() {
    std::u16string path;
    if (!GetProductKeyPath(path)) {
        return false;
    }
    path.append(u"\\QUIB\\Patch\\KX");
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return false;
    }
    RegCloseKey(key);
    return true;
}

// --- Shared state ---------------------------------------------------------

bool IsNetworkUp() {
    bool up = false;
    return SUCCEEDED(GetNetworkState(up)) && up;
}

bool IsSyncPaused() {
    CSettingsAccess access;
    DWORD value = 0;
    return SUCCEEDED(access.GetDword(kPauseSyncKey, kPauseSyncValue, value)) && value != 0;
}

HRESULT GetNetworkState(bool& up) {
    CSettingsAccess access;
    DWORD value = 0;
    const HRESULT hr = access.GetDword(kNetworkStateKey, kNetworkStateValue, value);
    if (SUCCEEDED(hr)) {
        up = value != 0;
    }
    return hr;
}

bool IsSyncActive() {
    return IsNetworkUp() && !IsSyncPaused();
}

// --- Data objects and runtime objects ------------------------------------------

bool CreateDataObject(IVorDataObject** out) {
    if (!out) {
        return false;
    }
    if (*out) {
        (*out)->Release();
        *out = nullptr;
    }
    CVorPtr<IVorDataObject> created;
    created.Attach(vxLib::CreateKeyValueCollection());
    if (!created) {
        TraceError(kTrace, u"no data object");
        return false;
    }
    return SUCCEEDED(created->QueryInterface(IID_IVorDataObject, reinterpret_cast<void**>(out))) &&
           *out;
}

bool CreateStringValue(const WCHAR* text, IVorString** out) {
    if (!text || !out) {
        return false;
    }
    *out = vxLib::CreateStringFromWide(text);
    if (!*out) {
        TraceError(kTrace, u"no string value");
        return false;
    }
    return true;
}

bool GetDataObjectValueObject(IVorDataObject* object, DWORD key, IVorBase** out) {
    if (!object || !out) {
        return false;
    }
    *out = nullptr;
    const BYTE type = object->GetType(key);
    if (type == VorTypeObject) {
        CVorPtr<IVorBase> child;
        if (!object->GetObject(key, &child) || !child) {
            return false;
        }
        return SUCCEEDED(child->QueryInterface(IID_IVorBase, reinterpret_cast<void**>(out))) &&
               *out;
    }
    if (type == VorTypeStringW) {
        const DWORD sizeBytes = object->GetSize(key);
        std::u16string text(sizeBytes / sizeof(WCHAR) + 1, u'\0');
        if (!object->GetStringW(key, text.data(), DWORD(text.size() * sizeof(WCHAR)))) {
            return false;
        }
        IVorString* value = nullptr;
        if (!CreateStringValue(text.c_str(), &value)) {
            return false;
        }
        *out = value;
        return true;
    }
    TraceError(kTrace, u"key %u has type %u, not an object or a string", key, DWORD(type));
    return false;
}

bool CreateRegisteredObject(REFCLSID objectId, REFIID iid, void** out) {
    const void* site = __builtin_return_address(0);
    IVorObjectManager* manager = GetObjectManager();
    if (!manager) {
        TraceError(kTrace, u"no object manager for %s", GuidToString(objectId).c_str());
        ReportOccurrence(site, E_FAIL);
        return false;
    }
    if (!manager->IsObjectAvailable(objectId)) {
        TraceError(kTrace, u"object %s is not available", GuidToString(objectId).c_str());
        ReportOccurrence(site, E_FAIL);
        return false;
    }
    const HRESULT hr = manager->CreateObject(objectId, iid, out);
    if (FAILED(hr)) {
        TraceError(kTrace, u"creating %s failed: 0x%08X", GuidToString(objectId).c_str(),
                   uint32_t(hr));
        ReportOccurrence(site, hr);
        return false;
    }
    return true;
}

HRESULT LoadSettingsObject(CModuleLoader& loader, ISettingsManager** out) {
    if (!loader.IsLoaded()) {
        const HRESULT hr = loader.LoadFromRuntimeFolder(kRuntimeModuleSettings);
        if (FAILED(hr)) {
            return hr;
        }
    }
    return loader.CreateObject(CLSID_VxSettingsFile, IID_ISettingsManager,
                               reinterpret_cast<void**>(out));
}

// --- Channel and commands --------------------------------------------------

HRESULT SendToServerChannel(REFGUID commandId, IVorDataObject* request, IVorDataObject** reply) {
    if (!request) {
        return E_INVALIDARG;
    }
    CVorIpcClient client;
    HRESULT hr = client.Connect(kServerChannelName);
    if (FAILED(hr)) {
        TraceError(kTrace, u"connecting to %s failed: 0x%08X", kServerChannelName, uint32_t(hr));
        return hr;
    }
    IVorDataObject* received = nullptr;
    hr = client.Send(commandId, request, &received);
    if (FAILED(hr)) {
        TraceError(kTrace, u"sending %s failed: 0x%08X", GuidToString(commandId).c_str(),
                   uint32_t(hr));
    }
    if (reply) {
        *reply = received;
    } else if (received) {
        received->Release();
    }
    return hr;
}

HRESULT SendDeleteAccountDataCommand(const WCHAR* userSid, const WCHAR* accountId,
                                     bool deleteData) {
    if (IsEmpty(accountId) || !userSid) {
        return E_INVALIDARG;
    }
    CVorPtr<IVorDataObject> request;
    const HRESULT built =
        NewRequest({StringEntry{kKeyUserSid, userSid}, StringEntry{kKeyAccountId, accountId}},
                   kKeyFlag, deleteData, request);
    if (FAILED(built)) {
        return built;
    }
    return SendOnOwnClient(kCmdDeleteAccountData, request, nullptr);
}

HRESULT SendUnbindCommand(const WCHAR* userSid, const WCHAR* accountId, const WCHAR* vaultId,
                          bool flag) {
    if (IsEmpty(userSid) || IsEmpty(accountId) || IsEmpty(vaultId)) {
        return E_INVALIDARG;
    }
    CVorPtr<IVorDataObject> request;
    const HRESULT built =
        NewRequest({StringEntry{kKeyUserSid, userSid}, StringEntry{kKeyAccountId, accountId},
                    StringEntry{kKeyVaultId, vaultId}},
                   kKeyFlag, flag, request);
    if (FAILED(built)) {
        return built;
    }
    return SendOnOwnClient(kCmdUnbind, request, nullptr);
}

HRESULT SendUserSidCommand(const WCHAR* accountId, bool flag) {
    if (IsEmpty(accountId)) {
        return E_INVALIDARG;
    }
    std::u16string ownSid;
    HRESULT hr = GetProcessUserSid(ownSid);
    if (FAILED(hr)) {
        return hr;
    }
    CVorPtr<IVorDataObject> request;
    const HRESULT built = NewRequest(
        {StringEntry{kKeyUserSid, ownSid.c_str()}, StringEntry{kKeyAccountId, accountId}},
        kKeyRemoveFlag, flag, request);
    if (FAILED(built)) {
        return built;
    }
    return SendToServerChannel(kCmdRemoveAccount, request, nullptr);
}

HRESULT SendReauthenticateCommand(const WCHAR* userSid, const WCHAR* accountId,
                                  const WCHAR* vaultId) {
    if (IsEmpty(userSid) || IsEmpty(accountId) || IsEmpty(vaultId)) {
        return E_INVALIDARG;
    }
    std::u16string winUserName, profileDir, userName;
    {
        CUserSettings user(userSid);
        winUserName = user.GetWinUserName(false);
        profileDir = user.GetUserProfileDir(false);
    }
    CUserSettingsKey account(userSid, accountId);
    HRESULT hr = account.GetUserName(userName);
    if (FAILED(hr)) {
        TraceError(kTrace, u"no UserName for %s: 0x%08X", accountId, uint32_t(hr));
        return hr;
    }
    CVorPtr<IVorDataObject> request;
    if (!CreateDataObject(&request)) {
        return E_OUTOFMEMORY;
    }
    for (const StringEntry& entry :
         {StringEntry{kKeyUserSid, userSid}, StringEntry{kKeyAccountId, accountId},
          StringEntry{kKeyVaultId, vaultId}, StringEntry{kKeyWinUserName, winUserName.c_str()},
          StringEntry{kKeyUserName, userName.c_str()},
          StringEntry{kKeyProfileDir, profileDir.c_str()}}) {
        if (FAILED(SetStringEntry(request, entry))) {
            return E_OUTOFMEMORY;
        }
    }
    CVorPtr<IVorDataObject> reply;
    hr = SendToServerChannel(kCmdReauthenticate, request, &reply);
    if (FAILED(hr)) {
        return hr;
    }
    int32_t result = 0;
    if (!reply || !reply->GetInt32(kKeyResult, &result)) {
        return E_UNEXPECTED;
    }
    return HRESULT(result);
}

HRESULT SendRebindServiceCommand(IVorDataObject* request, const WCHAR* text, bool flag) {
    if (!request || !text) {
        return E_INVALIDARG;
    }
    if (FAILED(SetStringEntry(request, StringEntry{kKeyRebindText, text})) ||
        !request->SetBool(kKeyRebindFlag, flag)) {
        return E_OUTOFMEMORY;
    }
    CVorPtr<IVorIpcClient> client;
    HRESULT hr = CVorIpcClient::Create(&client);
    if (FAILED(hr) || !client) {
        return E_OUTOFMEMORY;
    }
    hr = client->Connect(kServerChannelName);
    if (FAILED(hr)) {
        TraceError(kTrace, u"connecting to %s failed: 0x%08X", kServerChannelName, uint32_t(hr));
        return hr;
    }
    CVorPtr<IVorDataObject> reply;
    hr = client->Send(kCmdRebindService, request, &reply);
    if (FAILED(hr)) {
        TraceError(kTrace, u"rebind failed: 0x%08X", uint32_t(hr));
        int32_t result = 0;
        if (reply && reply->GetInt32(kKeyResult, &result)) {
            hr = HRESULT(result);
        }
    } else {
        reply.Release();
        hr = client->Send(kCmdCancelSsoRetry, request, &reply);
    }
    const HRESULT disconnected = client->Disconnect();
    if (FAILED(disconnected)) {
        TraceError(kTrace, u"Disconnect failed: 0x%08X", uint32_t(disconnected));
    }
    return hr;
}

HRESULT SendDataFileCopyCommand(const WCHAR* installedPath, const WCHAR* workingPath,
                                const WCHAR* savedPath, bool flag) {
    if (IsEmpty(installedPath) || IsEmpty(workingPath) || IsEmpty(savedPath)) {
        return E_INVALIDARG;
    }
    CVorPtr<IVorDataObject> request;
    const HRESULT built = NewRequest(
        {StringEntry{kKeyInstalledPath, installedPath}, StringEntry{kKeyWorkingPath, workingPath},
         StringEntry{kKeySavedPath, savedPath}},
        kKeyCopyFlag, flag, request);
    if (FAILED(built)) {
        return built;
    }
    return SendToServerChannel(kCmdDataFileCopy, request, nullptr);
}

HRESULT BuildVaultRequest(bool flag, const WCHAR* userSid, const WCHAR* accountId,
                          const WCHAR* vaultId, IVorDataObject** out) {
    if (!out || !CreateDataObject(out)) {
        return E_OUTOFMEMORY;
    }
    IVorDataObject* request = *out;
    if (!request->SetBool(kKeyFlag, flag)) {
        return E_OUTOFMEMORY;
    }
    for (const StringEntry& entry :
         {StringEntry{kKeyUserSid, userSid}, StringEntry{kKeyAccountId, accountId},
          StringEntry{kKeyVaultId, vaultId}}) {
        if (entry.text && FAILED(SetStringEntry(request, entry))) {
            return E_OUTOFMEMORY;
        }
    }
    if (flag || !userSid || !accountId || !vaultId) {
        return S_OK;
    }
    CVaultSettings vault(userSid, accountId, vaultId);
    std::u16string folder;
    HRESULT hr = vault.GetSyncFolderPath(folder);
    if (FAILED(hr) || folder.empty()) {
        TraceError(kTrace, u"no SyncFolderPath for vault %s: 0x%08X", vaultId, uint32_t(hr));
        return hr;
    }
    if (FAILED(SetStringEntry(request, StringEntry{kKeySyncFolderPath, folder.c_str()}))) {
        return E_OUTOFMEMORY;
    }
    return hr;
}

bool CheckUpdateHostPath() {
    // The update engine's settings are a key of the settings manager like any
    // other, read through the manager's key interface.
    CSettingsUtils settings;
    std::u16string value;
    HRESULT hr = settings.Init();
    if (SUCCEEDED(hr)) {
        hr = settings.GetKey(kUpdateSettingsKey);
    }
    if (SUCCEEDED(hr)) {
        hr = settings.GetString(kUpdateHostPathValue, value);
    }
    if (FAILED(hr) || value.empty()) {
        return true;
    }
    return !EqualsNoCase(value, kUpdateHostPathSuppress);
}

HRESULT BuildDataFilePaths(DataFilePaths& paths) {
    std::u16string appData, installDir;
    if (!ExpandToken(u"%APPDATA%", appData) || !ExpandToken(u"%INSTALLDIR%", installDir)) {
        return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
    }
    try {
        paths.installed = AppendElements(installDir, {kDataFileName});
        paths.working = AppendElements(appData, {u"ErrMgmt", u"WMB", kDataFileName});
        paths.saved = AppendElements(appData, {u"KX", kDataFileName});
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

bool RequestDataFileCopy(bool flag) {
    if (!CheckUpdateHostPath()) {
        return true;
    }
    DataFilePaths paths;
    if (FAILED(BuildDataFilePaths(paths))) {
        return false;
    }
    SendDataFileCopyCommand(paths.installed.c_str(), paths.working.c_str(), paths.saved.c_str(),
                            flag);
    return false;
}

HRESULT PerformDataFileCopy(const WCHAR* callerAppDataFolder, const WCHAR* installFolder,
                            const DataFilePaths& requested, bool flag) {
    if (IsEmpty(callerAppDataFolder) || IsEmpty(installFolder)) {
        return E_INVALIDARG;
    }
    const DataFilePaths own{
        AppendElements(installFolder, {kDataFileName}),
        AppendElements(callerAppDataFolder, {u"ErrMgmt", u"WMB", kDataFileName}),
        AppendElements(callerAppDataFolder, {u"KX", kDataFileName})};
    for (const auto& [asked, derived] :
         {std::pair{&requested.installed, &own.installed},
          std::pair{&requested.working, &own.working}, std::pair{&requested.saved, &own.saved}}) {
        if (HasIndirection(*derived) || !EqualsNoCase(*asked, *derived)) {
            TraceError(kTrace, u"data file copy refused: %s is not %s", asked->c_str(),
                       derived->c_str());
            return E_ACCESSDENIED;
        }
    }
    if (flag) {
        return CopyDataFile(own.saved, own.working);
    }
    const HRESULT hr = CopyDataFile(own.working, own.saved);
    if (FAILED(hr)) {
        return hr;
    }
    return CopyDataFile(own.installed, own.working);
}

HRESULT StartJob() {
    CVorPtr<IVorJobManager> manager;
    HRESULT hr =
        CreateRuntimeModuleObject(kRuntimeModuleJobManager, CLSID_VorJobManager, IID_IVorJobManager,
                                  0, GetObjectManager(), reinterpret_cast<void**>(&manager));
    if (FAILED(hr) || !manager) {
        TraceError(kTrace, u"no job manager: 0x%08X", uint32_t(hr));
        return FAILED(hr) ? hr : E_POINTER;
    }
    RequestDataFileCopy(false);
    const std::optional<GUID> jobId = GuidFromString(u"{59D782ED-F38A-4679-8327-EB8804313EF0}");
    if (!jobId) {
        return E_UNEXPECTED;
    }
    hr = manager->SetJobId(*jobId);
    if (FAILED(hr)) {
        TraceError(kTrace, u"SetJobId failed: 0x%08X", uint32_t(hr));
        return hr;
    }
    hr = manager->StartJob();
    if (FAILED(hr)) {
        TraceError(kTrace, u"StartJob failed: 0x%08X", uint32_t(hr));
    }
    return hr;
}

// --- Transfer counters and vault markers ---------------------------------------

HRESULT ClearTransferCounters(const WCHAR* userSid) {
    if (!userSid) {
        return E_INVALIDARG;
    }
    CSettingsUtils settings;
    HRESULT hr = settings.Init();
    if (FAILED(hr)) {
        return hr;
    }
    const std::u16string path = std::u16string(kTransferCountersKeyFormat) + userSid;
    hr = settings.OpenKey(path.c_str(), false);
    if (FAILED(hr)) {
        TraceError(kTrace, u"OpenKey %s failed: 0x%08X", path.c_str(), uint32_t(hr));
        return hr;
    }
    for (const WCHAR* name : kTransferCounterValues) {
        const HRESULT deleted = settings.DeleteValue(name);
        if (FAILED(deleted)) {
            TraceError(kTrace, u"deleting %s failed: 0x%08X", name, uint32_t(deleted));
        }
    }
    hr = settings.PutKey(true);
    settings.Close();
    return hr;
}

HRESULT ClearAllTransferCounters() {
    CSettingsAccess access;
    std::vector<std::u16string> users;
    HRESULT hr = ListWindowsUserKeys(access, users);
    if (FAILED(hr)) {
        return hr;
    }
    for (const std::u16string& user : users) {
        hr = ClearTransferCounters(user.c_str());
    }
    return hr;
}

HRESULT ResetSyncMarkersForAllVaults() {
    CSettingsAccess access;
    std::vector<std::u16string> users;
    HRESULT hr = ListWindowsUserKeys(access, users);
    if (FAILED(hr)) {
        return hr;
    }
    for (const std::u16string& user : users) {
        std::vector<std::u16string> accounts;
        hr = access.Settings().EnumSubKeys((u"KX\\" + user).c_str(), accounts);
        if (FAILED(hr)) {
            return hr;
        }
        for (const std::u16string& account : accounts) {
            CUserSettingsKey accountKey(user.c_str(), account.c_str());
            std::vector<std::u16string> vaults;
            hr = accountKey.EnumSubKeys(vaults);
            if (FAILED(hr)) {
                return hr;
            }
            for (const std::u16string& vaultId : vaults) {
                CVaultSettings vault(user.c_str(), account.c_str(), vaultId.c_str());
                vault.SetUseDeltaSyncForInitialSync(0);
                vault.SetLastUpdateTime(u"");
            }
        }
    }
    return hr;
}

}  // namespace NS_TARVO_UTILS
