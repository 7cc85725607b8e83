// How the back-end client reads the collaboration schema's answers.
#pragma once

#include <string_view>

#include "schema/client/Schemas.h"

namespace vxschema {

// The answer of the create-service request, parsed into `service` (cleared
// first). Operation permissions whose `op` is a number this schema does not
// declare are left out, so that a new operation on the server does not make
// the answer unreadable; `droppedPermissions` counts them. False when the body
// does not parse or is incomplete without them.
bool ReadKavoraServiceAnswer(std::string_view body, kavora::KavoraService& service,
                             int* droppedPermissions = nullptr);

}  // namespace vxschema
