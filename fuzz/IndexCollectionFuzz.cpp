// Loads an index value collection from hostile bytes.
#include <cstdint>

#include "fuzz/ValueCollectionFuzz.h"
#include "vxlib/Source/vxVorIndexValueCollection.h"

// Gives the shared load check an empty index collection to fill, and a factory that makes another
// empty one whenever the check asks for it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vxLib::CVorPtr<IVorIndexValueCollection> object;
    object.Attach(vxLib::CreateIndexValueCollection());
    vxfuzz::LoadAndCheck(object.Get(), data, size, [] {
        vxLib::CVorPtr<IVorBase> fresh;
        fresh.Attach(vxLib::CreateIndexValueCollection());
        return fresh;
    });
    return 0;
}
