// Exports of the fixture modules FixtureA.dll and FixtureB.dll.
#include "platform/error/LastError.h"
#include "platform/tests/fixture_modules/FixtureCounter.h"

#define FIXTURE_EXPORT extern "C" __attribute__((visibility("default")))

FIXTURE_EXPORT LONG FixtureBump() {
    return ++g_fixtureCounter;
}

FIXTURE_EXPORT LONG FixtureCount() {
    return g_fixtureCounter;
}

FIXTURE_EXPORT void FixtureSetLastError(DWORD error) {
    SetLastError(error);
}

FIXTURE_EXPORT DWORD FixtureGetLastError() {
    return GetLastError();
}

// An address inside the module's own code.
FIXTURE_EXPORT const void* FixtureCodeAddress() {
    return reinterpret_cast<const void*>(&FixtureCount);
}

FIXTURE_EXPORT int FixtureBits() {
    return VX_MODULE_BITS;
}
