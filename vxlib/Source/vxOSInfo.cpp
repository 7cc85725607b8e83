/*
 * Answers questions about the Windows version, edition, session and account. Version tests ask
 * VerifyVersionInfoW each time, while the raw version data and the 64-bit, Server Core and WinPE
 * answers are cached for the process; session and token tests run afresh on each call. Functions
 * that a system may lack come from tables that load a system DLL and resolve its entry points by
 * name, so their users test each pointer for null. The session and token queries leave their
 * outcome in m_lastError.
 */
#include "vxlib/Source/vxOSInfo.h"

#include <atomic>
#include <mutex>

#include "platform/error/LastError.h"
#include "platform/files/Files.h"
#include "platform/handles/Handles.h"
#include "platform/identity/Identity.h"
#include "platform/paths/ShellFolders.h"
#include "platform/registry/Registry.h"
#include "platform/trace/Trace.h"
#include "vxlib/Source/vxErrorInfo.h"
#include "vxlib/Source/vxMemory.h"
#include "vxlib/Source/vxRegistry.h"
#include "vxlib/Source/vxStringConvert.h"

namespace vxLib {

namespace {

constexpr const WCHAR* kSource = u"..\\Source\\vxOSInfo";

TraceSource Source() {
    static const TraceSource source = RegisterTraceSource("vxOSInfo");
    return source;
}

// The pointer for entry i is stored in slot i, so a new name has to take the same place here as
// its slot has in the class. An entry whose flags rule it out on this system stays null without
// counting as missing.
constexpr CSystemFunctions::Entry kKernel32Entries[] = {
    {"SetProcessWorkingSetSize", false, false},
    {"AttachConsole", false, false},
    {"VerSetConditionMask", false, false},
    {"VerifyVersionInfoA", false, false},
    {"VerifyVersionInfoW", false, false},
    {"IsWow64Process", false, false},
    {"Wow64EnableWow64FsRedirection", true, false},
    {"ProcessIdToSessionId", false, false},
    {"WTSGetActiveConsoleSessionId", false, false},
    {"GetSystemWow64DirectoryW", false, false},
    {"GetSystemWow64DirectoryA", false, false},
    {"Wow64DisableWow64FsRedirection", true, false},
    {"Wow64RevertWow64FsRedirection", true, false},
    {"GetSystemTimes", false, false},
    {"GetProcessTimes", false, false},
    {"GetNativeSystemInfo", true, false},
    {"GetProductInfo", false, false},
    {"SetWaitableTimerEx", false, true},
};
// Compares only the lengths; the order has to be kept by hand.
static_assert(std::size(kKernel32Entries) == CKernel32Functions::Count);

constexpr CSystemFunctions::Entry kWtsEntries[] = {
    {"WTSQuerySessionInformationA", false, false},
    {"WTSQuerySessionInformationW", false, false},
    {"WTSFreeMemory", false, false},
};
static_assert(std::size(kWtsEntries) == CWtsFunctions::Count);

constexpr CSystemFunctions::Entry kPsapiEntries[] = {
    {"EmptyWorkingSet", false, false},
    {"EnumDeviceDrivers", false, false},
    {"EnumPageFilesA", false, false},
    {"EnumPageFilesW", false, false},
    {"EnumProcesses", false, false},
    {"EnumProcessModules", false, false},
    {"GetDeviceDriverBaseNameA", false, false},
    {"GetDeviceDriverBaseNameW", false, false},
    {"GetDeviceDriverFileNameA", false, false},
    {"GetDeviceDriverFileNameW", false, false},
    {"GetMappedFileNameA", false, false},
    {"GetMappedFileNameW", false, false},
    {"GetModuleBaseNameA", false, false},
    {"GetModuleBaseNameW", false, false},
    {"GetModuleFileNameExA", false, false},
    {"GetModuleFileNameExW", false, false},
    {"GetModuleInformation", false, false},
    {"GetPerformanceInfo", false, false},
    {"GetProcessImageFileNameA", false, false},
    {"GetProcessImageFileNameW", false, false},
    {"GetProcessMemoryInfo", false, false},
    {"GetWsChanges", false, false},
    {"InitializeProcessForWsWatch", false, false},
    {"QueryWorkingSet", false, false},
};
static_assert(std::size(kPsapiEntries) == CPsapiFunctions::Count);

// Whether this process is a 32-bit one on 64-bit Windows, asked of the
// kernel32.dll already in the process without loading it.
bool IsWow64() {
    HMODULE kernel = GetModuleHandleW(u"kernel32.dll");
    if (kernel == nullptr) {
        TraceError(Source(), "kernel32.dll is not loaded (error %u)", ::GetLastError());
        return false;
    }
    auto isWow64 =
        reinterpret_cast<BOOL (*)(HANDLE, BOOL*)>(GetProcAddress(kernel, "IsWow64Process"));
    BOOL wow64 = FALSE;
    // A missing function or a failed call counts as not running under WOW64.
    return isWow64 != nullptr && isWow64(GetCurrentProcess(), &wow64) && wow64;
}

// The process-wide answers: -1 until computed.
std::atomic<int> g_is64BitWindows{-1};
std::atomic<int> g_isServerCore{-1};
std::atomic<int> g_isWinPE{-1};

// The flag is set last, under the lock, so a thread that sees it set can read both structures
// without locking.
struct CVersionCache {
    std::mutex lock;
    std::atomic<bool> filled{false};
    OSVERSIONINFOEXW version{};
    SYSTEM_INFO system{};
};
CVersionCache* g_versionCache = new CVersionCache;  // kept for the life of the process

CKernel32Functions& ProcessKernel32() {
    static CKernel32Functions* kernel = new CKernel32Functions;  // never unloaded
    return *kernel;
}
// Held while the shared KERNEL32 table is loaded and used, since loading clears and refills its
// pointers.
std::mutex g_kernelLock;

enum class Product { Any, Workstation, Server };

// The version test through VerifyVersionInfoW: the exact form compares major
// and minor for equality, the or-later form as at least; a service pack is
// always at least.
bool Verify(DWORD major, DWORD minor, bool orLater, Product product, WORD servicePack = 0,
            bool checkServicePack = false) {
    OSVERSIONINFOEXW info{};
    info.dwOSVersionInfoSize = sizeof info;
    info.dwMajorVersion = major;
    info.dwMinorVersion = minor;
    DWORD typeMask = VER_MAJORVERSION | VER_MINORVERSION;
    const BYTE condition = orLater ? VER_GREATER_EQUAL : VER_EQUAL;
    // The parts are compared in order and a greater major number settles the test: for 5.1 or
    // later, version 6.0 passes although its minor number is lower.
    ULONGLONG mask = VerSetConditionMask(0, VER_MAJORVERSION, condition);
    mask = VerSetConditionMask(mask, VER_MINORVERSION, condition);
    if (checkServicePack) {
        info.wServicePackMajor = servicePack;
        info.wServicePackMinor = 0;
        typeMask |= VER_SERVICEPACKMAJOR | VER_SERVICEPACKMINOR;
        mask = VerSetConditionMask(mask, VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL);
        mask = VerSetConditionMask(mask, VER_SERVICEPACKMINOR, VER_GREATER_EQUAL);
    }
    if (product != Product::Any) {
        // Workstation is the lowest product type, with domain controllers and servers above it, so
        // "greater" matches both kinds of server.
        info.wProductType = VER_NT_WORKSTATION;
        typeMask |= VER_PRODUCT_TYPE;
        mask = VerSetConditionMask(mask, VER_PRODUCT_TYPE,
                                   product == Product::Workstation ? VER_EQUAL : VER_GREATER);
    }
    return VerifyVersionInfoW(&info, typeMask, mask) != FALSE;
}

}  // namespace

// The base is constructed before the derived class's pointer array, so the array's address is only
// stored here and its slots must not be touched yet.
CSystemFunctions::CSystemFunctions(const WCHAR* libraryName, const Entry* entries, FARPROC* procs,
                                   size_t count)
    : m_libraryName(libraryName), m_entries(entries), m_procs(procs), m_count(count) {}

CSystemFunctions::~CSystemFunctions() = default;

void CSystemFunctions::Clear() {
    for (size_t i = 0; i < m_count; ++i) {
        m_procs[i] = nullptr;
    }
}

// Returns false when an entry point that applies to this system is missing, but still resolves the
// rest. In a 64-bit process the wow64Only entries stay null and the result can still be true.
bool CSystemFunctions::LookUp() {
    Clear();
    // COSInfo::Is64BitWindows must not be used here: it holds g_kernelLock while its own table is
    // being loaded through this method, and the lock is not recursive.
    const bool wow64 = IsWow64();
    const bool windows7 = COSInfo::IsWindows7(true);
    bool all = true;
    for (size_t i = 0; i < m_count; ++i) {
        const Entry& entry = m_entries[i];
        if ((entry.wow64Only && !wow64) || (entry.windows7Only && !windows7)) {
            continue;
        }
        m_procs[i] = GetProcAddress(GetHandle(), entry.name);
        if (m_procs[i] == nullptr) {
            TraceVerbose(Source(), u"%s has no entry point %S", m_libraryName, entry.name);
            all = false;
        }
    }
    return all;
}

// The pointers are dropped first because the base class frees the old module. After a false result
// the module may still be loaded with some entries null; IsLoaded tells the two cases apart.
bool CSystemFunctions::Load(const WCHAR* fileName) {
    Clear();
    return CModule::Load(fileName) && LookUp();
}

bool CSystemFunctions::LoadEx(const WCHAR* fileName, DWORD flags) {
    Clear();
    return CModule::LoadEx(fileName, flags) && LookUp();
}

// Builds the full path in the system folder, so the DLL search order does not decide which file is
// loaded.
bool CSystemFunctions::LoadFromSystem() {
    Free();
    CStringW path;
    if (!GetSystemFolder(path) || !AppendPath(path, m_libraryName)) {
        TraceError(Source(), u"no system path for %s", m_libraryName);
        return false;
    }
    // The result is ignored on purpose: a missing entry point is no failure here, only a module
    // that did not load.
    LoadEx(path, LOAD_WITH_ALTERED_SEARCH_PATH);
    return IsLoaded();
}

BOOL CSystemFunctions::Free() {
    Clear();
    return CModule::Free();
}

CKernel32Functions::CKernel32Functions()
    : CSystemFunctions(u"KERNEL32.DLL", kKernel32Entries, m_procs, Count) {}

CWtsFunctions::CWtsFunctions() : CSystemFunctions(u"WTSAPI32.DLL", kWtsEntries, m_procs, Count) {}

CPsapiFunctions::CPsapiFunctions()
    : CSystemFunctions(u"PSAPI.DLL", kPsapiEntries, m_procs, Count) {}

COSInfo::COSInfo() = default;
COSInfo::~COSInfo() = default;

// The exact form needs no product type, as version 5.0 covers workstation and server alike.
bool COSInfo::IsWindows2000(bool orLater) {
    return Verify(5, 0, orLater, Product::Any);
}

bool COSInfo::IsWindowsXP(bool orLater) {
    if (orLater) {
        return Verify(5, 1, true, Product::Any);
    }
    // Version 5.2 on a workstation is the x64 edition of XP; on a server it is Server 2003.
    return Verify(5, 1, false, Product::Workstation) || Verify(5, 2, false, Product::Workstation);
}

bool COSInfo::IsWindowsServer2003(bool orLater) {
    return Verify(5, 2, orLater, orLater ? Product::Any : Product::Server);
}

// Vista and Server 2008 share version 6.0, so the exact form needs the product type to tell them
// apart. The or-later form looks at the number alone and is true on servers too.
bool COSInfo::IsWindowsVista(bool orLater) {
    return Verify(6, 0, orLater, orLater ? Product::Any : Product::Workstation);
}

// The service pack is compared as "at least" even in the exact form, so Vista with SP2 passes both
// this test and the one for SP2.
bool COSInfo::IsWindowsVistaSP1(bool orLater) {
    return Verify(6, 0, orLater, orLater ? Product::Any : Product::Workstation, 1, true);
}

bool COSInfo::IsWindowsVistaSP2(bool orLater) {
    return Verify(6, 0, orLater, orLater ? Product::Any : Product::Workstation, 2, true);
}

bool COSInfo::IsWindowsServer2008(bool orLater) {
    if (orLater) {
        return Verify(6, 0, true, Product::Any);
    }
    // The exact form accepts 6.0 and 6.1 servers, so Server 2008 R2 counts as well.
    return Verify(6, 0, false, Product::Server) || Verify(6, 1, false, Product::Server);
}

bool COSInfo::IsWindows7(bool orLater) {
    return Verify(6, 1, orLater, orLater ? Product::Any : Product::Workstation);
}

bool COSInfo::IsWindows8(bool orLater) {
    return Verify(6, 2, orLater, orLater ? Product::Any : Product::Workstation);
}

bool COSInfo::IsWindows8_1(bool orLater) {
    return Verify(6, 3, orLater, orLater ? Product::Any : Product::Workstation);
}

// The exact form stands for 6.2 servers only; a 6.3 server passes just the or-later form.
bool COSInfo::IsWindowsServer2012(bool orLater) {
    return Verify(6, 2, orLater, orLater ? Product::Any : Product::Server);
}

// Never returns null, and the pointer stays valid because the cache is not freed. The data is read
// on the first call, and later calls skip the lock.
const OSVERSIONINFOEXW* COSInfo::GetVersionInfo() {
    if (g_versionCache->filled.load()) {
        return &g_versionCache->version;
    }
    std::lock_guard<std::mutex> guard(g_versionCache->lock);
    // Checked again because another thread may have filled the cache while this one waited for the
    // lock.
    if (!g_versionCache->filled.load()) {
        OSVERSIONINFOEXW& version = g_versionCache->version;
        version.dwOSVersionInfoSize = sizeof(OSVERSIONINFOEXW);
        if (!GetVersionExW(&version)) {
            // GetVersionExW takes either structure size. After the retry with the shorter one, the
            // service pack, suite mask and product type stay zero.
            version = OSVERSIONINFOEXW{};
            version.dwOSVersionInfoSize = sizeof(OSVERSIONINFOW);
            if (!GetVersionExW(&version)) {
                TraceError(Source(), "GetVersionExW failed (error %u)", ::GetLastError());
            }
        }
        ::GetSystemInfo(&g_versionCache->system);
        // Set even when both calls failed, so the query is not repeated.
        g_versionCache->filled.store(true);
    }
    return &g_versionCache->version;
}

const SYSTEM_INFO* COSInfo::GetSystemInfo() {
    // Called only to fill the cache, which holds both structures.
    GetVersionInfo();
    return &g_versionCache->system;
}

bool COSInfo::IsNT() {
    return GetVersionInfo()->dwPlatformId == VER_PLATFORM_WIN32_NT;
}

bool COSInfo::IsServer() {
    // Every product type other than workstation counts, so a domain controller is a server too.
    return IsWindows2000(true) && GetVersionInfo()->wProductType != VER_NT_WORKSTATION;
}

bool COSInfo::IsTerminalServices() {
    return (GetVersionInfo()->wSuiteMask & VER_SUITE_TERMINAL) != 0;
}

bool COSInfo::IsSmallBusinessServerRestricted() {
    const WORD both = VER_SUITE_SMALLBUSINESS | VER_SUITE_SMALLBUSINESS_RESTRICTED;
    return (GetVersionInfo()->wSuiteMask & both) == both;
}

// A failure to load KERNEL32 or to query the process returns false without caching it, so the next
// call tries again.
bool COSInfo::Is64BitWindows() {
    const int cached = g_is64BitWindows.load();
    if (cached >= 0) {
        return cached != 0;
    }
    std::lock_guard<std::mutex> guard(g_kernelLock);
    CKernel32Functions& kernel = ProcessKernel32();
    if (!kernel.IsLoaded() && !kernel.LoadFromSystem()) {
        TraceError(Source(), "Is64BitWindows: KERNEL32 is not bound");
        return false;
    }
    bool answer = false;
    // Without this function the answer stays false and the native architecture decides.
    if (auto isWow64 = kernel.IsWow64ProcessProc()) {
        BOOL wow64 = FALSE;
        if (!isWow64(GetCurrentProcess(), &wow64)) {
            TraceError(Source(), "IsWow64Process failed (error %u)", ::GetLastError());
            return false;
        }
        answer = wow64 != FALSE;
    }
    // A 64-bit process is not under WOW64, yet the system is 64-bit all the same.
    if (!answer) {
        SYSTEM_INFO native{};
        GetNativeSystemInfo(&native);
        answer = native.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64;
    }
    g_is64BitWindows.store(answer ? 1 : 0);
    return answer;
}

// Unlike the 64-bit test, this one caches its answer even when the function is missing.
bool COSInfo::IsServerCore() {
    const int cached = g_isServerCore.load();
    if (cached >= 0) {
        return cached != 0;
    }
    bool answer = false;
    if (IsWindowsVista(true)) {
        // A table of its own, released on return, so g_kernelLock is not needed. The load result
        // can be ignored because the pointer is tested next.
        CKernel32Functions kernel;
        kernel.LoadFromSystem();
        if (auto getProductInfo = kernel.GetProductInfoProc()) {
            const OSVERSIONINFOEXW* version = GetVersionInfo();
            // Stays 0 if the call fails, which matches none of the Server Core editions.
            DWORD product = 0;
            getProductInfo(version->dwMajorVersion, version->dwMinorVersion,
                           version->wServicePackMajor, version->wServicePackMinor, &product);
            answer = product == PRODUCT_DATACENTER_SERVER_CORE ||
                     product == PRODUCT_STANDARD_SERVER_CORE ||
                     product == PRODUCT_ENTERPRISE_SERVER_CORE;
        } else {
            TraceError(Source(), "IsServerCore: no GetProductInfo");
        }
    }
    g_isServerCore.store(answer ? 1 : 0);
    return answer;
}

// The MiniNT key has to exist, and then the files in the system folder decide. If the key or the
// folder cannot be had, the answer is false and is cached.
bool COSInfo::IsWinPE() {
    const int cached = g_isWinPE.load();
    if (cached >= 0) {
        return cached != 0;
    }
    CErrorInfo info;
    bool answer = false;
    try {
        CRegKey miniNT;
        if (miniNT.Open(HKEY_LOCAL_MACHINE, u"System\\ControlSet001\\Control\\MiniNT", KEY_READ,
                        false)) {
            WCHAR system[MAX_PATH] = {};
            if (SUCCEEDED(
                    SHGetFolderPathW(nullptr, CSIDL_SYSTEM, nullptr, SHGFP_TYPE_DEFAULT, system))) {
                const CStringW folder(system);
                auto exists = [&](const WCHAR* name) {
                    return GetFileAttributesW(folder + name) != INVALID_FILE_ATTRIBUTES;
                };
                // With the key present, the answer is false only when wpeutil.dll exists and
                // neither of the two programs does.
                answer = exists(u"\\wpeinit.exe") || exists(u"\\FACTORY.exe") ||
                         !exists(u"\\wpeutil.dll");
            }
        }
    }
    VX_CATCH_INTO(info, kSource)
    if (info.HasError()) {
        // An exception leaves the cache unset, so the next call tries again.
        TraceError(Source(), u"IsWinPE: %s %s", info.GetTypeName(), info.GetDescription());
        return false;
    }
    g_isWinPE.store(answer ? 1 : 0);
    return answer;
}

bool COSInfo::IsRemoteSession() {
    return GetSystemMetrics(SM_REMOTESESSION) != 0;
}

// True when the session uses the console protocol and is also active. Where sessions cannot be
// asked about, the current one is taken for the console, and ERROR_NOT_FOUND in m_lastError marks
// the case of missing WTS functions.
bool COSInfo::IsActiveConsoleSession() {
    if (!IsNT() || !IsTerminalServices()) {
        return true;
    }
    // Loaded on first use and kept in this object for later calls.
    if (!m_wts.IsLoaded()) {
        m_wts.LoadFromSystem();
    }
    const CWtsFunctions::QueryFn query = m_wts.QueryProc();
    const CWtsFunctions::FreeFn free = m_wts.FreeProc();
    if (query == nullptr || free == nullptr) {
        TraceWarning(Source(), "IsActiveConsoleSession: no WTS functions");
        m_lastError = ERROR_NOT_FOUND;
        return true;
    }
    LPWSTR buffer = nullptr;
    DWORD bytes = 0;
    if (!query(WTS_CURRENT_SERVER_HANDLE, WTS_CURRENT_SESSION, WTSClientProtocolType, &buffer,
               &bytes)) {
        m_lastError = ::GetLastError();
        TraceError(Source(), "WTSQuerySessionInformationW(protocol) failed (error %u)",
                   m_lastError);
        return false;
    }
    // The size is checked before the buffer is read, and the value is copied out because the
    // buffer is released on the next line. An answer that is too short counts as 0, the console
    // protocol.
    const USHORT protocol = bytes >= sizeof(USHORT) ? *reinterpret_cast<USHORT*>(buffer) : 0;
    free(buffer);
    if (protocol != WTS_PROTOCOL_TYPE_CONSOLE) {
        // A remote session is a valid answer, so the error is cleared to tell it from a failed
        // query.
        m_lastError = ERROR_SUCCESS;
        return false;
    }
    buffer = nullptr;
    if (!query(WTS_CURRENT_SERVER_HANDLE, WTS_CURRENT_SESSION, WTSConnectState, &buffer, &bytes)) {
        m_lastError = ::GetLastError();
        TraceError(Source(), "WTSQuerySessionInformationW(state) failed (error %u)", m_lastError);
        return false;
    }
    // The fallback is -1 because WTSActive is 0, and a short answer must not read as active.
    const INT state = bytes >= sizeof(INT) ? *reinterpret_cast<INT*>(buffer) : -1;
    free(buffer);
    m_lastError = ERROR_SUCCESS;
    return state == WTSActive;
}

// Builds a SID under the NT authority from the first `rids` sub-authorities and looks for it in
// the token's user or groups. False with ERROR_SUCCESS in m_lastError means not found; any other
// code means the query failed. notEnabled is written only when a group matches, so callers set it
// beforehand.
bool COSInfo::TokenHasSid(TOKEN_INFORMATION_CLASS infoClass, DWORD rid0, DWORD rid1, BYTE rids,
                          bool& notEnabled) {
    PSID wanted = nullptr;
    if (!AllocateAndInitializeSid(&SECURITY_NT_AUTHORITY, rids, rid0, rid1, 0, 0, 0, 0, 0, 0,
                                  &wanted)) {
        m_lastError = ::GetLastError();
        TraceError(Source(), "AllocateAndInitializeSid failed (error %u)", m_lastError);
        return false;
    }
    HANDLE token = nullptr;
    // The thread token comes first, so an impersonating thread is judged by the account it
    // impersonates; a thread without a token falls back to the process.
    if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token) &&
        !OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        m_lastError = ::GetLastError();
        TraceError(Source(), "OpenProcessToken failed (error %u)", m_lastError);
        FreeSid(wanted);
        return false;
    }
    bool found = false;
    DWORD size = 0;
    CMemoryBuffer buffer;
    // The call without a buffer is expected to fail with ERROR_INSUFFICIENT_BUFFER and to report
    // the size needed. Each branch of the chain falls through to the clean-up below, so the token
    // and the SID are released on every outcome.
    if (!GetTokenInformation(token, infoClass, nullptr, 0, &size) &&
        ::GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
        m_lastError = ::GetLastError();
        TraceError(Source(), "GetTokenInformation failed (error %u)", m_lastError);
    } else if (buffer.AllocateNew(size) == nullptr) {
        m_lastError = ERROR_OUTOFMEMORY;
        TraceError(Source(), "no memory for the token information");
    } else if (!GetTokenInformation(token, infoClass, buffer.GetData(), size, &size)) {
        m_lastError = ::GetLastError();
        TraceError(Source(), "GetTokenInformation failed (error %u)", m_lastError);
    } else if (infoClass == TokenUser) {
        m_lastError = ERROR_SUCCESS;
        found = EqualSid(static_cast<TOKEN_USER*>(buffer.GetData())->User.Sid, wanted) != FALSE;
    } else {
        m_lastError = ERROR_SUCCESS;
        const auto* groups = static_cast<const TOKEN_GROUPS*>(buffer.GetData());
        for (DWORD i = 0; i < groups->GroupCount && !found; ++i) {
            if (EqualSid(groups->Groups[i].Sid, wanted)) {
                found = true;
                // Under UAC an unelevated administrator's token still lists the group, but for
                // denying access only, so it is found without being enabled.
                notEnabled = (groups->Groups[i].Attributes & SE_GROUP_ENABLED) == 0;
            }
        }
    }
    CloseHandle(token);
    FreeSid(wanted);
    return found;
}

