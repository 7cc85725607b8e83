/*
 * Turns a class id into a new object by way of a constant table of creator functions.
 * CreateLibraryObject gets the creator from FindLibraryCreator, calls it and passes the object
 * out; neither changes any shared state.
 */
#include "vxlib/Source/vxClassTable.h"

#include "vxlib/Include/VorValueCollection.h"
#include "vxlib/Include/VorValueObjects.h"
#include "vxlib/Source/vxValueObjects.h"
#include "vxlib/Source/vxVorIndexValueCollection.h"
#include "vxlib/Source/vxVorKeyValueCollection.h"

namespace vxLib {

namespace {
struct ClassRow {
    const CLSID* classId;
    LibraryCreator creator;
};

// The classes the process-wide factory registers at its creation, in its order.
const ClassRow kClasses[] = {
    {&CLSID_VorIndexValueCollection, &CreateIndexValueCollectionObject},
    {&CLSID_VorDataObject, &CreateKeyValueCollectionObject},
    {&CLSID_VorString, &CreateStringObject},
    {&CLSID_VorMemory, &CreateMemoryObject},
    {&CLSID_VorDigest16, &CreateDigest16Object},
    {&CLSID_VorDigest20, &CreateDigest20Object},
    {&CLSID_VorDigest32, &CreateDigest32Object},
    {&CLSID_VorDigest64, &CreateDigest64Object},
};
}  // namespace

LibraryCreator FindLibraryCreator(const CLSID& classId) {
    // Ids are compared by value, not by address, and the first equal row wins.
    for (const ClassRow& row : kClasses) {
        if (*row.classId == classId) {
            return row.creator;
        }
    }
    return nullptr;
}

// Gives false for a null out, an unknown class or a creator that returned null. In the last two
// cases *out is null, so an old pointer there never survives a failure.
bool CreateLibraryObject(const CLSID& classId, IVorBase** out) {
    if (!out) {
        return false;
    }
    *out = nullptr;
    LibraryCreator creator = FindLibraryCreator(classId);
    if (!creator) {
        return false;
    }
    *out = creator();
    return *out != nullptr;
}

}  // namespace vxLib
