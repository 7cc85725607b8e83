// Collections of typed values under unsigned 32-bit keys: the common
// interface, the index collection (keys are positions) and the data object
// (keys are any numbers; it carries every command-channel request and reply).
#pragma once

#include "vxlib/Include/VorPersist.h"

inline constexpr IID IID_IVorValueCollection = MakeGuid("{D952F923-847F-48DB-B32A-DDAB0C92132E}");
inline constexpr CLSID CLSID_VorIndexValueCollection =
    MakeGuid("{740AB61D-8B4A-46CC-9D82-86F72E055477}");
inline constexpr IID IID_IVorIndexValueCollection = CLSID_VorIndexValueCollection;
inline constexpr CLSID CLSID_VorDataObject = MakeGuid("{9958D891-C319-4C6C-BEB9-F9BFB37EA493}");
inline constexpr IID IID_IVorDataObject = CLSID_VorDataObject;

// Value type ids, as held in memory and in archives.
enum VorValueType : BYTE {
    VorTypeEmpty = 0,
    VorTypeBool = 1,
    VorTypeInt8 = 2,
    VorTypeUInt8 = 3,
    VorTypeInt16 = 4,
    VorTypeUInt16 = 5,
    VorTypeInt32 = 6,
    VorTypeUInt32 = 7,
    VorTypeInt64 = 8,
    VorTypeUInt64 = 9,
    VorTypeDouble = 10,
    VorTypeGuid = 11,
    VorTypeBlock16 = 12,
    VorTypeStringA = 13,
    VorTypeStringW = 14,
    VorTypeBinary = 15,
    VorTypeVariant = 16,
    VorTypeObject = 17,
    VorTypeLast = 17,
};

struct IVorValueCollection : IVorBase {
    virtual DWORD GetCount() = 0;
    virtual bool Exists(DWORD key) = 0;
    virtual DWORD GetSize(DWORD key) = 0;
    virtual BYTE GetType(DWORD key) = 0;
    virtual bool Remove(DWORD key) = 0;
    virtual bool Clear() = 0;
    virtual bool GetConvertOnGet() = 0;
    virtual bool SetConvertOnGet(bool convert) = 0;
    virtual bool GetCloneObjects() = 0;
    virtual bool SetCloneObjects(bool clone) = 0;

    // Typed reads, type 17 down to type 1; out receives the value only on success.
    virtual bool GetObject(DWORD key, IVorBase** out) = 0;
    virtual bool GetVariant(DWORD key, VARIANT* out) = 0;
    virtual bool GetBinary(DWORD key, void* buffer, DWORD capacityBytes, DWORD* sizeBytes) = 0;
    virtual bool GetBinary(DWORD key, void* buffer, DWORD capacityBytes) = 0;
    virtual bool GetStringW(DWORD key, WCHAR* buffer, DWORD capacityBytes, DWORD* sizeBytes) = 0;
    virtual bool GetStringW(DWORD key, WCHAR* buffer, DWORD capacityBytes) = 0;
    virtual bool GetStringA(DWORD key, char* buffer, DWORD capacityBytes, DWORD* sizeBytes) = 0;
    virtual bool GetStringA(DWORD key, char* buffer, DWORD capacityBytes) = 0;
    virtual bool GetBlock16(DWORD key, VorBlock16* out) = 0;
    virtual bool GetGuid(DWORD key, GUID* out) = 0;
    virtual bool GetDouble(DWORD key, double* out) = 0;
    virtual bool GetUInt64(DWORD key, uint64_t* out) = 0;
    virtual bool GetInt64(DWORD key, int64_t* out) = 0;
    virtual bool GetUInt32(DWORD key, uint32_t* out) = 0;
    virtual bool GetInt32(DWORD key, int32_t* out) = 0;
    virtual bool GetUInt16(DWORD key, uint16_t* out) = 0;
    virtual bool GetInt16(DWORD key, int16_t* out) = 0;
    virtual bool GetUInt8(DWORD key, uint8_t* out) = 0;
    virtual bool GetInt8(DWORD key, int8_t* out) = 0;
    virtual bool GetBool(DWORD key, bool* out) = 0;

    // Typed writes, type 17 down to type 1.
    virtual bool SetObject(DWORD key, IVorBase* object) = 0;
    virtual bool SetVariant(DWORD key, const VARIANT* value) = 0;
    // Data and size are both given, or both absent (null and 0).
    virtual bool SetBinary(DWORD key, const void* data, DWORD sizeBytes) = 0;
    virtual bool SetStringW(DWORD key, const WCHAR* text) = 0;
    virtual bool SetStringA(DWORD key, const char* text) = 0;
    virtual bool SetBlock16(DWORD key, const VorBlock16* value) = 0;
    virtual bool SetGuid(DWORD key, const GUID* value) = 0;
    virtual bool SetDouble(DWORD key, double value) = 0;
    virtual bool SetUInt64(DWORD key, uint64_t value) = 0;
    virtual bool SetInt64(DWORD key, int64_t value) = 0;
    virtual bool SetUInt32(DWORD key, uint32_t value) = 0;
    virtual bool SetInt32(DWORD key, int32_t value) = 0;
    virtual bool SetUInt16(DWORD key, uint16_t value) = 0;
    virtual bool SetInt16(DWORD key, int16_t value) = 0;
    virtual bool SetUInt8(DWORD key, uint8_t value) = 0;
    virtual bool SetInt8(DWORD key, int8_t value) = 0;
    virtual bool SetBool(DWORD key, bool value) = 0;
};

// A sequence of values numbered 0 to count - 1 that grows at its end.
struct IVorIndexValueCollection : IVorValueCollection {
    virtual bool AppendObject(IVorBase* object) = 0;
    virtual bool AppendVariant(const VARIANT* value) = 0;
    virtual bool AppendBinary(const void* data, DWORD sizeBytes) = 0;
    virtual bool AppendStringW(const WCHAR* text) = 0;
    virtual bool AppendStringA(const char* text) = 0;
    virtual bool AppendBlock16(const VorBlock16* value) = 0;
    virtual bool AppendGuid(const GUID* value) = 0;
    virtual bool AppendDouble(double value) = 0;
    virtual bool AppendUInt64(uint64_t value) = 0;
    virtual bool AppendInt64(int64_t value) = 0;
    virtual bool AppendUInt32(uint32_t value) = 0;
    virtual bool AppendInt32(int32_t value) = 0;
    virtual bool AppendUInt16(uint16_t value) = 0;
    virtual bool AppendInt16(int16_t value) = 0;
    virtual bool AppendUInt8(uint8_t value) = 0;
    virtual bool AppendInt8(int8_t value) = 0;
    virtual bool AppendBool(bool value) = 0;
};

// The data object: the key/value collection of the command channels.
struct IVorDataObject : IVorValueCollection {
    // The key at that position in ascending key order.
    virtual bool GetKeyAt(DWORD position, DWORD* key) = 0;
};
