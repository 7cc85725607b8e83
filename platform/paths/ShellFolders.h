// The special folders (CSIDL ids) mapped to XDG and home folders, returned in
// Windows form.
//
// Host folders:
//   home          $HOME (else the password entry's home)
//   configHome    $XDG_CONFIG_HOME, else <home>/.config
//   dataHome      $XDG_DATA_HOME, else <home>/.local/share
//   machine root  "/"
//   temp          $TMPDIR, else /tmp
// VX_ROOT=<folder> moves them all below one folder, whatever the variables
// above say, so that tests never touch the real home: home is <root>/home (with
// .config and .local/share below it), the machine root is <root>, temp is
// <root>/tmp.
//
//   CSIDL                          host folder
//   PROFILE                        <home>
//   DESKTOP, DESKTOPDIRECTORY      <home>/Desktop
//   PERSONAL                       <home>/Documents
//   MYMUSIC, MYPICTURES, MYVIDEO   <home>/Music, Pictures, Videos
//   APPDATA                        <configHome>
//   STARTMENU                      <configHome>/Start Menu
//   LOCAL_APPDATA                  <dataHome>
//   COMMON_APPDATA                 <machine>/var/lib
//   PROGRAM_FILES(X86)             <machine>/opt
//   PROGRAM_FILES_COMMON(X86)      <machine>/opt/Common Files
//   WINDOWS                        <machine>/Windows
//   SYSTEM(X86)                    <machine>/Windows/System32
// Other ids (the virtual folders among them) have no folder here. A folder is
// given whether or not it exists; CSIDL_FLAG_CREATE creates it.
#pragma once

#include <optional>
#include <string>

#include "platform/types/Export.h"
#include "platform/types/HResult.h"

inline constexpr int CSIDL_DESKTOP = 0x00;
inline constexpr int CSIDL_PERSONAL = 0x05;
inline constexpr int CSIDL_STARTMENU = 0x0B;
inline constexpr int CSIDL_MYMUSIC = 0x0D;
inline constexpr int CSIDL_MYVIDEO = 0x0E;
inline constexpr int CSIDL_DESKTOPDIRECTORY = 0x10;
inline constexpr int CSIDL_DRIVES = 0x11;
inline constexpr int CSIDL_APPDATA = 0x1A;
inline constexpr int CSIDL_LOCAL_APPDATA = 0x1C;
inline constexpr int CSIDL_COMMON_APPDATA = 0x23;
inline constexpr int CSIDL_WINDOWS = 0x24;
inline constexpr int CSIDL_SYSTEM = 0x25;
inline constexpr int CSIDL_PROGRAM_FILES = 0x26;
inline constexpr int CSIDL_MYPICTURES = 0x27;
inline constexpr int CSIDL_PROFILE = 0x28;
inline constexpr int CSIDL_SYSTEMX86 = 0x29;
inline constexpr int CSIDL_PROGRAM_FILESX86 = 0x2A;
inline constexpr int CSIDL_PROGRAM_FILES_COMMON = 0x2B;
inline constexpr int CSIDL_PROGRAM_FILES_COMMONX86 = 0x2C;

inline constexpr int CSIDL_FLAG_CREATE = 0x8000;
inline constexpr int CSIDL_FLAG_MASK = 0xFF00;

inline constexpr DWORD SHGFP_TYPE_CURRENT = 0;
inline constexpr DWORD SHGFP_TYPE_DEFAULT = 1;

// The host folder of a CSIDL id (flags ignored); nullopt when it has none here.
VX_PLATFORM_API std::optional<std::string> SpecialFolderHostPath(int csidl);
// The temporary folder on the host.
VX_PLATFORM_API std::string TempHostPath();

extern "C" {
// S_OK and the folder (at most MAX_PATH characters with terminator) in path;
// E_INVALIDARG for an id without a folder or a null path; the Win32 error as
// an HRESULT when the folder has no Windows form, is too long or cannot be
// created. path is emptied on failure.
VX_PLATFORM_API HRESULT SHGetFolderPathW(HWND owner, int csidl, HANDLE token, DWORD flags,
                                         WCHAR* path);
VX_PLATFORM_API BOOL SHGetSpecialFolderPathW(HWND owner, WCHAR* path, int csidl, BOOL create);

// The Win32 folder queries: the length without terminator, or the size needed
// with it when the buffer is too small, or 0 with the last error set.
VX_PLATFORM_API DWORD GetTempPathW(DWORD bufferChars, WCHAR* buffer);  // ends with "\"
VX_PLATFORM_API UINT GetWindowsDirectoryW(WCHAR* buffer, UINT bufferChars);
VX_PLATFORM_API UINT GetSystemDirectoryW(WCHAR* buffer, UINT bufferChars);
}
