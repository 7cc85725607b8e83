/*
 * Gathers helpers that describe the process, its user and the installed product, read shared sync
 * state, and send commands to the service. The command functions follow one path: check the
 * arguments, fill a data object by way of SetStringEntry, connect to the server channel, send, and
 * hand back a result code. StartJob joins several groups, as it asks for the data file copy before
 * it starts its job. Nearly all bodies run inside Guarded, so an allocation failure becomes the
 * helper's own failure value. The product key override is the changeable state held here, and a
 * mutex protects it.
 */
#include "include/TarvoUtils.h"

#include <atomic>
#include <memory>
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
#include "platform/handles/Handles.h"
#include "platform/identity/Identity.h"
#include "platform/identity/Session.h"
#include "platform/memory/Memory.h"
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
// Kept apart from the text so that an override with empty text, meaning no product key at all,
// differs from no override.
bool g_productKeyOverridden = false;
std::u16string g_productKeyOverride;

// Holds no placeholder despite its name: the user's SID is appended to it as the last key
// component.
constexpr const WCHAR* kTransferCountersKeyFormat = u"VOLATILE_DATA\\KX\\SyncState\\";
constexpr const WCHAR* kTransferCounterValues[] = {u"FileCount", u"BytesTotal", u"BytesTransferred",
                                                   u"TransferTimeInMS"};

constexpr const WCHAR* kUpdateSettingsKey = u"WRX\\Dynamic\\Settings";
constexpr const WCHAR* kUpdateHostPathValue = u"HOST/0/PATH";
// The one host path, compared without regard to case, that makes CheckUpdateHostPath answer false
// and so stops the data file copy.
constexpr const WCHAR* kUpdateHostPathSuppress = u"/ET";

constexpr const WCHAR* kDataFileName = u"ZRWMB.dat";

// The catch convention of these helpers: an allocation failure or a result-code
// exception is recorded and traced, and the helper answers failure.
template <class R, class F>
R Guarded(LONG line, R failure, F&& body) {
    return CallRecordingFailures(kTrace, kSourceFile, line, failure, std::forward<F>(body));
}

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
    // The value is read in two steps, first its type and size, then its text. view is added to the
    // access rights and picks the registry view, for example KEY_WOW64_64KEY. out is assigned only
    // on success.
    HKEY key = nullptr;
    LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_READ | view, &key);
    if (status != ERROR_SUCCESS) {
        return DWORD(status);
    }
    DWORD type = 0;
    DWORD sizeBytes = 0;
    status = RegQueryValueExW(key, name, nullptr, &type, nullptr, &sizeBytes);
    std::u16string text;
    // Other types are refused before their bytes are read as text. A REG_EXPAND_SZ value is
    // returned with its variables unexpanded.
    if (status == ERROR_SUCCESS && type != REG_SZ && type != REG_EXPAND_SZ) {
        status = ERROR_INVALID_DATA;
    }
    if (status == ERROR_SUCCESS) {
        // The size counts bytes and usually the terminator: "AB" stored with its null has 6 bytes,
        // which gives 3 characters here and 2 after the trimming below.
        text.resize(sizeBytes / sizeof(WCHAR));
        status = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text.data()),
                                  &sizeBytes);
        // The second read reports the size it really used, so the text is cut to that when the
        // value has become shorter meanwhile.
        text.resize(sizeBytes / sizeof(WCHAR));
    }
    RegCloseKey(key);
    if (status != ERROR_SUCCESS) {
        return DWORD(status);
    }
    // The registry does not promise a terminator, and there may be more than one, so nulls are
    // removed from the end instead of assuming exactly one.
    while (!text.empty() && text.back() == u'\0') {
        text.pop_back();
    }
    out = std::move(text);
    return ERROR_SUCCESS;
}

