// The settings manager of the runtime's settings module vxSet.dll: keys by
// path, typed values, key and value lists, and the file-backed settings object
// that offers the same interfaces over a settings file of the caller's own.
//
// Result codes: success is VOR_S_OK (also VOR_S_OK2); an absent key or value
// is VXSET_E_NOTFOUND; a missing or short text buffer is
// VXSET_E_BUFFERTOOSMALL with the length needed reported back; a value of
// another type is VXSET_E_WRONGTYPE or VXSET_E_WRONGTYPE2.
//
// Text lengths count UTF-16 units (bytes for the narrow forms). In GetString
// the in/out length is the buffer's capacity going in, terminator included,
// and the text's length without terminator coming back; an empty value
// answers success with length 0 even without a buffer. GetBinary's in/out size
// works the same way in bytes, without a terminator.
#pragma once

#include "vxlib/Include/VorBase.h"
#include "vxlib/Include/VorValueObjects.h"

inline constexpr CLSID CLSID_VxSettingsManager = MakeGuid("{4F3E0BE1-5FE1-4C22-859B-A6FB7586B828}");
inline constexpr CLSID CLSID_VxSettingsFile = MakeGuid("{A91C8C44-02B9-4B02-97B6-6196893C6F2B}");

inline constexpr IID IID_ISettingsManager = MakeGuid("{B0A55002-DA4A-473B-AEBB-09795F618EDF}");
inline constexpr IID IID_ISettingsManagerPutEx = MakeGuid("{3782F48C-AEC1-4ED5-A860-0B0FC7CCDA12}");
inline constexpr IID IID_ISettingsManagerDeleteEx =
    MakeGuid("{F97958D5-14D2-4ED0-8B64-9F259FDE7ECC}");
inline constexpr IID IID_ISettingsKeyValues = MakeGuid("{AAD2C5FE-1678-4A71-93B1-4A924411D76A}");
inline constexpr IID IID_ISettingsKeyQword = MakeGuid("{98563D74-9E49-4F7E-9E07-FA0E41F6CC38}");
inline constexpr IID IID_ISettingsKeyNameList = MakeGuid("{1009D874-87D9-4621-BB2D-E2BE1D7E0504}");
inline constexpr IID IID_ISettingsValueNameList =
    MakeGuid("{C1889E85-A8AD-43C0-B5BD-F1B9170695E1}");
inline constexpr IID IID_ISettingsEvents = MakeGuid("{AAB487C2-7199-4D92-B6DC-C57A4454FADB}");
inline constexpr IID IID_ISettingsExport = MakeGuid("{A4325827-5A1F-45D5-8A8C-CB8C1494F3D8}");
inline constexpr IID IID_ISettingsChangeCallback =
    MakeGuid("{C4A5C315-F4DD-44AD-9574-4D79E8AC0F6D}");

inline constexpr HRESULT VXSET_E_WRONGTYPE = HRESULT(0x80000201u);
inline constexpr HRESULT VXSET_E_WRONGTYPE2 = HRESULT(0x80000208u);

// Open modes of the file-backed object's OpenFile.
inline constexpr DWORD VXSET_FILE_OPEN = 1;
inline constexpr DWORD VXSET_FILE_CREATE = 8;

// Value types that EnumValues reports: the registry's type codes.
inline constexpr DWORD VXSET_TYPE_STRING = 1;
inline constexpr DWORD VXSET_TYPE_BINARY = 3;
inline constexpr DWORD VXSET_TYPE_DWORD = 4;
inline constexpr DWORD VXSET_TYPE_QWORD = 11;

// A list of key names or value names.
struct ISettingsList : IVorBase {
    virtual HRESULT GetCount(DWORD* count) = 0;
    // The item's name into buffer; lengthChars as in GetString.
    virtual HRESULT GetItemName(DWORD index, WCHAR* buffer, DWORD* lengthChars) = 0;
};

struct ISettingsKeyNameList : IVorBase {
    virtual HRESULT GetItem(DWORD index, IVorString** name) = 0;
};

struct ISettingsValueNameList : IVorBase {
    virtual HRESULT GetItem(DWORD index, IVorString** name, DWORD* valueType) = 0;
};

