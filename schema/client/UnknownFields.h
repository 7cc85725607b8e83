// Reading what a message kept among its unknown fields, and leaving out list
// elements that a number undeclared by the schema made incomplete.
#pragma once

#include <google/protobuf/message.h>
#include <google/protobuf/repeated_ptr_field.h>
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

// Removes from `list`, keeping the order of the rest, every element whose
// required enum field `fieldNumber` is unset because its number is not
// declared. The server may add numbers to an enum; one such element must not
// make the whole answer incomplete. An element whose field never arrived is
// malformed and stays. Returns the number of elements removed.
template <typename Element>
int DropUndeclaredEnumElements(google::protobuf::RepeatedPtrField<Element>& list, int fieldNumber) {
    int kept = 0;
    for (int i = 0; i < list.size(); ++i) {
        const Element& element = list.Get(i);
        const google::protobuf::FieldDescriptor* field =
            element.GetDescriptor()->FindFieldByNumber(fieldNumber);
        const bool undeclared = field != nullptr &&
                                !element.GetReflection()->HasField(element, field) &&
                                KeepsUnknownVarint(element, fieldNumber);
        if (undeclared) {
            continue;
        }
        if (i != kept) {
            list.SwapElements(i, kept);
        }
        ++kept;
    }
    const int dropped = list.size() - kept;
    list.DeleteSubrange(kept, dropped);
    return dropped;
}

}  // namespace vxschema
