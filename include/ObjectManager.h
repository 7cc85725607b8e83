// The process-wide object manager as this module sees it, and object creation
// from a module file through it.
#pragma once

#include "vxlib/Include/VorObjectManager.h"

#pragma GCC visibility push(hidden)

// The runtime's object manager, fetched once under a lock and held (one
// reference of the module's) for the life of the module; null while the
// runtime offers none. No reference is added for the caller.
IVorObjectManager* GetObjectManager();

namespace objectmanager::testing {
// Drops the manager this module holds, so that the next GetObjectManager asks
// the runtime again: for tests that install managers of their own in turn.
void ForgetObjectManager();
}  // namespace objectmanager::testing

// Releases what out holds, then asks the manager to load the module at path and
// create the object (flags with the two low bits set). VOR_E_INVALIDARG for a
// null manager, path or out.
HRESULT CreateFactoryObject(const WCHAR* modulePath, REFCLSID objectId, REFIID iid, DWORD flags,
                            IVorObjectManager* manager, void** out);

// The same for a module of the runtime folder: VOR_E_NOTFOUND when the folder
// is unknown, VOR_E_PATHTOOLONG when folder, backslash and name pass 260
// characters.
HRESULT CreateRuntimeModuleObject(const WCHAR* moduleName, REFCLSID objectId, REFIID iid,
                                  DWORD flags, IVorObjectManager* manager, void** out);

#pragma GCC visibility pop