// Tells whether the account belongs to the built-in Administrators group, S-1-5-32-544, even if
// the group is not enabled in the token. Systems that are not NT have no such groups, so everyone
// passes and notEnabled is left as it was.
bool COSInfo::IsAdministrator(bool& notEnabled) {
    if (!IsNT()) {
        return true;
    }
    return TokenHasSid(TokenGroups, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 2,
                       notEnabled);
}

bool COSInfo::IsElevatedAdministrator() {
    // Has to start as false, because IsAdministrator does not always write it.
    bool notEnabled = false;
    return IsAdministrator(notEnabled) && !notEnabled;
}

bool COSInfo::IsLocalSystem() {
    if (!IsNT()) {
        return false;
    }
    bool unused = false;
    // The local system account is S-1-5-18, with a single sub-authority, so the second number is
    // not used. A user SID has no enabled state, hence the ignored flag.
    return TokenHasSid(TokenUser, SECURITY_LOCAL_SYSTEM_RID, 0, 1, unused);
}

namespace testing {
// The version data is only marked stale: the next GetVersionInfo overwrites it in place, so
// pointers handed out earlier then show the new values. The shared KERNEL32 table stays loaded.
void ResetOsInfoCaches() {
    g_is64BitWindows.store(-1);
    g_isServerCore.store(-1);
    g_isWinPE.store(-1);
    std::lock_guard<std::mutex> guard(g_versionCache->lock);
    g_versionCache->filled.store(false);
}
}  // namespace testing

}  // namespace vxLib
