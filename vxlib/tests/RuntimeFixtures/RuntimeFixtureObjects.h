// What the runtime fixture module serves, as the tests see it.
#pragma once

#include "vxlib/Include/VorBase.h"
#include "vxlib/Include/VorObjectManager.h"

inline constexpr CLSID CLSID_RuntimeFixture = MakeGuid("{2E7F4B10-9C3D-4A61-8B25-6D0E1F7A3C01}");
inline constexpr IID IID_IRuntimeFixture = MakeGuid("{2E7F4B10-9C3D-4A61-8B25-6D0E1F7A3C10}");

struct IRuntimeFixture : IVorBase {
    // The owner the object was attached to, without a reference.
    virtual IVorObjectOwner* GetAttachedOwner() = 0;
};

// Exported by the module: the object manager its preamble finds.
using PFN_FixtureObjectManager = IVorObjectManager* (*)();
