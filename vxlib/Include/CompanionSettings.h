// The settings object of the companion module installed beside the client.
// The client reads and writes one on/off option: key 0 of the object's data,
// a byte.
#pragma once

#include "vxlib/Include/VorBase.h"
#include "vxlib/Include/VorValueCollection.h"

// Object id and interface id are the same.
inline constexpr CLSID CLSID_CompanionSettings = MakeGuid("{1B196BA0-2DF7-4534-9C73-962E987D9A01}");
inline constexpr IID IID_ICompanionSettings = CLSID_CompanionSettings;

// The companion module's file in the install folder.
inline constexpr char16_t kCompanionModuleFile[] = u"KXCompanion.dll";

struct ICompanionSettings : IVorBase {
    // A new data object with the settings as they are.
    virtual HRESULT GetData(IVorDataObject** data) = 0;
    // Takes the keys the data object holds.
    virtual HRESULT SetData(IVorDataObject* data) = 0;
};
