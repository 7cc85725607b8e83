// What the shared client utilities use of the session plug-in's own code: the
// runtime's module object, through which they create objects from module files.
#pragma once

#include "include/ObjectManager.h"

#pragma GCC visibility push(hidden)

// The runtime's process-wide module object, fetched once under a lock and kept
// for the life of the module; null when the runtime gives none. No reference
// is added for the caller.
inline IVorObjectManager* GetVxModuleObject() {
    return GetObjectManager();
}

#pragma GCC visibility pop
