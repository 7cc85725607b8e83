// Helpers over the runtime's data object (the key/value collection of every
// command request and reply): typed getters that return the caller's result
// for an absent key and leave out untouched then, string getters of any
// width, child objects, key range lists, and new persistable collections.
// Results are 0 for success or an HRESULT.
#pragma once

#include "include/TextHelpers.h"
#include "vxlib/Include/VorValueCollection.h"
#include "vxlib/Include/VorValueObjects.h"
#include "vxlib/Source/vxVorPtr.h"

#pragma GCC visibility push(hidden)

inline constexpr HRESULT VXDATA_E_WRITE = HRESULT(0x800479A1u);
inline constexpr HRESULT VXDATA_E_READ = HRESULT(0x800479A2u);
inline constexpr HRESULT VXDATA_E_NARROWSIZE = HRESULT(0x800479A3u);
inline constexpr HRESULT VXDATA_E_WIDESIZE = HRESULT(0x800479A4u);
inline constexpr HRESULT VXDATA_E_REMOVE = HRESULT(0x800479A8u);
inline constexpr HRESULT VXDATA_E_CONVERTONGET = HRESULT(0x800479BAu);
inline constexpr HRESULT VXDATA_E_CLONEOBJECTS = HRESULT(0x800479BBu);
inline constexpr HRESULT VXDATA_E_NOCOLLECTION = HRESULT(0x800479BCu);
inline constexpr HRESULT VXDATA_E_NOPERSIST = HRESULT(0x800479BDu);

// The end of a key range list; 0xFFFFFFFF, low, high is a range.
inline constexpr DWORD VXDATA_KEY_RANGE = 0xFFFFFFFFu;

HRESULT DataObjectSetValue(IVorDataObject* object, DWORD key, int32_t value);
HRESULT DataObjectSetString(IVorDataObject* object, DWORD key, const WCHAR* text);

HRESULT DataObjectGetByte(IVorDataObject* object, DWORD key, bool& out, HRESULT whenAbsent);
HRESULT DataObjectGetInt(IVorDataObject* object, DWORD key, int32_t& out, HRESULT whenAbsent);
HRESULT DataObjectGetDword(IVorDataObject* object, DWORD key, uint32_t& out, HRESULT whenAbsent);
HRESULT DataObjectGetQword(IVorDataObject* object, DWORD key, uint64_t& out, HRESULT whenAbsent);

// out is a new text or null; never a partly filled one.
HRESULT DataObjectGetString(IVorDataObject* object, DWORD key, CWideText& out, HRESULT whenAbsent);
HRESULT DataObjectGetStringA(IVorDataObject* object, DWORD key, CNarrowText& out,
                             HRESULT whenAbsent);
// The wide entry as it is, else the narrow entry converted from codePage.
HRESULT DataObjectGetStringAnyWidth(IVorDataObject* object, DWORD key, CWideText& out,
                                    UINT codePage, DWORD flags, HRESULT whenAbsent);

HRESULT DataObjectRemove(IVorDataObject* object, DWORD key, HRESULT whenAbsent);

// Whether key is in the list (every key passes a null list).
bool IsKeyInRangeList(DWORD key, const DWORD* list);

// The entry under key as a string object in holder; false, holder empty, when
// it is none.
bool DataObjectGetChild(IVorDataObject* object, DWORD key, vxLib::CVorPtr<IVorString>& holder);
bool DataObjectGetChildRaw(IVorDataObject* object, DWORD key, vxLib::CVorPtr<IVorDataObject>& out);
bool DataObjectGetChildStringRaw(IVorDataObject* object, DWORD key,
                                 vxLib::CVorPtr<IVorString>& out);

// Entries come back with the type they were stored with; objects are stored
// as copies.
HRESULT ConfigureNewCollection(IVorDataObject* collection);
HRESULT CreatePersistableCollection(vxLib::CVorPtr<IVorDataObject>& collection,
                                    vxLib::CVorPtr<IVorPersist>& persist);

// The lifecycle reporter's collection holder.
struct CCollectionHolder {
    vxLib::CVorPtr<IVorDataObject> collection;
    vxLib::CVorPtr<IVorPersist> persist;
    vxLib::CVorPtr<IVorBase> other;
};
HRESULT ResetCollectionHolder(CCollectionHolder& holder);
void ReleaseCollectionHolder(CCollectionHolder& holder);

#pragma GCC visibility pop