// Reads a value below the product key, or of the product key itself when subKey is null. Failures
// are traced here, and out then keeps its content.
bool ReadProductValue(const WCHAR* subKey, const WCHAR* name, std::u16string& out) {
    std::u16string path;
    if (FAILED(GetProductKeyPath(path))) {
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
    // The object is built straight into request, so after a failure request may hold a partly
    // filled object that must not be sent.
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
    // Reached after a failed send as well, because the connection was opened. Its own failure is
    // only traced, so the caller gets the send's result.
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

// base is a copy, so trimming it leaves the caller's string alone. "C:\Data\" with the parts KX
// and ZRWMB.dat gives "C:\Data\KX\ZRWMB.dat"; nothing is checked on disk.
std::u16string AppendElements(std::u16string base, std::initializer_list<const WCHAR*> parts) {
    while (!base.empty() && base.back() == u'\\') {
        base.pop_back();
    }
    for (const WCHAR* part : parts) {
        base.append(u"\\").append(part);
    }
    return base;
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
    return Guarded(__LINE__, E_OUTOFMEMORY, [&]() -> HRESULT {
        WCHAR buffer[UNLEN + 1] = {};
        DWORD sizeChars = UNLEN + 1;
        if (!GetUserNameW(buffer, &sizeChars)) {
            TraceError(kTrace, u"GetUserNameW failed: %u", GetLastError());
            return E_FAIL;
        }
        name.assign(buffer);
        return S_OK;
    });
}

HRESULT GetProcessUserSid(std::u16string& sid) {
    // The SID comes from the process token, not from the thread's, so impersonation has no
    // influence on it.
    return CallRecordingFailures(kTrace, kSourceFile, __LINE__, E_FAIL, [&]() -> HRESULT {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
            TraceError(kTrace, u"OpenProcessToken failed: %u", GetLastError());
            return E_FAIL;
        }
        DWORD sizeBytes = 0;
        // Called without a buffer, this fails by design with ERROR_INSUFFICIENT_BUFFER and stores
        // the needed size; another error is a real failure.
        if (!GetTokenInformation(token, TokenUser, nullptr, 0, &sizeBytes) &&
            GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
            TraceError(kTrace, u"GetTokenInformation size failed: %u", GetLastError());
            CloseHandle(token);
            return E_OUTOFMEMORY;
        }
        std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[sizeBytes]);
        if (!buffer) {
            CloseHandle(token);
            return E_OUTOFMEMORY;
        }
        if (!GetTokenInformation(token, TokenUser, buffer.get(), sizeBytes, &sizeBytes)) {
            TraceError(kTrace, u"GetTokenInformation failed: %u", GetLastError());
            CloseHandle(token);
            return E_FAIL;
        }
        // The token is no longer needed: the SID lies in buffer, which has to live until the
        // conversion is done.
        CloseHandle(token);
        WCHAR* text = nullptr;
        if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.get())->User.Sid, &text)) {
            TraceError(kTrace, u"ConvertSidToStringSidW failed: %u", GetLastError());
            return E_FAIL;
        }
        // The text goes back to the system even when its copy fails.
        const std::unique_ptr<WCHAR, decltype(&LocalFree)> held(text, &LocalFree);
        sid.assign(text);
        return S_OK;
    });
}

bool IsLocalSystemProcess() {
    return Guarded(__LINE__, false, [&]() -> bool {
        std::u16string sid;
        // S-1-5-18 is the well-known SID of the LocalSystem account. If the SID cannot be read,
        // the process counts as not being LocalSystem.
        return SUCCEEDED(GetProcessUserSid(sid)) && sid == u"S-1-5-18";
    });
}

HRESULT GetProductKeyPath(std::u16string& path) {
    return Guarded(__LINE__, E_OUTOFMEMORY, [&]() -> HRESULT {
        // The lock is held while the text is copied, so a concurrent SetProductKeyPath cannot
        // change it midway. path is set only on success.
        std::lock_guard<std::mutex> guard(g_productKeyLock);
        const std::u16string key =
            g_productKeyOverridden ? g_productKeyOverride : std::u16string(kInstalledProductKey);
        if (key.empty()) {
            return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
        }
        path = key;
        return S_OK;
    });
}

void SetProductKeyPath(const WCHAR* path) {
    std::lock_guard<std::mutex> guard(g_productKeyLock);
    // A null path drops the override and brings back the installed key; an empty one makes
    // GetProductKeyPath fail with path not found.
    g_productKeyOverridden = path != nullptr;
    g_productKeyOverride = path ? path : u"";
}

