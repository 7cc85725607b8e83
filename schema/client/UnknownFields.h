// Reading what a message kept among its unknown fields.
#pragma once

#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>

namespace vxschema {

// True when `message` keeps a varint under `fieldNumber` among its unknown
// fields. For an enum field that is not set, this tells an undeclared number
// that arrived on the wire from a field that never arrived.
inline bool KeepsUnknownVarint(const google::protobuf::Message& message, int fieldNumber) {
    const google::protobuf::UnknownFieldSet& unknown =
        message.GetReflection()->GetUnknownFields(message);
    for (int i = 0; i < unknown.field_count(); ++i) {
        const google::protobuf::UnknownField& field = unknown.field(i);
        if (field.number() == fieldNumber &&
            field.type() == google::protobuf::UnknownField::TYPE_VARINT) {
            return true;
        }
    }
    return false;
}

}  // namespace vxschema
