// The data-store service stopper served by the store module (Stowcli.dll):
// it stops the local data-store service "VorDS" and waits until it has
// stopped. Unlike the scheme's other operations, its two operations report
// success as 0 and system errors as 0x8007xxxx.
#pragma once

#include "vxlib/Include/VorBase.h"

inline constexpr CLSID CLSID_StopVorDSDriver = MakeGuid("{74DD69D0-35F5-4AAA-B671-870FE0B664A2}");
inline constexpr IID IID_IStopVorDSDriver = MakeGuid("{F5AB4AE3-61F7-4989-BEC6-0A8B46E715E8}");

struct IStopVorDSDriver : IVorBase {
    // Sets *canStop to true; 0.
    virtual HRESULT CanStop(bool* canStop) = 0;
    // 0 once the service has stopped (or was not running), else the failure.
    virtual HRESULT StopService() = 0;
};