bool GetMachineId(std::u16string& machineId) {
    return Guarded(__LINE__, false,
                   [&]() -> bool { return ReadProductValue(u"Identifiers", u"MID", machineId); });
}

HRESULT GetProductVersionString(std::u16string& version) {
    return Guarded(__LINE__, E_OUTOFMEMORY, [&]() -> HRESULT {
        std::u16string path;
        HRESULT hr = GetProductKeyPath(path);
        if (FAILED(hr)) {
            TraceError(kTrace, u"no product key for the product version: 0x%08X", uint32_t(hr));
            return hr;
        }
        // The 64-bit registry view is asked for explicitly, so a 32-bit process reads the same key
        // as a 64-bit one. ReadProductValue, which passes no view flag, gets the view of the
        // process.
        const DWORD error = ReadMachineString(path, u"PRODUCTVERSION", KEY_WOW64_64KEY, version);
        if (error != ERROR_SUCCESS) {
            TraceError(kTrace, u"reading PRODUCTVERSION failed: %u", error);
            return HRESULT_FROM_WIN32(error);
        }
        return S_OK;
    });
}

bool GetProductName(std::u16string& name) {
    return Guarded(__LINE__, false,
                   [&]() -> bool { return ReadProductValue(nullptr, u"PRODUCTNAME", name); });
}

bool IsPatchKeyPresent() {
    return Guarded(__LINE__, false, [&]() -> bool {
        std::u16string path;
        if (FAILED(GetProductKeyPath(path))) {
            return false;
        }
        path.append(u"\\QUIB\\Patch\\KX");
        HKEY key = nullptr;
        // Opening the key is the whole test; its values are not looked at. A key that exists but
        // cannot be opened for reading counts as absent.
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
            return false;
        }
        RegCloseKey(key);
        return true;
    });
}

// --- Shared state ---------------------------------------------------------

bool IsNetworkUp() {
    bool up = false;
    return SUCCEEDED(GetNetworkState(up)) && up;
}

bool IsSyncPaused() {
    return Guarded(__LINE__, false, [&]() -> bool {
        CSettingsAccess access;
        DWORD value = 0;
        // An unreadable pause setting counts as not paused, the opposite of how IsNetworkUp treats
        // a failed read; any non-zero value pauses.
        return SUCCEEDED(access.GetDword(kPauseSyncKey, kPauseSyncValue, value)) && value != 0;
    });
}

HRESULT GetNetworkState(bool& up) {
    return Guarded(__LINE__, E_OUTOFMEMORY, [&]() -> HRESULT {
        CSettingsAccess access;
        DWORD value = 0;
        const HRESULT hr = access.GetDword(kNetworkStateKey, kNetworkStateValue, value);
        if (SUCCEEDED(hr)) {
            // up is written on success only, so callers must look at the result or start with a
            // default, as IsNetworkUp does with false.
            up = value != 0;
        }
        return hr;
    });
}

bool IsSyncActive() {
    // With the network value 1 and the pause value 0 this is true. If the network value is
    // unreadable it is false; if just the pause value is unreadable, the network alone decides.
    // The pause setting is not read while the network is down.
    return IsNetworkUp() && !IsSyncPaused();
}

// --- Data objects and runtime objects ------------------------------------------

bool CreateDataObject(IVorDataObject** out) {
    return Guarded(__LINE__, false, [&]() -> bool {
        if (!out) {
            return false;
        }
        // *out must be null or an owned reference on entry, because what it holds is released. An
        // uninitialised pointer would be followed here.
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
        // QueryInterface gives the caller a reference of its own; the one in created goes when the
        // body ends.
        return SUCCEEDED(
                   created->QueryInterface(IID_IVorDataObject, reinterpret_cast<void**>(out))) &&
               *out;
    });
}

bool CreateStringValue(const WCHAR* text, IVorString** out) {
    return Guarded(__LINE__, false, [&]() -> bool {
        // *out is overwritten without a release, unlike in CreateDataObject, so it should not hold
        // a reference on entry. A null text is refused, where an empty one passes this check.
        if (!text || !out) {
            return false;
        }
        *out = vxLib::CreateStringFromWide(text);
        if (!*out) {
            TraceError(kTrace, u"no string value");
            return false;
        }
        return true;
    });
}

