// The holder of one loaded module: loads by file name, looks entry points up,
// and frees the module when destroyed. Every failure is traced with the
// Windows error.
#pragma once

#include "platform/modules/Modules.h"
#include "platform/types/WinTypes.h"

namespace vxLib {

class CModule {
public:
    CModule();
    explicit CModule(HMODULE module);
    virtual ~CModule();
    CModule(const CModule&) = delete;
    CModule& operator=(const CModule&) = delete;
    CModule& operator=(HMODULE module);

    bool Load(const WCHAR* fileName);
    bool LoadEx(const WCHAR* fileName, DWORD flags);
    // The folder may hold path tokens; it is expanded and the file name
    // appended with one backslash between.
    bool LoadFromFolder(const WCHAR* fileName, const WCHAR* folder);
    // The FreeLibrary result, 0 when nothing was held.
    BOOL Free();
    bool Attach(HMODULE module);
    HMODULE Detach();

    FARPROC GetProc(const char* name) const;
    // The name converted to the ANSI code page first.
    FARPROC GetProc(const WCHAR* name) const;
    FARPROC GetProcByOrdinal(WORD ordinal) const;

    bool IsLoaded() const { return m_module != nullptr; }
    HMODULE GetHandle() const { return m_module; }

private:
    HMODULE m_module = nullptr;
};

// A holder bound to the system's GetModuleHandleExW.
class CKernel32Module : public CModule {
public:
    using GetModuleHandleExWFn = BOOL (*)(DWORD flags, const WCHAR* moduleName, HMODULE* module);

    bool Load(const WCHAR* fileName);
    bool LoadEx(const WCHAR* fileName, DWORD flags);
    // true binds from the held module; false forgets the binding (always true).
    bool Bind(bool bind);
    BOOL Free();

    GetModuleHandleExWFn GetModuleHandleExWProc() const { return m_getModuleHandleExW; }

private:
    GetModuleHandleExWFn m_getModuleHandleExW = nullptr;
};

}  // namespace vxLib
