// Loads a data object from hostile bytes, as a channel frame would bring it.
// A load that succeeds must save and load again to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/ValueCollectionFuzz.h"
#include "vxlib/Source/vxVorKeyValueCollection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vxLib::CVorPtr<IVorDataObject> object;
    object.Attach(vxLib::CreateKeyValueCollection());
    vxfuzz::LoadAndCheck(object.Get(), data, size, [] {
        vxLib::CVorPtr<IVorBase> fresh;
        fresh.Attach(vxLib::CreateKeyValueCollection());
        return fresh;
    });
    return 0;
}
