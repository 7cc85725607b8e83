// What the library knows of the Windows system it runs on: version and
// edition tests, bitness, server core, WinPE, sessions and tokens, and the
// run-time bindings of optional system functions.
#pragma once

#include <cstddef>

#include "platform/identity/Identity.h"
#include "platform/identity/Session.h"
#include "platform/os/OsInfo.h"
#include "vxlib/Source/vxModule.h"

namespace vxLib {

// A holder of one system library with one address per entry point, null when
// the entry point is absent. Entries marked for WOW64 are looked up only in a
// 32-bit process on 64-bit Windows, those marked for Windows 7 only there.
class CSystemFunctions : public CModule {
public:
    struct Entry {
        const char* name;
        bool wow64Only;
        bool windows7Only;
    };

    bool Load(const WCHAR* fileName);
    bool LoadEx(const WCHAR* fileName, DWORD flags);
    // From the system folder; true when the module loaded, even with entry
    // points missing.
    bool LoadFromSystem();
    BOOL Free();

    FARPROC Get(size_t index) const { return index < m_count ? m_procs[index] : nullptr; }

protected:
    CSystemFunctions(const WCHAR* libraryName, const Entry* entries, FARPROC* procs, size_t count);
    ~CSystemFunctions() override;

private:
    // Every entry point that applies; true when all were found.
    bool LookUp();
    void Clear();

    const WCHAR* m_libraryName;
    const Entry* m_entries;
    FARPROC* m_procs;
    size_t m_count;
};

class CKernel32Functions : public CSystemFunctions {
public:
    enum Index : size_t {
        SetProcessWorkingSetSize,
        AttachConsole,
        VerSetConditionMask,
        VerifyVersionInfoA,
        VerifyVersionInfoW,
        IsWow64Process,
        Wow64EnableWow64FsRedirection,
        ProcessIdToSessionId,
        WTSGetActiveConsoleSessionId,
        GetSystemWow64DirectoryW,
        GetSystemWow64DirectoryA,
        Wow64DisableWow64FsRedirection,
        Wow64RevertWow64FsRedirection,
        GetSystemTimes,
        GetProcessTimes,
        GetNativeSystemInfo,
        GetProductInfo,
        SetWaitableTimerEx,
        Count
    };
    using IsWow64ProcessFn = BOOL (*)(HANDLE, BOOL*);
    using GetProductInfoFn = BOOL (*)(DWORD, DWORD, DWORD, DWORD, DWORD*);

    CKernel32Functions();
    IsWow64ProcessFn IsWow64ProcessProc() const {
        return reinterpret_cast<IsWow64ProcessFn>(Get(IsWow64Process));
    }
    GetProductInfoFn GetProductInfoProc() const {
        return reinterpret_cast<GetProductInfoFn>(Get(GetProductInfo));
    }

private:
    FARPROC m_procs[Count] = {};
};

class CWtsFunctions : public CSystemFunctions {
public:
    enum Index : size_t {
        WTSQuerySessionInformationA,
        WTSQuerySessionInformationW,
        WTSFreeMemory,
        Count
    };
    using QueryFn = BOOL (*)(HANDLE, DWORD, WTS_INFO_CLASS, LPWSTR*, DWORD*);
    using FreeFn = void (*)(void*);

    CWtsFunctions();
    QueryFn QueryProc() const {
        return reinterpret_cast<QueryFn>(Get(WTSQuerySessionInformationW));
    }
    FreeFn FreeProc() const { return reinterpret_cast<FreeFn>(Get(WTSFreeMemory)); }

private:
    FARPROC m_procs[Count] = {};
};

class CPsapiFunctions : public CSystemFunctions {
public:
    enum Index : size_t {
        EmptyWorkingSet,
        EnumDeviceDrivers,
        EnumPageFilesA,
        EnumPageFilesW,
        EnumProcesses,
        EnumProcessModules,
        GetDeviceDriverBaseNameA,
        GetDeviceDriverBaseNameW,
        GetDeviceDriverFileNameA,
        GetDeviceDriverFileNameW,
        GetMappedFileNameA,
        GetMappedFileNameW,
        GetModuleBaseNameA,
        GetModuleBaseNameW,
        GetModuleFileNameExA,
        GetModuleFileNameExW,
        GetModuleInformation,
        GetPerformanceInfo,
        GetProcessImageFileNameA,
        GetProcessImageFileNameW,
        GetProcessMemoryInfo,
        GetWsChanges,
        InitializeProcessForWsWatch,
        QueryWorkingSet,
        Count
    };

    CPsapiFunctions();

private:
    FARPROC m_procs[Count] = {};
};

class COSInfo {
public:
    COSInfo();
    virtual ~COSInfo();

    static bool IsWindows2000(bool orLater);
    static bool IsWindowsXP(bool orLater);
    static bool IsWindowsServer2003(bool orLater);
    static bool IsWindowsVista(bool orLater);
    static bool IsWindowsVistaSP1(bool orLater);
    static bool IsWindowsVistaSP2(bool orLater);
    static bool IsWindowsServer2008(bool orLater);
    static bool IsWindows7(bool orLater);
    static bool IsWindows8(bool orLater);
    static bool IsWindows8_1(bool orLater);
    static bool IsWindowsServer2012(bool orLater);

    static bool IsNT();
    static bool IsServer();
    static bool IsTerminalServices();
    static bool IsSmallBusinessServerRestricted();
    // True on 64-bit Windows whatever the bitness of the process.
    static bool Is64BitWindows();
    static bool Is32BitWindows() { return !Is64BitWindows(); }
    static bool IsServerCore();
    static bool IsWinPE();
    static bool IsRemoteSession();

    bool IsActiveConsoleSession();
    // notEnabled: the group is held for deny only (a filtered token).
    bool IsAdministrator(bool& notEnabled);
    bool IsElevatedAdministrator();
    bool IsLocalSystem();
    DWORD GetLastError() const { return m_lastError; }

    static const OSVERSIONINFOEXW* GetVersionInfo();
    static const SYSTEM_INFO* GetSystemInfo();

private:
    // The token's groups (TokenGroups) or user (TokenUser) compared with a
    // well-known SID; the last error set on failure.
    bool TokenHasSid(TOKEN_INFORMATION_CLASS infoClass, DWORD rid0, DWORD rid1, BYTE rids,
                     bool& notEnabled);

    DWORD m_lastError = ERROR_SUCCESS;
    CWtsFunctions m_wts;
};

namespace testing {
// Forgets the process-wide answers, so that tests can change the system.
void ResetOsInfoCaches();
}  // namespace testing

}  // namespace vxLib
