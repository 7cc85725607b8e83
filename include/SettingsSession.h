// The settings session: one settings manager, at most one open key, typed
// values with a result chosen by the caller for absent ones.
//
// Results are 0 for success or an HRESULT; the manager's failure codes pass
// through unchanged except where a code below replaces them.
#pragma once

#include <memory>

#include "include/ModuleLoader.h"
#include "include/TextHelpers.h"
#include "vxlib/Include/SettingsManager.h"
#include "vxlib/Source/vxVorPtr.h"

#pragma GCC visibility push(hidden)

inline constexpr HRESULT VXSESSION_E_NOMANAGER = HRESULT(0x80047780u);
inline constexpr HRESULT VXSESSION_E_CREATEKEY = HRESULT(0x8004778Cu);
inline constexpr HRESULT VXSESSION_E_GETKEY = HRESULT(0x8004778Du);
inline constexpr HRESULT VXSESSION_E_ABSENT = HRESULT(0x800479C0u);
inline constexpr HRESULT VXSESSION_E_BADVALUE = HRESULT(0x800479C2u);
inline constexpr HRESULT VXSESSION_E_TOOLONG = HRESULT(0x800479C3u);
inline constexpr HRESULT VXSESSION_E_BINARYSIZE = HRESULT(0x80047791u);
inline constexpr HRESULT VXSESSION_E_STRINGLENGTH = HRESULT(0x80047792u);

class CSettingsSession {
public:
    CSettingsSession() = default;
    CSettingsSession(const CSettingsSession&) = delete;
    CSettingsSession& operator=(const CSettingsSession&) = delete;
    virtual ~CSettingsSession();

    HRESULT Connect();
    HRESULT OpenKey(const WCHAR* path, bool create);
    HRESULT Commit();

    HRESULT SetBool(const WCHAR* name, bool value);
    HRESULT SetDword(const WCHAR* name, DWORD value);
    // 8 bytes, low half first.
    HRESULT SetQword(const WCHAR* name, ULONGLONG value);
    HRESULT SetString(const WCHAR* name, const WCHAR* text);

    // Absence gives whenAbsent; out is written only on success.
    HRESULT GetDword(const WCHAR* name, DWORD& out, HRESULT whenAbsent);
    HRESULT GetBoolOrDefault(const WCHAR* name, bool& out, HRESULT whenAbsent);
    HRESULT GetQword(const WCHAR* name, ULONGLONG& out, HRESULT whenAbsent);
    HRESULT GetString(const WCHAR* name, CWideText& out, HRESULT whenAbsent);
    HRESULT GetBinary(const WCHAR* name, CByteBuffer& out, DWORD& sizeBytes, HRESULT whenAbsent);
    // With whenAbsent 0 the manager's own result for an absent value comes back.
    HRESULT DeleteValue(const WCHAR* name, HRESULT whenAbsent);

private:
    ISettingsManager* m_manager = nullptr;  // m_heldManager's object
    vxLib::CVorPtr<ISettingsKey> m_key;
    CSettingsManagerRef m_loader;
    vxLib::CVorPtr<ISettingsManager> m_heldManager;
};

#pragma GCC visibility pop
