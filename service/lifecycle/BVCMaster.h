// The lifecycle master: one reporting pass over the report groups.
#pragma once

#include "platform/text/CString.h"
#include "platform/types/HResult.h"
#include "service/lifecycle/LifecycleStore.h"

#pragma GCC visibility push(hidden)

class CBVCMaster {
public:
    // Creates and renews the machine id and the provider's stamp at the start
    // of a pass (the file mutex stays held), and publishes the machine id to
    // the registry when asked; publishResult is that step's outcome.
    static HRESULT GetMachineIdentifiers(IBVCFactProvider& provider, const WCHAR* providerName,
                                         HRESULT valueResult, const CStringW& value,
                                         CBVCGlobal& store, bool publish, HRESULT& publishResult);
    // The key keeps only the permissions it inherits.
    static HRESULT ResetRegistryKeyAccess(const CStringW& path);
};

#pragma GCC visibility pop
