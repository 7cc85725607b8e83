// The operations of the data-store service stopper (IStopVorDSDriver): stop
// the service "VorDS" through the service manager and wait until it has
// stopped. The object scheme's part comes from the module's object class,
// CStopVorDSDriver.
#pragma once

#include "vxlib/Include/VorDSStopper.h"

class CVorDSStopper : public IStopVorDSDriver {
public:
    HRESULT CanStop(bool* canStop) override;
    HRESULT StopService() override;
};
