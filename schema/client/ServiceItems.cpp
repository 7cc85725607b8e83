/*
 * Turns a change-listing revision into a plain service item and classifies items by type and hash
 * type. The copy sets only fields the revision has and carries over unknown fields with shared
 * numbers. The two classifiers depend on this: they look at the set field first, then at the
 * unknown fields, to tell an undeclared number from a field that never arrived.
 */
#include "schema/client/ServiceItems.h"

#include "schema/client/UnknownFields.h"

namespace vxschema {
namespace {

// Fields 1 to 22 have the same numbers and meanings in both messages.
constexpr int kLastSharedFieldNumber = 22;

}  // namespace

kavora::ServiceItem ServiceItemFromRevision(const kavora::ServiceItemRevision& revision) {
    kavora::ServiceItem item;
    if (revision.has_serviceitem_id())
        item.set_id(revision.serviceitem_id());
    if (revision.has_service_id())
        item.set_service_id(revision.service_id());
    if (revision.has_revision())
        item.set_revision(revision.revision());
    // For an undeclared type has_type() is false. Setting the field regardless would store the
    // default as a real value, and ItemTypeOf would answer File without reaching the unknown
    // fields. The same holds for the hash type and HashTypeOf.
    if (revision.has_type())
        item.set_type(revision.type());
    if (revision.has_parent_serviceitem_id())
        item.set_parent_serviceitem_id(revision.parent_serviceitem_id());
    if (revision.has_name())
        item.set_name(revision.name());
    if (revision.has_size())
        item.set_size(revision.size());
    if (revision.has_deleted())
        item.set_deleted(revision.deleted());
    if (revision.has_os_created_at())
        item.set_os_created_at(revision.os_created_at());
    if (revision.has_os_updated_at())
        item.set_os_updated_at(revision.os_updated_at());
    if (revision.has_child_item_count())
        item.set_child_item_count(revision.child_item_count());
    if (revision.has_change_type())
        item.set_change_type(revision.change_type());
    if (revision.has_changed_at())
        item.set_changed_at(revision.changed_at());
    if (revision.has_changed_by())
        item.set_changed_by(revision.changed_by());
    if (revision.has_shared_item_permissions())
        item.set_shared_item_permissions(revision.shared_item_permissions());
    if (revision.has_path())
        item.set_path(revision.path());
    if (revision.has_state())
        item.set_state(revision.state());
    if (revision.has_hash_type())
        item.set_hash_type(revision.hash_type());
    if (revision.has_hash())
        item.set_hash(revision.hash());
    if (revision.has_mime_type())
        item.set_mime_type(revision.mime_type());
    if (revision.has_created_at())
        item.set_created_at(revision.created_at());
    if (revision.has_updated_at())
        item.set_updated_at(revision.updated_at());
    if (revision.has_category_id())
        item.set_category_id(revision.category_id());
    if (revision.has_image_width())
        item.set_image_width(revision.image_width());
    if (revision.has_image_height())
        item.set_image_height(revision.image_height());
    if (revision.has_shared())
        item.set_shared(revision.shared());
    if (revision.has_share_id())
        item.set_share_id(revision.share_id());
    if (revision.has_shared_serviceitem_id())
        item.set_shared_serviceitem_id(revision.shared_serviceitem_id());

    // An undeclared type, change type, permission, state or hash type stays
    // where the revision kept it, so that the item still reads as unknown
    // rather than as a file or a SHA-256 hash. Unknown fields from 23 on mean
    // other things in the item and are left behind.
    const google::protobuf::UnknownFieldSet& unknown = revision.unknown_fields();
    for (int i = 0; i < unknown.field_count(); ++i) {
        const google::protobuf::UnknownField& field = unknown.field(i);
        // Field 22 is still copied and field 23 is not. The field goes over whole, number and wire
        // type included, so KeepsUnknownVarint finds it in the item as it would in the revision.
        if (field.number() >= 1 && field.number() <= kLastSharedFieldNumber) {
            item.mutable_unknown_fields()->AddField(field);
        }
    }
    return item;
}

// A set type wins over an unknown number kept beside it. A declared type other than FOLDER reads
// as File, so a type newly added to the schema would too until it gets its own case here.
ItemType ItemTypeOf(const kavora::ServiceItem& item) {
    if (item.has_type()) {
        return item.type() == kavora::FOLDER ? ItemType::Folder : ItemType::File;
    }
    return KeepsUnknownVarint(item, kavora::ServiceItem::kTypeFieldNumber) ? ItemType::Unknown
                                                                           : ItemType::File;
}

ItemHashType HashTypeOf(const kavora::ServiceItem& item) {
    // The value itself is not looked at: a declared hash type reads as Sha256. A second declared
    // type would need a branch here.
    if (item.has_hash_type()) {
        return ItemHashType::Sha256;
    }
    return KeepsUnknownVarint(item, kavora::ServiceItem::kHashTypeFieldNumber)
               ? ItemHashType::Unknown
               : ItemHashType::Sha256;
}

}  // namespace vxschema