// The result is a new reference owned by the caller. Object values are handed out through
// IVorBase, string values are wrapped in a new string object, and other types are refused.
bool GetDataObjectValueObject(IVorDataObject* object, DWORD key, IVorBase** out) {
    return Guarded(__LINE__, false, [&]() -> bool {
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
            // One character is added so that the text ends with a null whether or not the reported
            // size counts one. A size of 6 bytes gives 4 characters, and 8 bytes are offered to
            // GetStringW.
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
    });
}

bool CreateRegisteredObject(REFCLSID objectId, REFIID iid, void** out) {
    // Taken outside the lambda, where the return address is that of this function's caller;
    // inside, it would point into the wrapping call.
    const void* site = __builtin_return_address(0);
    return Guarded(__LINE__, false, [&]() -> bool {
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
    });
}

HRESULT LoadSettingsObject(CModuleLoader& loader, ISettingsManager** out) {
    return Guarded(__LINE__, E_OUTOFMEMORY, [&]() -> HRESULT {
        // An already loaded module is reused, so one loader can serve repeated calls. The caller
        // keeps the loader and must not unload it while the created object is in use, since the
        // object's code lives in that module.
        if (!loader.IsLoaded()) {
            const HRESULT hr = loader.LoadFromRuntimeFolder(kRuntimeModuleSettings);
            if (FAILED(hr)) {
                return hr;
            }
        }
        return loader.CreateObject(CLSID_VxSettingsFile, IID_ISettingsManager,
                                   reinterpret_cast<void**>(out));
    });
}

// --- Channel and commands --------------------------------------------------

HRESULT SendToServerChannel(REFGUID commandId, IVorDataObject* request, IVorDataObject** reply) {
    return Guarded(__LINE__, E_OUTOFMEMORY, [&]() -> HRESULT {
        if (!request) {
            return E_INVALIDARG;
        }
        CVorIpcClient client;
        HRESULT hr = client.Connect(kServerChannelName);
        if (FAILED(hr)) {
            TraceError(kTrace, u"connecting to %s failed: 0x%08X", kServerChannelName,
                       uint32_t(hr));
            return hr;
        }
        IVorDataObject* received = nullptr;
        hr = client.Send(commandId, request, &received);
        if (FAILED(hr)) {
            TraceError(kTrace, u"sending %s failed: 0x%08X", GuidToString(commandId).c_str(),
                       uint32_t(hr));
        }
        // An object received with a failed send is passed on as well, so a caller may find details
        // in it. Without a reply pointer it is released here to avoid a leak. If connecting
        // failed, *reply is not touched.
        if (reply) {
            *reply = received;
        } else if (received) {
            received->Release();
        }
        return hr;
    });
}

HRESULT SendDeleteAccountDataCommand(const WCHAR* userSid, const WCHAR* accountId,
                                     bool deleteData) {
    return Guarded(__LINE__, E_OUTOFMEMORY, [&]() -> HRESULT {
        // An empty SID is let through here and only a null one refused, whereas SendUnbindCommand
        // refuses both; the account id must have text.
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
    });
}

HRESULT SendUnbindCommand(const WCHAR* userSid, const WCHAR* accountId, const WCHAR* vaultId,
                          bool flag) {
    return Guarded(__LINE__, E_OUTOFMEMORY, [&]() -> HRESULT {
        // All three ids are needed to name one vault, so a null or empty one ends the call before
        // a request is built.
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
    });
}

HRESULT SendUserSidCommand(const WCHAR* accountId, bool flag) {
    return Guarded(__LINE__, E_OUTOFMEMORY, [&]() -> HRESULT {
        if (IsEmpty(accountId)) {
            return E_INVALIDARG;
        }
        std::u16string ownSid;
        // The user is not a parameter: the command goes out for the user under whom this process
        // runs. Under LocalSystem that would be S-1-5-18.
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
    });
}

