// Minimal automation values: VARIANT, BSTR and SAFEARRAY, with only the
// operations the archive records of VARIANT values use. A COM object inside a
// VARIANT is any object with the three base operations (IUnknown below).
#pragma once

#include "platform/types/Export.h"
#include "platform/types/Guid.h"
#include "platform/types/HResult.h"
#include "platform/types/WinTypes.h"

using VARTYPE = uint16_t;
using VARIANT_BOOL = int16_t;
using BSTR = WCHAR*;
using DATE = double;
using FLOAT = float;
using DOUBLE = double;

inline constexpr VARIANT_BOOL VARIANT_TRUE = -1;
inline constexpr VARIANT_BOOL VARIANT_FALSE = 0;

enum : VARTYPE {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_R4 = 4,
    VT_R8 = 5,
    VT_CY = 6,
    VT_DATE = 7,
    VT_BSTR = 8,
    VT_DISPATCH = 9,
    VT_ERROR = 10,
    VT_BOOL = 11,
    VT_VARIANT = 12,
    VT_UNKNOWN = 13,
    VT_DECIMAL = 14,
    VT_I1 = 16,
    VT_UI1 = 17,
    VT_UI2 = 18,
    VT_UI4 = 19,
    VT_I8 = 20,
    VT_UI8 = 21,
    VT_INT = 22,
    VT_UINT = 23,
    VT_VECTOR = 0x1000,
    VT_ARRAY = 0x2000,
    VT_BYREF = 0x4000,
    VT_TYPEMASK = 0x0FFF,
};

inline constexpr HRESULT DISP_E_TYPEMISMATCH = HRESULT(0x80020005u);
inline constexpr HRESULT DISP_E_BADVARTYPE = HRESULT(0x80020008u);
inline constexpr HRESULT DISP_E_BADINDEX = HRESULT(0x8002000Bu);
inline constexpr HRESULT DISP_E_ARRAYISLOCKED = HRESULT(0x8002000Du);

// The three base operations every object of the object scheme starts with.
struct IUnknown {
    virtual HRESULT QueryInterface(REFIID iid, void** out) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;
};

struct DECIMAL {
    WORD wReserved;  // shares its place with the VARIANT's vt
    BYTE scale;
    BYTE sign;
    ULONG Hi32;
    ULONGLONG Lo64;
};
static_assert(sizeof(DECIMAL) == 16);

struct SAFEARRAYBOUND {
    ULONG cElements;
    LONG lLbound;
};

struct SAFEARRAY {
    USHORT cDims;
    USHORT fFeatures;
    ULONG cbElements;
    ULONG cLocks;
    void* pvData;
    SAFEARRAYBOUND rgsabound[1];
};

struct VARIANT {
    union {
        struct {
            VARTYPE vt;
            WORD wReserved1;
            WORD wReserved2;
            WORD wReserved3;
            union {
                LONGLONG llVal;
                ULONGLONG ullVal;
                LONG lVal;
                ULONG ulVal;
                INT intVal;
                UINT uintVal;
                SHORT iVal;
                USHORT uiVal;
                CHAR cVal;
                BYTE bVal;
                FLOAT fltVal;
                DOUBLE dblVal;
                DATE date;
                VARIANT_BOOL boolVal;
                BSTR bstrVal;
                IUnknown* punkVal;
                IUnknown* pdispVal;
                SAFEARRAY* parray;
                SAFEARRAY** pparray;
                VARIANT* pvarVal;
                BSTR* pbstrVal;
                IUnknown** ppunkVal;
                void* byref;
            };
        };
        DECIMAL decVal;
    };
};
static_assert(sizeof(VARIANT) == 16);

// BSTR: a length-prefixed UTF-16 text with a terminating zero character.
VX_PLATFORM_API BSTR SysAllocString(const WCHAR* text);
VX_PLATFORM_API BSTR SysAllocStringLen(const WCHAR* text, UINT characters);
// A BSTR of `bytes` bytes, copied from `source` when it is not null.
VX_PLATFORM_API BSTR SysAllocStringByteLen(const char* source, UINT bytes);
VX_PLATFORM_API void SysFreeString(BSTR text);
VX_PLATFORM_API UINT SysStringLen(BSTR text);
VX_PLATFORM_API UINT SysStringByteLen(BSTR text);

VX_PLATFORM_API void VariantInit(VARIANT* value);
VX_PLATFORM_API HRESULT VariantClear(VARIANT* value);
VX_PLATFORM_API HRESULT VariantCopy(VARIANT* target, const VARIANT* source);
// As VariantCopy, following a VT_BYREF source to the value it refers to.
VX_PLATFORM_API HRESULT VariantCopyInd(VARIANT* target, const VARIANT* source);

// SAFEARRAY of VT_UI1, VT_I2, VT_I4, VT_UI4, VT_I8, VT_R8 or VT_VARIANT elements.
VX_PLATFORM_API SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT dims, const SAFEARRAYBOUND* bounds);
VX_PLATFORM_API SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lowerBound, ULONG elements);
VX_PLATFORM_API HRESULT SafeArrayDestroy(SAFEARRAY* array);
VX_PLATFORM_API HRESULT SafeArrayCopy(SAFEARRAY* array, SAFEARRAY** out);
VX_PLATFORM_API HRESULT SafeArrayLock(SAFEARRAY* array);
VX_PLATFORM_API HRESULT SafeArrayUnlock(SAFEARRAY* array);
VX_PLATFORM_API HRESULT SafeArrayAccessData(SAFEARRAY* array, void** data);
VX_PLATFORM_API HRESULT SafeArrayUnaccessData(SAFEARRAY* array);
VX_PLATFORM_API UINT SafeArrayGetDim(SAFEARRAY* array);
VX_PLATFORM_API HRESULT SafeArrayGetVartype(SAFEARRAY* array, VARTYPE* vt);
// `dim` counts from 1.
VX_PLATFORM_API HRESULT SafeArrayGetLBound(SAFEARRAY* array, UINT dim, LONG* bound);
VX_PLATFORM_API HRESULT SafeArrayGetUBound(SAFEARRAY* array, UINT dim, LONG* bound);
// Changes the element count of the last dimension; refused while locked.
VX_PLATFORM_API HRESULT SafeArrayRedim(SAFEARRAY* array, const SAFEARRAYBOUND* bound);
VX_PLATFORM_API HRESULT SafeArrayPtrOfIndex(SAFEARRAY* array, const LONG* indices, void** element);
// Copies out (VARIANT elements with VariantCopy) and in.
VX_PLATFORM_API HRESULT SafeArrayGetElement(SAFEARRAY* array, const LONG* indices, void* value);
VX_PLATFORM_API HRESULT SafeArrayPutElement(SAFEARRAY* array, const LONG* indices,
                                            const void* value);
