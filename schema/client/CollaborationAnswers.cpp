/*
 * Parses a service answer leniently, removes permissions with undeclared operations from the
 * owner, editor and viewer lists, and only then asks whether the message is complete. That order
 * matters, because such a permission lacks its required field and would fail a strict parse.
 */
#include "schema/client/CollaborationAnswers.h"

#include "schema/client/UnknownFields.h"
#include "schema/common/WireParse.h"

namespace vxschema {
namespace {

// `list` points to the mutable accessor, so one function serves the three lists.
int DropUndeclaredOperations(kavora::KavoraService& service, bool present,
                             kavora::OperationPermissionList* (kavora::KavoraService::*list)()) {
    // Asking for an absent list mutably would make it present.
    if (!present) {
        return 0;
    }
    return DropUndeclaredEnumElements(*(service.*list)()->mutable_permission(),
                                      kavora::OperationPermission::kOpFieldNumber);
}

}  // namespace

bool ReadKavoraServiceAnswer(std::string_view body, kavora::KavoraService& service,
                             int* droppedPermissions) {
    // Cleared before parsing, so a body that does not parse reports 0.
    if (droppedPermissions != nullptr) {
        *droppedPermissions = 0;
    }
    if (!vxwire::ParsePartialBounded(service, body.data(), body.size())) {
        return false;
    }
    int dropped = DropUndeclaredOperations(service, service.has_owner_perms(),
                                           &kavora::KavoraService::mutable_owner_perms);
    dropped += DropUndeclaredOperations(service, service.has_editor_perms(),
                                        &kavora::KavoraService::mutable_editor_perms);
    dropped += DropUndeclaredOperations(service, service.has_viewer_perms(),
                                        &kavora::KavoraService::mutable_viewer_perms);
    if (droppedPermissions != nullptr) {
        *droppedPermissions = dropped;
    }
    // On false, `service` and the count still hold what was read.
    return service.IsInitialized();
}

}  // namespace vxschema