HRESULT SendReauthenticateCommand(const WCHAR* userSid, const WCHAR* accountId,
                                  const WCHAR* vaultId) {
    return Guarded(__LINE__, E_OUTOFMEMORY, [&]() -> HRESULT {
        if (IsEmpty(userSid) || IsEmpty(accountId) || IsEmpty(vaultId)) {
            return E_INVALIDARG;
        }
        std::u16string winUserName, profileDir, userName;
        {
            // The block ends the life of the user settings object before the account's settings
            // are opened; both texts are copied out first.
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
        // The answer has two layers. hr said whether the command got through; the value under
        // kKeyResult is the outcome and becomes the return value. A reply without that value gives
        // E_UNEXPECTED.
        int32_t result = 0;
        if (!reply || !reply->GetInt32(kKeyResult, &result)) {
            return E_UNEXPECTED;
        }
        return HRESULT(result);
    });
}

HRESULT SendRebindServiceCommand(IVorDataObject* request, const WCHAR* text, bool flag) {
    return Guarded(__LINE__, E_OUTOFMEMORY, [&]() -> HRESULT {
        if (!request || !text) {
            return E_INVALIDARG;
        }
        // Text and flag are added to the caller's own request, and they stay in it after the call,
        // also when connecting fails later.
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
            TraceError(kTrace, u"connecting to %s failed: 0x%08X", kServerChannelName,
                       uint32_t(hr));
            return hr;
        }
        CVorPtr<IVorDataObject> reply;
        // Both commands go over this one connection with the same request; the second is sent only
        // if the first succeeded.
        hr = client->Send(kCmdRebindService, request, &reply);
        if (FAILED(hr)) {
            TraceError(kTrace, u"rebind failed: 0x%08X", uint32_t(hr));
            int32_t result = 0;
            // When the failed send still brought a reply holding a result, that code is returned
            // instead of the send's.
            if (reply && reply->GetInt32(kKeyResult, &result)) {
                hr = HRESULT(result);
            }
        } else {
            // The first reply is let go before the same pointer receives the second one. From here
            // on the result is that of the cancel command.
            reply.Release();
            hr = client->Send(kCmdCancelSsoRetry, request, &reply);
        }
        const HRESULT disconnected = client->Disconnect();
        if (FAILED(disconnected)) {
            TraceError(kTrace, u"Disconnect failed: 0x%08X", uint32_t(disconnected));
        }
        return hr;
    });
}

HRESULT SendDataFileCopyCommand(const WCHAR* installedPath, const WCHAR* workingPath,
                                const WCHAR* savedPath, bool flag) {
    return Guarded(__LINE__, E_OUTOFMEMORY, [&]() -> HRESULT {
        if (IsEmpty(installedPath) || IsEmpty(workingPath) || IsEmpty(savedPath)) {
            return E_INVALIDARG;
        }
        CVorPtr<IVorDataObject> request;
        const HRESULT built = NewRequest(
            {StringEntry{kKeyInstalledPath, installedPath},
             StringEntry{kKeyWorkingPath, workingPath}, StringEntry{kKeySavedPath, savedPath}},
            kKeyCopyFlag, flag, request);
        if (FAILED(built)) {
            return built;
        }
        return SendToServerChannel(kCmdDataFileCopy, request, nullptr);
    });
}

HRESULT BuildVaultRequest(bool flag, const WCHAR* userSid, const WCHAR* accountId,
                          const WCHAR* vaultId, IVorDataObject** out) {
    return Guarded(__LINE__, E_OUTOFMEMORY, [&]() -> HRESULT {
        // CreateDataObject releases what *out holds, so it must be null or an owned reference.
        // After a later failure *out still holds the partly filled request, which the caller has
        // to release.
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
            // A null id is left out of the request rather than failing it, so the same function
            // builds requests for a user, an account or a vault.
            if (entry.text && FAILED(SetStringEntry(request, entry))) {
                return E_OUTOFMEMORY;
            }
        }
        // The folder is added only when flag is false and all three ids are present, because the
        // settings lookup needs all three. With flag true or, say, vaultId null, the request is
        // finished here.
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
    });
}

bool CheckUpdateHostPath() {
    return Guarded(__LINE__, true, [&]() -> bool {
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
        // A missing, empty or unreadable value means true, as does the failure value given to
        // Guarded.
        if (FAILED(hr) || value.empty()) {
            return true;
        }
        return !EqualsNoCase(value, kUpdateHostPathSuppress);
    });
}

