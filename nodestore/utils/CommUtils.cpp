/*
 * Looks up who the machine and its users are in the settings store and the product's registry
 * keys, and keeps the machine's registration there. Functions that need the store open it for the
 * one call, hold its interfaces in Held and answer with an HRESULT. The registration id is written
 * and read as eight bytes, lowest first, so the two sides must change together. The current user's
 * id is found in steps: the session of the thread's caller, that session's user name, the user's
 * key, and the id in it. SetCallerSession has to run on the serving thread before such a lookup;
 * otherwise the process's own session is used.
 */
#include "nodestore/utils/CommUtils.h"

#include <unistd.h>

#include <cctype>
#include <iterator>
#include <new>

#include "include/TarvoUtils.h"
#include "nodestore/utils/ResultCodes.h"
#include "nodestore/utils/vxSettingsUtils.h"
#include "platform/identity/Session.h"
#include "platform/text/Format.h"
#include "platform/trace/Trace.h"
#include "vxlib/Source/vxPathExpansion.h"
#include "vxlib/Source/vxRegistry.h"

namespace Nimbol {

namespace {

TraceSource Source() {
    // A local static registers the source once, at the first trace, even when several threads get
    // here together.
    static TraceSource source = RegisterTraceSource("CommUtils");
    return source;
}

constexpr WCHAR kRegistrationKey[] = u"\\nimbol\\registration\\machine";
constexpr WCHAR kSessionNamesKey[] =
    u"\\VOLATILE_DATA\\Nimbol\\SessionInfo\\Machine\\UserSessionNames";
constexpr WCHAR kAllUsersKey[] = u"\\VOLATILE_DATA\\Nimbol\\SessionInfo\\AllUsers";
constexpr WCHAR kCurrentUserFormat[] =
    u"\\VOLATILE_DATA\\Nimbol\\SessionInfo\\AllUsers\\%s\\ActiveSessions\\CurrentUser";
constexpr WCHAR kSpyKey[] = u"\\VOLATILE_DATA\\U4Spy\\";
// Six hours (6 * 60 * 60 * 1000), used when the rate limit is on but its time is missing or 0.
constexpr DWORD kDefaultRateLimitMs = 21600000;

// Each thread has its own value, and a negative one means no caller. The 64-bit type leaves room
// for that beside every DWORD session number.
thread_local int64_t t_callerSession = -1;

// Releases an interface when it goes out of scope.
template <class T>
struct Held {
    // Filled through &p as an out parameter, once per object: a second fill would lose the first
    // reference.
    T* p = nullptr;
    ~Held() {
        if (p) {
            p->Release();
        }
    }
};

}  // namespace

bool IsNetworkUnreachableError(uint16_t code) {
    return code == 12002 || code == 12007 || code == 12029 || code == 12030;
}

namespace {

// The id of the open registration key.
HRESULT ReadRegistrationId(ISettingsKey* key, uint64_t* id) {
    *id = 0;
    DWORD size = 0;
    // The call without a buffer only asks for the size. Its result is not looked at, because
    // anything but exactly 8 bytes is rejected next.
    key->GetBinary(u"ID", nullptr, &size);
    if (size != 8) {
        return NB_E_NO_REGISTRATION;
    }
    uint8_t bytes[8] = {};
    if (FAILED(key->GetBinary(u"ID", bytes, &size))) {
        return NB_E_NO_REGISTRATION;
    }
    uint64_t value = 0;
    // Goes from the highest byte down: 42 00 00 00 00 FF FF 5F becomes 0x5FFFFF0000000042.
    for (int i = 7; i >= 0; --i) {
        value = value << 8 | bytes[i];
    }
    *id = value;
    // An id of 0 counts as no registration, even though the value exists.
    return value == 0 ? NB_E_NO_REGISTRATION : S_OK;
}

}  // namespace

// The manager stays the caller's to release. A missing key, a value of the wrong size and an id of
// 0 all give NB_E_NO_REGISTRATION, with *id at 0.
HRESULT ReadMachineRegistrationId(ISettingsManager* manager, uint64_t* id) {
    *id = 0;
    if (!manager) {
        return E_POINTER;
    }
    Held<ISettingsKey> key;
    if (FAILED(manager->GetKey(kRegistrationKey, &key.p)) || !key.p) {
        return NB_E_NO_REGISTRATION;
    }
    return ReadRegistrationId(key.p, id);
}

HRESULT GetMachineRegistrationId(uint64_t* id) {
    *id = 0;
    Held<ISettingsManager> manager;
    // A store that does not open is reported as a missing registration too, so callers cannot tell
    // the two apart by the code.
    if (FAILED(OpenSettingsStore(&manager.p)) || !manager.p) {
        return NB_E_NO_REGISTRATION;
    }
    return ReadMachineRegistrationId(manager.p, id);
}

// Sets id and key on one settings key and commits them together at the end; if either value fails,
// nothing is committed. An id of 0 is accepted here but later read as no registration.
HRESULT StoreMachineRegistration(ISettingsManager* manager, const uint64_t* id,
                                 const std::string& key, bool notify) {
    if (!manager || !id) {
        return E_POINTER;
    }
    Held<ISettingsKey> settingsKey;
    HRESULT hr = manager->CreateKey(kRegistrationKey, &settingsKey.p);
    if (FAILED(hr)) {
        return MapVxResultToHResult(hr);
    }
    if (!settingsKey.p) {
        return E_POINTER;
    }
    uint8_t bytes[8];
    for (int i = 0; i < 8; ++i) {
        // Byte i takes bits 8*i to 8*i+7, so the stored order does not depend on the processor's.
        bytes[i] = uint8_t(*id >> (8 * i));
    }
    hr = settingsKey.p->PutBinary(u"ID", bytes, 8);
    if (SUCCEEDED(hr)) {
        hr = settingsKey.p->PutBinary(u"Key", reinterpret_cast<const BYTE*>(key.data()),
                                      DWORD(key.size()));
    }
    if (FAILED(hr)) {
        return MapVxResultToHResult(hr);
    }
    Held<ISettingsManagerPutEx> commit;
    // PutKeyEx is an optional interface of the manager, and its flag is the reverse of notify. The
    // plain PutKey has no such flag, so on that path notify has no effect.
    if (SUCCEEDED(manager->QueryInterface(IID_ISettingsManagerPutEx,
                                          reinterpret_cast<void**>(&commit.p))) &&
        commit.p) {
        hr = commit.p->PutKeyEx(settingsKey.p, !notify);
    } else {
        hr = manager->PutKey(settingsKey.p);
    }
    return FAILED(hr) ? MapVxResultToHResult(hr) : S_OK;
}

HRESULT WriteMachineRegistration(const uint64_t* id, const std::string& key, bool notify) {
    Held<ISettingsManager> manager;
    HRESULT hr = OpenSettingsStore(&manager.p);
    // Success without a manager is treated as a failure as well, since the store is used right
    // after.
    if (FAILED(hr) || !manager.p) {
        return FAILED(hr) ? MapVxResultToHResult(hr) : E_POINTER;
    }
    return StoreMachineRegistration(manager.p, id, key, notify);
}

HRESULT ForgetMachineRegistrationId() {
    // Declared before the key and so destroyed after it: the key is released while the manager is
    // still held.
    Held<ISettingsManager> manager;
    Held<ISettingsKey> settingsKey;
    if (FAILED(OpenSettingsStore(&manager.p)) || !manager.p) {
        return E_POINTER;
    }
    uint64_t id = 0;
    // The id is read first, so a missing, malformed or zero id ends in S_FALSE and the store is
    // not written.
    if (FAILED(manager.p->GetKey(kRegistrationKey, &settingsKey.p)) || !settingsKey.p ||
        FAILED(ReadRegistrationId(settingsKey.p, &id))) {
        return S_FALSE;
    }
    HRESULT hr = settingsKey.p->DeleteValue(u"ID");
    if (SUCCEEDED(hr)) {
        hr = manager.p->PutKey(settingsKey.p);
    }
    return FAILED(hr) ? MapVxResultToHResult(hr) : S_OK;
}

HRESULT ReadStoredMachineKey(std::vector<uint8_t>* key) {
    Held<ISettingsManager> manager;
    Held<ISettingsKey> settingsKey;
    if (FAILED(OpenSettingsStore(&manager.p)) || !manager.p ||
        FAILED(manager.p->GetKey(kRegistrationKey, &settingsKey.p)) || !settingsKey.p) {
        return NB_E_NO_REGISTRATION;
    }
    DWORD size = 0;
    settingsKey.p->GetBinary(u"Key", nullptr, &size);
    // An empty key counts as none, so on success the caller has room for at least one byte
    // requested from the store.
    if (size == 0) {
        return NB_E_NO_REGISTRATION;
    }
    key->assign(size, 0);
    const HRESULT hr = settingsKey.p->GetBinary(u"Key", key->data(), &size);
    if (FAILED(hr)) {
        key->clear();
        return MapVxResultToHResult(hr);
    }
    // The second read sets the size again; the buffer is cut to what it reported.
    key->resize(size);
    return S_OK;
}

namespace {

// A text value of a key below the product key of the machine; a registry
// failure as 0x8007xxxx.
HRESULT ReadProductText(const char16_t* subKey, const char16_t* name, std::u16string* out) {
    // With a null subKey the value is read from the product key itself.
    std::u16string path;
    HRESULT hr = NS_TARVO_UTILS::GetProductKeyPath(path);
    if (FAILED(hr)) {
        return hr;
    }
    if (subKey) {
        path.append(u"\\").append(subKey);
    }
    vxLib::CRegKey key;
    CStringW text;
    // QueryString runs only if the key opened, so the error belongs to whichever step failed.
    if (!key.Open(HKEY_LOCAL_MACHINE, path.c_str(), KEY_READ) || !key.QueryString(name, text)) {
        const DWORD error = key.GetLastError();
        TraceError(Source(), u"%s of %s not read: %u", name, path, error);
        // HRESULT_FROM_WIN32(0) would be S_OK, so a failure that left no error code becomes
        // E_FAIL.
        return error == 0 ? E_FAIL : HRESULT_FROM_WIN32(error);
    }
    out->assign(text.GetString());
    return S_OK;
}

}  // namespace

HRESULT ReadProductMachineId(std::u16string* id) {
    id->clear();
    try {
        std::u16string mid;
        HRESULT hr = ReadProductText(u"Identifiers", u"MID", &mid);
        if (FAILED(hr)) {
            return hr;
        }
        // The installer writes the id in braces; the lifecycle store without.
        if (mid.size() > 2 && mid.front() == u'{' && mid.back() == u'}') {
            mid = mid.substr(1, mid.size() - 2);
        }
        GUID guid;
        // The check wants braces, so they are put back for it alone; the caller gets the text
        // without them, in the letter case it was stored in.
        if (!GuidFromString(u"{" + mid + u"}", &guid)) {
            TraceError(Source(), u"the machine id %s is no GUID", mid);
            return E_FAIL;
        }
        *id = std::move(mid);
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// Joins the three parts with no separator between them, so their order is part of the identity.
// Any missing part fails the whole, and *identity is then empty.
HRESULT BuildMachineIdentityString(std::u16string* identity) {
    identity->clear();
    try {
        std::u16string mid;
        HRESULT hr = ReadProductMachineId(&mid);
        if (FAILED(hr)) {
            return hr;
        }
        const char16_t* isolation = vxLib::CIsolation::GetSilo();
        if (mid.empty() || !isolation || !*isolation) {
            return HRESULT(0x800700E8u);
        }
        std::u16string product;
        hr = ReadProductText(nullptr, u"PRODUCTNAME", &product);
        if (FAILED(hr)) {
            return hr;
        }
        *identity = product + isolation + mid;
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT GetCurrentUserSessionKeyPath(std::u16string* path) {
    path->clear();
    DWORD session = 0xFFFFFFFFu;
    HRESULT hr = GetCallerSessionId(&session);
    // Outside a request GetCallerSessionId gives 0x800703F0. The session of this process is taken
    // then, and session 0 if the process has none.
    if (hr == E_FAIL || hr == E_HANDLE || hr == HRESULT(0x800703F0u)) {
        if (!GetProcessSessionId(DWORD(::getpid()), &session)) {
            session = 0;
        }
    }
    std::u16string user;
    hr = GetSessionUserName(session, &user);
    if (FAILED(hr)) {
        return hr;
    }
    *path = FormatW(kCurrentUserFormat, user);
    return S_OK;
}

HRESULT GetSessionUserName(DWORD session, std::u16string* user) {
    user->clear();
    CVxSettingsUtils settings;
    HRESULT hr = settings.Init();
    if (SUCCEEDED(hr)) {
        hr = settings.OpenKey(kSessionNamesKey, false);
    }
    if (SUCCEEDED(hr)) {
        // The values are named by the session number in decimal: the user of session 3 is in the
        // value "3".
        hr = settings.GetString(FormatW(u"%lu", uint32_t(session)).c_str(), user);
    }
    return hr;
}

HRESULT GetSignedInUsers(std::vector<SignedInUser>* users) {
    users->clear();
    Held<ISettingsManager> manager;
    HRESULT hr = OpenSettingsStore(&manager.p);
    if (FAILED(hr)) {
        return hr;
    }
    Held<ISettingsList> list;
    DWORD count = 0;
    if (FAILED(manager.p->EnumSubKeys(kAllUsersKey, &list.p)) || !list.p ||
        FAILED(list.p->GetCount(&count))) {
        return S_OK;  // nobody has signed in yet
    }
    for (DWORD index = 0; index < count; ++index) {
        // Name and length are set anew for each entry, because GetItemName gets a pointer to the
        // length and may change it.
        WCHAR name[256] = {};
        DWORD length = DWORD(std::size(name));
        uint64_t id = 0;
        // An entry without a readable name or id, or with an id of 0, is passed over and the rest
        // are still listed.
        if (SUCCEEDED(list.p->GetItemName(index, name, &length)) &&
            SUCCEEDED(GetUserIdFromStore(manager.p, UserIdNamed, name, &id)) && id != 0) {
            users->push_back({name, id});
        }
    }
    return S_OK;
}

// The source decides where the id is looked up; user is read only for UserIdNamed and may be null
// otherwise. The machine's id takes its own way out early because it is stored as bytes, while a
// user's id is a qword.
HRESULT GetUserIdFromStore(ISettingsManager* manager, uint32_t source, const WCHAR* user,
                           uint64_t* id) {
    *id = 0;
    if (!manager) {
        return E_INVALIDARG;
    }
    std::u16string path;
    if (source == UserIdMachine) {
        return ReadMachineRegistrationId(manager, id);
    }
    if (source == UserIdCaller) {
        HRESULT hr = GetCurrentUserSessionKeyPath(&path);
        if (FAILED(hr)) {
            return hr;
        }
    } else if (source == UserIdNamed) {
        if (!user) {
            return E_POINTER;
        }
        path = FormatW(kCurrentUserFormat, std::u16string(user));
    } else {
        return E_NOTIMPL;
    }
    Held<ISettingsKey> key;
    Held<ISettingsKeyQword> qword;
    ULONGLONG value = 0;
    // Each test guards the pointer the next one uses, so the order must stay. A stored id of 0
    // still returns S_OK, which is why GetSignedInUsers tests for it.
    if (FAILED(manager->GetKey(path.c_str(), &key.p)) || !key.p ||
        FAILED(key.p->QueryInterface(IID_ISettingsKeyQword, reinterpret_cast<void**>(&qword.p))) ||
        !qword.p || FAILED(qword.p->GetQword(u"ID", &value))) {
        return NB_E_NO_USER_ID;
    }
    *id = value;
    return S_OK;
}

HRESULT GetUserId(uint32_t source, const WCHAR* user, uint64_t* id) {
    *id = 0;
    Held<ISettingsManager> manager;
    HRESULT hr = OpenSettingsStore(&manager.p);
    if (FAILED(hr)) {
        // Only a failure to open the store is mapped; codes from the lookup, such as
        // NB_E_NO_USER_ID, pass through unchanged.
        return MapVxResultToHResult(hr);
    }
    return GetUserIdFromStore(manager.p, source, user, id);
}

HRESULT IsU4SpyEnabled(bool* enabled) {
    *enabled = false;
    Held<ISettingsManager> manager;
    HRESULT hr = OpenSettingsStore(&manager.p);
    if (FAILED(hr) || !manager.p) {
        return FAILED(hr) ? MapVxResultToHResult(hr) : E_POINTER;
    }
    Held<ISettingsKey> key;
    hr = manager.p->CreateKey(kSpyKey, &key.p);
    if (FAILED(hr)) {
        return MapVxResultToHResult(hr);
    }
    if (!key.p) {
        return S_OK;
    }
    DWORD value = 0;
    hr = key.p->GetDword(u"Enabled", &value);
    // A missing value means off and is no error; any value other than 0 means on.
    if (hr == VXSET_E_NOTFOUND) {
        return S_OK;
    }
    if (FAILED(hr)) {
        return MapVxResultToHResult(hr);
    }
    *enabled = value != 0;
    return S_OK;
}

void AppendLowerHex(const uint8_t* data, size_t length, std::u16string* text) {
    static constexpr char16_t kDigits[] = u"0123456789abcdef";
    for (size_t i = 0; i < length; ++i) {
        // The high half comes first: 0xAF gives index 10, "a", then index 15, "f".
        text->push_back(kDigits[data[i] >> 4]);
        text->push_back(kDigits[data[i] & 15]);
    }
}

void U4SpyHexDump(const uint8_t* data, size_t length, std::u16string* text) {
    try {
        std::u16string hex;
        std::u16string chars;
        for (size_t i = 0; i < length; ++i) {
            AppendFormatW(hex, u"%02x ", uint32_t(data[i]));
            // The bytes are unsigned, so the argument is within the range isprint accepts; a
            // signed char could be negative.
            chars.push_back(std::isprint(data[i]) ? char16_t(data[i]) : u'.');
            if ((i + 1) % 16 == 0 || i + 1 == length) {
                std::u16string pad;
                // Fills a short last line so that the text column lines up: 5 bytes take 15
                // characters, and 11 pads of 3 bring them to the 48 of a full line.
                for (size_t p = 0; p < 15 - (i % 16); ++p) {
                    pad += u"   ";
                }
                AppendFormatW(*text, u"    %s%s  %s    ", hex, pad, chars);
                hex.clear();
                chars.clear();
            }
        }
    } catch (const std::bad_alloc&) {
        TraceExceptionInfo(u"std::bad_alloc", u"U4SpyHelper");
    }
}

// Strips the backslashes at both ends, so "\\svc\\" gives "WMB\\svc" and "VOLATILE_DATA\\svc". It
// has to run before GetTimeout and GetRateLimit: with empty paths their reads fail, and they
// answer 0 and false. A null or empty name returns E_INVALIDARG.
HRESULT CHTTPTimeout::BuildSettingsKeyPath(const WCHAR* name) {
    try {
        std::u16string trimmed = name ? name : u"";
        const HRESULT result = trimmed.empty() ? E_INVALIDARG : S_OK;
        const size_t first = trimmed.find_first_not_of(u'\\');
        trimmed = first == std::u16string::npos ? std::u16string() : trimmed.substr(first);
        while (!trimmed.empty() && trimmed.back() == u'\\') {
            trimmed.pop_back();
        }
        m_optionsKeyPath = FormatW(u"WMB\\%s", trimmed);
        m_volatileKeyPath = FormatW(u"%s\\%s", u"VOLATILE_DATA", trimmed);
        return result;
    } catch (const std::bad_alloc&) {
        TraceExceptionInfo(u"std::bad_alloc", u"HTTPTimeout");
        return E_OUTOFMEMORY;
    }
}

// Returns 0 both for a stored 0 and for a time that could not be read.
DWORD CHTTPTimeout::GetTimeout() {
    DWORD value = 0;
    return SUCCEEDED(ReadSettingsDword(m_volatileKeyPath, false, u"timeout", &value)) ? value : 0;
}

bool CHTTPTimeout::GetRateLimit(DWORD* milliseconds) {
    *milliseconds = 0;
    std::vector<DWORD> values;
    // A successful read fills both entries, so values[0] is touched only when it exists. A missing
    // useRateLimit reads as 0 and leaves the limit off.
    if (FAILED(ReadSettingsDwords(m_optionsKeyPath, {u"useRateLimit", u"rateLimitTimeout"},
                                  &values)) ||
        values[0] == 0) {
        return false;
    }
    *milliseconds = values[1] ? values[1] : kDefaultRateLimitMs;
    return true;
}

// Reads several values with one opening of the key. A missing value becomes 0 and the result stays
// S_OK; only bad arguments or a key that does not open fail, and then *values is left alone.
HRESULT ReadSettingsDwords(const std::u16string& path, const std::vector<std::u16string>& names,
                           std::vector<DWORD>* values) {
    if (path.empty() || names.empty()) {
        return E_INVALIDARG;
    }
    CVxSettingsUtils settings;
    HRESULT hr = settings.Init();
    if (SUCCEEDED(hr)) {
        hr = settings.OpenKey(path.c_str(), false);
    }
    if (FAILED(hr)) {
        return hr;
    }
    values->assign(names.size(), 0);
    for (size_t i = 0; i < names.size(); ++i) {
        if (FAILED(settings.GetDword(names[i].c_str(), &(*values)[i]))) {
            (*values)[i] = 0;
        }
    }
    return S_OK;
}

// Unlike ReadSettingsDwords, a missing value is a failure here, so the caller can choose its own
// default.
HRESULT ReadSettingsDword(const std::u16string& path, bool create, const WCHAR* name,
                          DWORD* value) {
    if (path.empty() || !name || !*name) {
        return E_INVALIDARG;
    }
    CVxSettingsUtils settings;
    HRESULT hr = settings.Init();
    if (SUCCEEDED(hr)) {
        hr = settings.OpenKey(path.c_str(), create);
    }
    if (SUCCEEDED(hr)) {
        hr = settings.GetDword(name, value);
    }
    return hr;
}

// The mark stays on the thread until it is changed; without a reset to -1 after a request, later
// work on the thread would count as that caller's.
void SetCallerSession(int64_t session) {
    t_callerSession = session;
}

HRESULT GetCallerSessionId(DWORD* session) {
    // *session is not written here, so the caller must go by the result.
    if (t_callerSession < 0) {
        return HRESULT(0x800703F0u);  // no caller: this thread serves no request
    }
    *session = DWORD(t_callerSession);
    return S_OK;
}

// On failure *session keeps its old value, so GetCurrentUserSessionKeyPath sets its own fallback.
bool GetProcessSessionId(DWORD processId, DWORD* session) {
    if (!session) {
        return false;
    }
    auto found = vxplat::SessionIdOfProcess(processId);
    if (!found) {
        TraceWarning(Source(), "no session for process %u", processId);
        return false;
    }
    *session = *found;
    return true;
}

}  // namespace Nimbol
