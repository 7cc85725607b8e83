/*
 * Decides whether a push payload names this device and this vault as its source. The checks run
 * from the presence of bytes through a complete parse to the two ids, and the first one that fails
 * answers false.
 */
#include "schema/client/PushPayload.h"

#include "platform/text/Utf.h"
#include "platform/text/CaseMap.h"
#include "schema/client/Schemas.h"
#include "schema/common/WireParse.h"

namespace vxschema {

bool IsOwnChange(const void* payload, size_t lengthBytes, std::u16string_view deviceEndpointGuid,
                 uint64_t vaultServiceId) {
    if (payload == nullptr || lengthBytes == 0) {
        return false;
    }
    vepo::VepoPayload message;
    if (!vxwire::ParseBounded(message, payload, lengthBytes)) {
        return false;
    }
    if (!message.has_source_endpoint_guid()) {
        return false;
    }
    std::optional<std::u16string> guid = Utf8ToUtf16(message.source_endpoint_guid());
    if (!guid || !EqualsNoCase(*guid, deviceEndpointGuid)) {
        return false;
    }
    // An absent id would read as its default, so presence is tested before the value.
    return message.has_source_service_id() && message.source_service_id() == vaultServiceId;
}

}  // namespace vxschema
