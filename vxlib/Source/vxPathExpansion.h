// %TOKEN% paths: the tokens come from a caller's hook, from the installation's
// map key (HKLM\<isolated key root>\Vx Client\PathExpansionMap), or from the
// built-in table of special folders and four computed folders. The product
// isolation (silo id and registry hive from isolate.ini) decides which map
// and which private data folders belong to this installation.
#pragma once

#include "platform/modules/Modules.h"
#include "platform/registry/Registry.h"
#include "platform/text/CString.h"

namespace vxLib {

// 1 when every token was expanded, else 0. out then holds the path with
// doubled backslashes collapsed (or is left alone when no map could be had).
int ExpandPath(const WCHAR* path, CStringW& out);
// The same with the caller's open map key, which stays open.
int ExpandPathFromKey(HKEY mapKey, const WCHAR* path, CStringW& out);

class CPathExpansion {
public:
    // Non-zero when the hook resolved the token (its name in lower case).
    using TokenHook = BOOL (*)(const WCHAR* name, CStringW& value);

    // Set it before other threads expand; null removes it.
    static void SetTokenHook(TokenHook hook);
    static TokenHook GetTokenHook();
    // A folder of the built-in table.
    static bool GetFolderForToken(const WCHAR* name, CStringW& out);
    // <special folder>\<APPDATAEXTENSION or "Vorlinde">\<silo id>.
    static bool GetAppDataFolder(int csidl, CStringW& out);
    // A value of HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion, in the native
    // view on 64-bit Windows.
    static HRESULT ReadCurrentVersionValue(const WCHAR* name, CStringW& out);
};

class CIsolation {
public:
    // Win32 codes: 0 with the hive in buffer (the default hive when there is
    // no isolate.ini); 87, 1359, 122, 13, or the module query's error.
    static DWORD GetRegistryHive(HMODULE module, WCHAR* buffer, DWORD capacity);
    // 0 with the silo id; 2 without isolate.ini; 87, 1359, 122, 13.
    static DWORD GetSiloId(HMODULE module, WCHAR* buffer, DWORD capacity);
    static bool SetSilo(const WCHAR* silo);
    static bool SetRegistryHive(const WCHAR* hive);
    // Null when isolation cannot be initialised.
    static const WCHAR* GetSilo();
    static const WCHAR* GetKeyRoot();
    // Empty when isolation cannot be initialised or the folder not expanded.
    static const WCHAR* GetLocalSiloData();
    static const WCHAR* GetCommonSiloData();
    // The module that holds the library.
    static HMODULE LibraryModule();
};

// view: 0 the module's own registry view, 1 the 32-bit one, 2 the 64-bit one.
class CVorInstalledApps {
public:
    static bool GetInstallFolder(const WCHAR* name, CStringW& out, int view = 0);
    static bool GetSharedFolder(CStringW& out, int view = 0);
    static bool GetDecomposersFolder(CStringW& out, int view = 0);
};

bool GetRuntimeRoot(CStringW& out);
bool GetRuntimeDataRoot(CStringW& out);

// size in bytes, in and out, as CopyToBuffer reads and writes it.
bool GetRuntimeRootBuffer(WCHAR* buffer, DWORD& size);
bool GetWindowsFolderBuffer(WCHAR* buffer, DWORD& size);
bool GetSystemFolderBuffer(WCHAR* buffer, DWORD& size);
bool GetProcessFolderBuffer(WCHAR* buffer, DWORD& size);

namespace testing {
// Forgets the isolation state, so that a test can initialise it again.
void ResetIsolation();
}  // namespace testing

}  // namespace vxLib
