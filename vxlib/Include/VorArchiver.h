// The runtime's archiver: an object created by id that writes one archive
// file, adds the files a pattern matches (a matching folder with everything
// under it) and finishes the archive. Its options interface takes the
// archiver's own settings before any file is added.
#pragma once

#include "vxlib/Include/VorBase.h"

inline constexpr CLSID CLSID_VorArchiver = MakeGuid("{C779530C-65CE-4BBB-8854-A2F20EB1E9CD}");
inline constexpr IID IID_IVorArchiver = MakeGuid("{637B99C8-7E6F-410D-8F4B-38A555364048}");
inline constexpr IID IID_IVorArchiverOptions = MakeGuid("{6CBBA995-5C27-496E-A765-452D139EBB53}");

struct IVorArchiver : IVorBase {
    virtual HRESULT Reserved3() = 0;
    virtual HRESULT Reserved4() = 0;
    virtual HRESULT Reserved5() = 0;
    // access GENERIC_WRITE; disposition CREATE_NEW: an existing file is
    // never replaced. The file appears under its name only when Finish
    // succeeds.
    virtual HRESULT CreateArchive(const WCHAR* path, DWORD access, DWORD disposition) = 0;
    virtual HRESULT Reserved7() = 0;
    // Files added so far.
    virtual DWORD GetFileCount() = 0;
    virtual HRESULT Reserved9() = 0;
    virtual HRESULT Reserved10() = 0;
    virtual HRESULT Reserved11() = 0;
    // "<folder>\<name pattern>": each match, stored by its path below folder.
    virtual HRESULT AddFiles(const WCHAR* pattern) = 0;
    virtual HRESULT Reserved13() = 0;
    virtual HRESULT Finish() = 0;
};

struct IVorArchiverOptions : IVorBase {
    virtual HRESULT Reserved3() = 0;
    virtual HRESULT Reserved4() = 0;
    virtual HRESULT Reserved5() = 0;
    virtual HRESULT Reserved6() = 0;
    virtual HRESULT Reserved7() = 0;
    virtual HRESULT Reserved8() = 0;
    virtual HRESULT Reserved9() = 0;
    virtual HRESULT Reserved10() = 0;
    virtual HRESULT Reserved11() = 0;
    virtual HRESULT Reserved12() = 0;
    virtual HRESULT Reserved13() = 0;
    virtual HRESULT Reserved14() = 0;
    virtual HRESULT Reserved15() = 0;
    virtual HRESULT Reserved16() = 0;
    virtual HRESULT Reserved17() = 0;
    // 0 (store) to 9 (smallest).
    virtual HRESULT SetCompressionLevel(DWORD level) = 0;
    // Bytes per volume; 0 is one volume, the only form this archiver writes.
    virtual HRESULT SetVolumeSize(DWORD bytes) = 0;
};
