// The version resource of this system's modules: one text ("1.0.0.0") in a
// section of the module's file named ".vxversion", which the runtime's
// file-version reader (vxlib/Runtime/vxFileVersion.h) finds without loading
// the module. A module states its version once, in one of its sources:
//   VX_MODULE_VERSION("1.0.0.0")
#pragma once

inline constexpr const char* kModuleVersionSection = ".vxversion";

#define VX_MODULE_VERSION(text)                                                        \
    extern "C" __attribute__((section(".vxversion"), used, visibility("hidden")))      \
    const char vxModuleVersion[] = text;
