#include "schema/nodebank/NodebankSchema.h"

#include <google/protobuf/unknown_field_set.h>

namespace vxschema {

PropertyTypeState CheckPropertyType(const nodebank::Property& property, uint64_t* unknownType) {
    if (property.has_type()) {
        return PropertyTypeState::Known;
    }
    // The parser keeps an undeclared enum number as an unknown varint under
    // the field's own number; the last one on the wire is the one that counts.
    const google::protobuf::UnknownFieldSet& unknown = property.unknown_fields();
    const google::protobuf::UnknownField* typeField = nullptr;
    for (int i = 0; i < unknown.field_count(); ++i) {
        const google::protobuf::UnknownField& field = unknown.field(i);
        if (field.number() == nodebank::Property::kTypeFieldNumber) {
            typeField = &field;
        }
    }
    if (typeField == nullptr || typeField->type() != google::protobuf::UnknownField::TYPE_VARINT) {
        return PropertyTypeState::Missing;
    }
    if (unknownType != nullptr) {
        *unknownType = typeField->varint();
    }
    return PropertyTypeState::Unknown;
}

}  // namespace vxschema
