// The process-wide objects of the service that the command threads use: the
// one cache and the one operations manager. Both are made on first use; the
// service (or a test) may hand in its own.
#pragma once

#include "vxlib/Include/FileFolderOperationsManager.h"
#include "vxlib/Include/VorNodeBank.h"

#pragma GCC visibility push(hidden)

class CServiceObjects {
public:
    // A counted reference, or an empty one and the failure.
    static HRESULT GetNodeBank(IVorNodeBank** out);
    static HRESULT GetOperationsManager(IFileFolderOperationsManager** out);

    // Replaces the held object (null empties the slot; the next Get makes a
    // new one). The slot keeps its own reference.
    static void SetNodeBank(IVorNodeBank* cache);
    static void SetOperationsManager(IFileFolderOperationsManager* manager);
    // Whether an empty slot makes its object on first use (the default); off,
    // an empty slot answers E_FAIL, as a service whose start failed would.
    static void SetCreateOnFirstUse(bool create);
};

#pragma GCC visibility pop
