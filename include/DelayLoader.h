// Binding of the runtime library vxL120U at module start, for the modules that
// run in a host of the runtime.
//
// Every module links the runtime, so the system loader has bound it (or the
// module failed to load) before any code of the module runs: there is no
// mode without the runtime. What is left to do at start runs in the module's
// earliest constructor: find isolate.ini up the tree from the module's file,
// read the runtime root of the silo from the registry, check that the runtime
// the loader bound is the one under that root (a mismatch is traced), and
// hand the silo and the hive to the runtime's isolation.
//
// A module that runs in a host defines its one instance in one of its own
// sources, at file scope:
//
//   VX_DEFINE_DELAY_LOADER();
//
// The results of GetRegistryHive and GetSiloId are Win32 codes of their own:
// 0, 2 no isolate.ini, 13 no usable value, 87 bad argument, 122 the value
// filled the buffer, 1359 a path that cannot be composed, or the error of the
// module file-name query. They differ from the runtime's isolation getters.
#pragma once

#include "platform/modules/Modules.h"
#include "platform/text/CString.h"
#include "platform/types/WinTypes.h"

#pragma GCC visibility push(hidden)

inline constexpr const char* kDelayLoadRuntimeBaseName = "vxL120U";
inline constexpr const char* kDelayLoadRuntimeExtension = ".dll";
// The hive when isolate.ini names none.
inline constexpr const WCHAR* kDelayLoadDefaultHive = u"Software\\Vorlinde\\Isolation";

inline constexpr DWORD kDelayLoadSiloChars = 40;
inline constexpr DWORD kDelayLoadHiveChars = 100;

// The notifications of a delay-load helper; only the one that comes before a
// library is loaded is answered.
enum class DelayLoadNotification {
    StartProcessing = 0,
    PreLoadLibrary = 1,
    PreGetProcAddress = 2,
    FailLoadLibrary = 3,
    FailGetProcAddress = 4,
    EndProcessing = 5,
};

struct DelayLoadInfo {
    const char* libraryName = nullptr;  // as the module imports it
};

class CDelayLoader {
public:
    // moduleBits: the module's Windows bitness (32 or 64), which picks the
    // runtime root value VXRoot or VXRootX64.
    explicit CDelayLoader(int moduleBits);
    CDelayLoader(const CDelayLoader&) = delete;
    CDelayLoader& operator=(const CDelayLoader&) = delete;
    virtual ~CDelayLoader();

    // The hive key path (below HKEY_LOCAL_MACHINE) from the module's
    // isolate.ini; capacity at least 100 characters.
    static DWORD GetRegistryHive(HMODULE module, WCHAR* buffer, DWORD capacity);
    // The silo id (a braced GUID) from the module's isolate.ini; capacity at
    // least 38 characters.
    static DWORD GetSiloId(HMODULE module, WCHAR* buffer, DWORD capacity);
    // The runtime root folder under "<hive>\<silo>\Vx Client"; sizeBytes is the
    // buffer's size in bytes. True only for a terminated REG_SZ value.
    static bool ReadRuntimeRoot(const WCHAR* hive, const WCHAR* silo, WCHAR* buffer,
                                DWORD sizeBytes, int moduleBits);
    // The step both getters share: 0 with the path of the first isolate.ini
    // found in a parent folder of moduleFile; 2 when the drive root or the
    // share root was the last folder tried; 1359 when a candidate path does
    // not fit in 261 characters.
    static DWORD FindIsolateIni(const WCHAR* moduleFile, CStringW& iniPath);
};

// The module's answer to a delay-load notification: the runtime module, when
// the notification comes before the runtime library is loaded and the runtime
// that is bound lies under the silo's runtime root; otherwise none (null),
// which leaves the default search in force. Fills the module's silo and hive.
HMODULE DelayLoadNotifyHook(DelayLoadNotification notification, const DelayLoadInfo* info);

// What this module's delay loader found: its silo id and hive (empty when
// none), and whether the runtime was bound from the silo's runtime root.
const WCHAR* DelayLoadedSiloId();
const WCHAR* DelayLoadedRegistryHive();
bool DelayLoadedFromRuntimeRoot();

#define VX_DEFINE_DELAY_LOADER() \
    static CDelayLoader g_vxDelayLoader __attribute__((init_priority(101))) (VX_MODULE_BITS)

#pragma GCC visibility pop
