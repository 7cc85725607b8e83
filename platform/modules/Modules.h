// Module loading over dlopen, dlsym and dladdr.
//
// A module handle is the loader's handle of the ELF object (glibc hands out the
// object's link map, so every way of finding one module gives the same
// handle). Modules are loaded with RTLD_NOW | RTLD_LOCAL; each finds its own
// dependencies in its folder through $ORIGIN, which is what
// LOAD_WITH_ALTERED_SEARCH_PATH asks for.
//
// Names:
// - A name without a folder is looked for in the modules' folder (the folder
//   of the platform library, where every module and program of an
//   installation lives); ".dll" is appended when the name has no extension
//   (a trailing "." means none), as Windows does.
// - A name with a folder is a Windows-form path, relative ones below the
//   current directory (see PathMap.h).
// - The system libraries whose functions the platform library provides
//   (kernel32.dll, ntdll.dll, ...) by bare name or in the system folder are
//   the platform library itself, so that functions looked up in them by name
//   are found there. Such functions are declared extern "C".
//
// Failures set the thread's last error: ERROR_MOD_NOT_FOUND (no such file, or
// a dependency missing), ERROR_PROC_NOT_FOUND (a missing export, an ordinal, or
// a missing import of the module), ERROR_BAD_EXE_FORMAT (not a loadable
// module), ERROR_INVALID_HANDLE (not a loaded module), ERROR_INVALID_PARAMETER,
// ERROR_INSUFFICIENT_BUFFER.
#pragma once

#include "platform/types/Export.h"
#include "platform/types/HResult.h"

// An export's address; callers cast it to the export's type. void (*)() is the
// type that such casts accept without a warning.
using FARPROC = void (*)();

inline constexpr DWORD DONT_RESOLVE_DLL_REFERENCES = 0x00000001;
inline constexpr DWORD LOAD_LIBRARY_AS_DATAFILE = 0x00000002;
inline constexpr DWORD LOAD_WITH_ALTERED_SEARCH_PATH = 0x00000008;
inline constexpr DWORD LOAD_LIBRARY_AS_IMAGE_RESOURCE = 0x00000020;
inline constexpr DWORD LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE = 0x00000040;

inline constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_PIN = 0x00000001;
inline constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT = 0x00000002;
inline constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS = 0x00000004;

extern "C" {
// file must be null. The data-file flags load the module as any other.
VX_PLATFORM_API HMODULE LoadLibraryExW(const WCHAR* fileName, HANDLE file, DWORD flags);
VX_PLATFORM_API HMODULE LoadLibraryW(const WCHAR* fileName);
// Exports of that module only, by name; a null module means the program.
VX_PLATFORM_API FARPROC GetProcAddress(HMODULE module, const char* procName);
VX_PLATFORM_API BOOL FreeLibrary(HMODULE module);
// A null module means the program. A buffer too small gets the path truncated
// to bufferChars - 1 characters and a terminator; the result is then
// bufferChars and the last error ERROR_INSUFFICIENT_BUFFER.
VX_PLATFORM_API DWORD GetModuleFileNameW(HMODULE module, WCHAR* buffer, DWORD bufferChars);
// A loaded module by name (or the program for a null name); no reference taken.
VX_PLATFORM_API HMODULE GetModuleHandleW(const WCHAR* moduleName);
// By name, or with GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS the module that holds
// the address given as moduleName. Takes a reference unless UNCHANGED_REFCOUNT.
VX_PLATFORM_API BOOL GetModuleHandleExW(DWORD flags, const WCHAR* moduleName, HMODULE* module);
}