struct ISettingsKey : IVorBase {
    virtual HRESULT GetDword(const WCHAR* name, DWORD* value) = 0;
    virtual HRESULT PutDword(const WCHAR* name, DWORD value) = 0;
    virtual HRESULT GetString(const WCHAR* name, WCHAR* buffer, DWORD* lengthChars) = 0;
    virtual HRESULT PutString(const WCHAR* name, const WCHAR* text) = 0;
    virtual HRESULT GetBinary(const WCHAR* name, BYTE* buffer, DWORD* sizeBytes) = 0;
    virtual HRESULT PutBinary(const WCHAR* name, const BYTE* data, DWORD sizeBytes) = 0;
    virtual HRESULT DeleteValue(const WCHAR* name) = 0;
    virtual HRESULT EnumValues(ISettingsList** list) = 0;
    // Narrow forms (ANSI code page) of the string operations.
    virtual HRESULT GetStringA(const char* name, char* buffer, DWORD* lengthChars) = 0;
    virtual HRESULT PutStringA(const char* name, const char* text) = 0;
};

struct ISettingsKeyValues : IVorBase {
    virtual HRESULT GetValue(const WCHAR* name, IVorBase** value) = 0;
    virtual HRESULT PutValue(const WCHAR* name, IVorBase* value) = 0;
    virtual HRESULT GetBlob(const WCHAR* name, IVorMemory** blob) = 0;
    virtual HRESULT PutBlob(const WCHAR* name, IVorMemory* blob) = 0;
};

struct ISettingsKeyQword : IVorBase {
    virtual HRESULT GetQword(const WCHAR* name, ULONGLONG* value) = 0;
    virtual HRESULT PutQword(const WCHAR* name, DWORD low, DWORD high) = 0;
};

struct ISettingsManager : IVorBase {
    virtual HRESULT CreateKey(const WCHAR* path, ISettingsKey** key) = 0;
    // VXSET_E_NOTFOUND when the key does not exist.
    virtual HRESULT GetKey(const WCHAR* path, ISettingsKey** key) = 0;
    // Stores the key's values, telling other processes of the change.
    virtual HRESULT PutKey(ISettingsKey* key) = 0;
    virtual HRESULT EnumSubKeys(const WCHAR* path, ISettingsList** list) = 0;
    virtual HRESULT DeleteKey(const WCHAR* path) = 0;
    // The file-backed object only.
    virtual HRESULT OpenFile(const WCHAR* path, DWORD mode, DWORD reserved) = 0;
    virtual HRESULT SaveFile() = 0;
};

struct ISettingsManagerPutEx : IVorBase {
    virtual HRESULT PutKeyEx(ISettingsKey* key, bool silent) = 0;
};

struct ISettingsManagerDeleteEx : IVorBase {
    virtual HRESULT DeleteKeyEx(const WCHAR* path, bool silent) = 0;
};

// The settings manager's export: the key at path (the empty path is the root)
// with everything below it, written to filePath as a settings file of its own,
// which the file-backed object opens. The file is made in full and then put in
// place of any file of that name. Secret values are never written, whoever
// asks; keys and values the caller may not read are left out.
struct ISettingsExport : IVorBase {
    virtual HRESULT ExportTree(const WCHAR* path, const WCHAR* filePath) = 0;
};

// Implemented by a subscriber: called on a thread of the settings manager
// after a notifying put or delete of the key (or, for a path ending in "\*",
// of a key below it), also when the change came from another process. It may
// call the settings manager again, writes included.
struct ISettingsChangeCallback : IVorBase {
    virtual HRESULT OnSettingsChanged(const WCHAR* keyPath) = 0;
};

// Change subscriptions, asked of the settings manager object. The key need not
// exist yet; flags are accepted as given and not interpreted. A subscription
// holds its callback until Unsubscribe, from whichever manager object of the
// process, however long the subscribing object lives.
struct ISettingsEvents : IVorBase {
    virtual HRESULT Subscribe(const WCHAR* path, DWORD reserved, DWORD flags,
                              ISettingsChangeCallback* callback, DWORD reserved2,
                              DWORD* cookie) = 0;
    // A cookie of 0 is accepted and does nothing.
    virtual HRESULT Unsubscribe(DWORD cookie) = 0;
};
