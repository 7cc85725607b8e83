// The push notifier's test of whether a notification reports a change this
// device made itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vxschema {

// True when the push payload (`payload`, `lengthBytes`; null or empty when the
// notification carried none) parses as a complete VepoPayload whose endpoint
// GUID text equals `deviceEndpointGuid` without regard to case and whose
// service id is `vaultServiceId`. Anything else is a change made elsewhere.
bool IsOwnChange(const void* payload, size_t lengthBytes, std::u16string_view deviceEndpointGuid,
                 uint64_t vaultServiceId);

}  // namespace vxschema
