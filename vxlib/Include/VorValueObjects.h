// Value objects: a block of bytes, a text, and digests of 16, 20, 32 and 64 bytes.
#pragma once

#include "vxlib/Include/VorPersist.h"

// Creation ids, one for each concrete class; the interface ids further down are what a caller asks
// for on the created object.
inline constexpr CLSID CLSID_VorMemory = MakeGuid("{31324564-3B13-4533-8999-33990688F5A9}");
inline constexpr CLSID CLSID_VorString = MakeGuid("{3F05A321-43B7-4578-93C8-CDC5F64A149A}");
// The four digest ids differ only in the last digit of the first group, C1 to C4, in the same
// order as the kinds 1 to 4.
inline constexpr CLSID CLSID_VorDigest16 = MakeGuid("{4FDA34C1-9899-494C-A33D-72BA6BB0F4FD}");
inline constexpr CLSID CLSID_VorDigest20 = MakeGuid("{4FDA34C2-9899-494C-A33D-72BA6BB0F4FD}");
inline constexpr CLSID CLSID_VorDigest32 = MakeGuid("{4FDA34C3-9899-494C-A33D-72BA6BB0F4FD}");
inline constexpr CLSID CLSID_VorDigest64 = MakeGuid("{4FDA34C4-9899-494C-A33D-72BA6BB0F4FD}");

// Memory and string reuse their class id as interface id, so one GUID serves for both; the digests
// have separate ones.
inline constexpr IID IID_IVorMemory = CLSID_VorMemory;
inline constexpr IID IID_IVorString = CLSID_VorString;
// The sized digest interfaces are aliases of one C++ type, so only these ids tell them apart; the
// compiler accepts a 16-byte digest where a 64-byte one is meant.
inline constexpr IID IID_IVorDigest = MakeGuid("{ED2A74D7-92B5-46B2-A409-AAD3F9B369C7}");
inline constexpr IID IID_IVorDigest16 = MakeGuid("{ED2A74D8-92B5-46B2-A409-AAD3F9B369C7}");
inline constexpr IID IID_IVorDigest20 = MakeGuid("{ED2A74D9-92B5-46B2-A409-AAD3F9B369C7}");
inline constexpr IID IID_IVorDigest32 = MakeGuid("{ED2A74DA-92B5-46B2-A409-AAD3F9B369C7}");
inline constexpr IID IID_IVorDigest64 = MakeGuid("{ED2A74DB-92B5-46B2-A409-AAD3F9B369C7}");

// One table for the digest and its four sized forms.
struct IVorDigest : IVorBase {
    // 1, 2, 3 or 4 for 16, 20, 32 or 64 bytes.
    virtual LONG GetKind() = 0;
    // No length is passed, so the caller must match the buffer to GetKind: kind 2 means 20 bytes.
    virtual bool SetValue(const BYTE* bytes) = 0;
    virtual const BYTE* GetValue() = 0;
};
using IVorDigest16 = IVorDigest;
using IVorDigest20 = IVorDigest;
using IVorDigest32 = IVorDigest;
using IVorDigest64 = IVorDigest;

// Declaration order is the order of the virtual table; inserting or moving a method breaks callers
// compiled against the old order.
struct IVorMemory : IVorBase {
    virtual void* Allocate(DWORD size) = 0;
    virtual void* Reallocate(DWORD size) = 0;
    virtual void Free() = 0;
    virtual DWORD GetSize() = 0;
    virtual void* GetData() = 0;
    virtual void* SetData(const void* source, DWORD size) = 0;
};

// m_eStringType values.
enum VorStringType : LONG { VorStringNone = 0, VorStringAnsi = 1, VorStringWide = 2 };

struct IVorString : IVorBase {
    virtual void Clear() = 0;
    virtual LONG GetType() = 0;
    virtual DWORD GetLength() = 0;
    virtual const char* GetAnsi() = 0;
    virtual bool SetAnsi(const char* text) = 0;
    virtual bool Assign(const WCHAR* text) = 0;
    virtual bool AssignAnsi(const char* text) = 0;
    virtual const WCHAR* GetWide() = 0;
    virtual bool SetWide(const WCHAR* text) = 0;
};
