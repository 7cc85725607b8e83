// A change list from the data-store service, as the pull reads it: parsed
// through the bounded helper, every property's type checked, and what parsed
// must encode and parse back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "schema/common/WireParse.h"
#include "schema/nodebank/NodebankSchema.h"

namespace wire = vxschema::nodebank;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    google::protobuf::LogSilencer quiet;  // refusals are the common case here
    wire::GetChangeListResponse2 changes;
    if (!vxwire::ParseBounded(changes, data, size)) {
        return 0;
    }
    for (const wire::ReadPBagResponse& bag : changes.bags()) {
        for (const wire::Property& property : bag.properties()) {
            uint64_t unknownType = 0;
            const vxschema::PropertyTypeState state =
                vxschema::CheckPropertyType(property, &unknownType);
            // Only a known type leaves the type field set; the others name a number or nothing.
            if ((state == vxschema::PropertyTypeState::Known) != property.has_type()) {
                std::abort();
            }
        }
    }
    std::string encoded;
    if (!changes.SerializeToString(&encoded)) {
        std::abort();
    }
    wire::GetChangeListResponse2 again;
    if (!vxwire::ParseBounded(again, encoded) || again.SerializeAsString() != encoded) {
        std::abort();
    }
    return 0;
}
