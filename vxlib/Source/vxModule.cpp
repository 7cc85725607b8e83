/*
 * Keeps one module handle and gives it back through FreeLibrary. Loading releases the old module
 * before trying the new one, so a failed load leaves the holder empty. The kernel32 variant also
 * keeps one looked-up function pointer, which it drops before the module it points into can go.
 */
#include "vxlib/Source/vxModule.h"

#include "platform/error/LastError.h"
#include "platform/trace/Trace.h"
#include "vxlib/Source/vxErrorInfo.h"
#include "vxlib/Source/vxPathExpansion.h"
#include "vxlib/Source/vxStringConvert.h"

namespace vxLib {

namespace {

constexpr const WCHAR* kSource = u"..\\Source\\vxModule";

TraceSource Source() {
    static const TraceSource source = RegisterTraceSource("vxModule");
    return source;
}

}  // namespace

CModule::CModule() = default;

CModule::CModule(HMODULE module) : m_module(module) {}

CModule::~CModule() {
    Free();
}

CModule& CModule::operator=(HMODULE module) {
    Attach(module);
    return *this;
}

bool CModule::Load(const WCHAR* fileName) {
    Free();
    m_module = LoadLibraryW(fileName);
    if (m_module == nullptr) {
        TraceError(Source(), u"LoadLibraryW(\"%s\") failed (error %u)", fileName, GetLastError());
        return false;
    }
    return true;
}

bool CModule::LoadEx(const WCHAR* fileName, DWORD flags) {
    Free();
    m_module = LoadLibraryExW(fileName, nullptr, flags);
    if (m_module == nullptr) {
        TraceError(Source(), u"LoadLibraryExW(\"%s\", 0x%X) failed (error %u)", fileName, flags,
                   GetLastError());
        return false;
    }
    return true;
}

bool CModule::LoadFromFolder(const WCHAR* fileName, const WCHAR* folder) {
    Free();
    CStringW path;
    // ExpandPath reports success as exactly 1. The old module is already gone here, so a bad path
    // also leaves the holder empty.
    if (ExpandPath(folder, path) != 1 || !AppendPath(path, fileName)) {
        TraceError(Source(), u"LoadFromFolder(%s, %s): no path", fileName, folder);
        return false;
    }
    // With this flag and a full path, the loader looks for the module's own dependencies in the
    // module's folder rather than in that of the program.
    return LoadEx(path, LOAD_WITH_ALTERED_SEARCH_PATH);
}

BOOL CModule::Free() {
    if (m_module == nullptr) {
        return FALSE;
    }
    const BOOL freed = FreeLibrary(m_module);
    if (!freed) {
        TraceError(Source(), "FreeLibrary failed (error %u)", GetLastError());
    }
    // The handle is forgotten even if FreeLibrary failed, so it is never released a second time.
    m_module = nullptr;
    return freed;
}

// Takes over the caller's reference without adding one. Attaching the handle already held must not
// free it, or the holder would keep a released module.
bool CModule::Attach(HMODULE module) {
    if (module != m_module) {
        Free();
    }
    m_module = module;
    return true;
}

// The caller takes over the reference and has to free the module.
HMODULE CModule::Detach() {
    HMODULE module = m_module;
    m_module = nullptr;
    return module;
}

FARPROC CModule::GetProc(const char* name) const {
    if (name == nullptr) {
        TraceError(Source(), "GetProc: no name");
        return nullptr;
    }
    FARPROC proc = GetProcAddress(m_module, name);
    if (proc == nullptr) {
        TraceError(Source(), "GetProcAddress(\"%s\") failed (error %u)", name, GetLastError());
    }
    return proc;
}

FARPROC CModule::GetProc(const WCHAR* name) const {
    if (name == nullptr) {
        TraceError(Source(), "GetProc: no name");
        return nullptr;
    }
    CErrorInfo info;
    try {
        const CStringA narrow(name);  // throws when the name has no ANSI form
        // The narrow overload does the lookup and traces its own failure; the catch below handles
        // the conversion.
        return GetProc(narrow.GetString());
    }
    VX_CATCH_INTO(info, kSource)
    TraceError(Source(), u"GetProc(%s): %s %s", name, info.GetTypeName(), info.GetDescription());
    return nullptr;
}

FARPROC CModule::GetProcByOrdinal(WORD ordinal) const {
    // GetProcAddress reads a name pointer whose high bits are zero as an ordinal, so ordinal 7 is
    // passed as the address 7.
    FARPROC proc = GetProcAddress(m_module, reinterpret_cast<const char*>(uintptr_t(ordinal)));
    if (proc == nullptr) {
        TraceError(Source(), "GetProcAddress(#%u) failed (error %u)", unsigned(ordinal),
                   GetLastError());
    }
    return proc;
}

// The pointer is cleared first because the base class frees the old module even when the new load
// fails. A false result can also mean that the module is loaded but lacks the entry point.
bool CKernel32Module::Load(const WCHAR* fileName) {
    m_getModuleHandleExW = nullptr;
    return CModule::Load(fileName) && Bind(true);
}

bool CKernel32Module::LoadEx(const WCHAR* fileName, DWORD flags) {
    m_getModuleHandleExW = nullptr;
    return CModule::LoadEx(fileName, flags) && Bind(true);
}

// Needed after LoadFromFolder or Attach, which come from the base class and do not bind.
bool CKernel32Module::Bind(bool bind) {
    m_getModuleHandleExW = nullptr;
    if (!bind) {
        return true;
    }
    if (!IsLoaded()) {
        TraceError(Source(), "CKernel32Module::Bind: no module");
        return false;
    }
    m_getModuleHandleExW = reinterpret_cast<GetModuleHandleExWFn>(GetProc("GetModuleHandleExW"));
    return m_getModuleHandleExW != nullptr;
}

BOOL CKernel32Module::Free() {
    m_getModuleHandleExW = nullptr;
    return CModule::Free();
}

}  // namespace vxLib
