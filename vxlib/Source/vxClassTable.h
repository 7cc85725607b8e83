// Creation of the library's own classes by class id. The process-wide
// instance factory registers the same creators; until then the collections
// and the VARIANT records create the objects they load through this table.
#pragma once

#include "vxlib/Include/VorBase.h"

namespace vxLib {

using LibraryCreator = IVorBase* (*)();

// The library's creator for a class id, or null when the class is not one of its own.
LibraryCreator FindLibraryCreator(const CLSID& classId);

// A new object of the class holding one reference, as its base interface.
bool CreateLibraryObject(const CLSID& classId, IVorBase** out);

}  // namespace vxLib