HRESULT BuildDataFilePaths(DataFilePaths& paths) {
    return Guarded(__LINE__, E_OUTOFMEMORY, [&]() -> HRESULT {
        std::u16string appData, installDir;
        // Both folders are expanded before paths is touched, so a failed expansion leaves it
        // unchanged.
        if (!ExpandToken(u"%APPDATA%", appData) || !ExpandToken(u"%INSTALLDIR%", installDir)) {
            return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
        }
        // With APPDATA as "C:\A" and INSTALLDIR as "C:\P", the paths are "C:\P\ZRWMB.dat",
        // "C:\A\ErrMgmt\WMB\ZRWMB.dat" and "C:\A\KX\ZRWMB.dat".
        paths.installed = AppendElements(installDir, {kDataFileName});
        paths.working = AppendElements(appData, {u"ErrMgmt", u"WMB", kDataFileName});
        paths.saved = AppendElements(appData, {u"KX", kDataFileName});
        return S_OK;
    });
}

bool RequestDataFileCopy(bool flag) {
    return Guarded(__LINE__, false, [&]() -> bool {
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
    });
}

HRESULT StartJob() {
    return Guarded(__LINE__, E_OUTOFMEMORY, [&]() -> HRESULT {
        CVorPtr<IVorJobManager> manager;
        HRESULT hr = CreateRuntimeModuleObject(kRuntimeModuleJobManager, CLSID_VorJobManager,
                                               IID_IVorJobManager, 0, GetObjectManager(),
                                               reinterpret_cast<void**>(&manager));
        if (FAILED(hr) || !manager) {
            TraceError(kTrace, u"no job manager: 0x%08X", uint32_t(hr));
            return FAILED(hr) ? hr : E_POINTER;
        }
        // The copy is asked for before the job is started, and its answer is not looked at, so a
        // copy that fails does not hold up the job.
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
    });
}

// --- Transfer counters and vault markers ---------------------------------------

HRESULT ClearTransferCounters(const WCHAR* userSid) {
    return Guarded(__LINE__, E_OUTOFMEMORY, [&]() -> HRESULT {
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
        // A value that cannot be deleted is traced and passed over, so the other counters are
        // still removed.
        for (const WCHAR* name : kTransferCounterValues) {
            const HRESULT deleted = settings.DeleteValue(name);
            if (FAILED(deleted)) {
                TraceError(kTrace, u"deleting %s failed: 0x%08X", name, uint32_t(deleted));
            }
        }
        // The result is that of PutKey, not of the single deletes. The key is closed after it,
        // whether it succeeded or not.
        hr = settings.PutKey(true);
        settings.Close();
        return hr;
    });
}

HRESULT ClearAllTransferCounters() {
    return Guarded(__LINE__, E_OUTOFMEMORY, [&]() -> HRESULT {
        CSettingsAccess access;
        std::vector<std::u16string> users;
        HRESULT hr = ListWindowsUserKeys(access, users);
        if (FAILED(hr)) {
            return hr;
        }
        for (const std::u16string& user : users) {
            // One user's failure does not end the loop, so the users after it are still cleared.
            hr = ClearTransferCounters(user.c_str());
        }
        return hr;
    });
}

HRESULT ResetSyncMarkersForAllVaults() {
    return Guarded(__LINE__, E_OUTOFMEMORY, [&]() -> HRESULT {
        CSettingsAccess access;
        std::vector<std::u16string> users;
        HRESULT hr = ListWindowsUserKeys(access, users);
        if (FAILED(hr)) {
            return hr;
        }
        for (const std::u16string& user : users) {
            std::vector<std::u16string> accounts;
            hr = access.Settings().EnumSubKeys((u"KX\\" + user).c_str(), accounts);
            // A list that cannot be read ends the whole walk. Vaults handled before that keep
            // their new values; nothing is rolled back.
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
                    // Both values are set for each vault listed, and the results of the two calls
                    // are not looked at, so hr speaks for the listing alone.
                    vault.SetUseDeltaSyncForInitialSync(0);
                    vault.SetLastUpdateTime(u"");
                }
            }
        }
        return hr;
    });
}

}  // namespace NS_TARVO_UTILS
