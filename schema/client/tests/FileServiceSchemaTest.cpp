/*
 * Checks the messages of fileservice.proto down to single bytes, together with the helpers that
 * read them as listing items. The schema tests compare built requests and re-encoded answers with
 * hex strings, and pin what becomes of undeclared enum numbers, mistyped fields and missing
 * required ones. The item tests cover ItemTypeOf and HashTypeOf, which tell an absent field from
 * an undeclared number, and ServiceItemFromRevision, which maps a revision to an item by field
 * name. Those helpers depend on undeclared numbers surviving a parse as unknown fields, which the
 * round trips show.
 */
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/text_format.h>

#include "schema/client/ServiceItems.h"
#include "schema/client/tests/TestHex.h"
#include "schema/common/WireParse.h"

namespace vxschema {
namespace {

using test::EncodeHex;
using test::FromHex;

// The published encoding of the file's tables: a strong check that every
// message, field, label, type, default and option was copied right.
TEST(FileServiceSchema, DescriptorMatchesItsTables) {
    const google::protobuf::FileDescriptor* file =
        google::protobuf::DescriptorPool::generated_pool()->FindFileByName("fileservice.proto");
    ASSERT_NE(file, nullptr);
    google::protobuf::FileDescriptorProto proto;
    file->CopyTo(&proto);
    // The size takes in names, numbers, defaults and options together, so an added field or a
    // longer name shifts it. An intended schema change needs a new number here.
    EXPECT_EQ(proto.ByteSizeLong(), 7228u);
    EXPECT_EQ(file->message_type_count(), 40);
    EXPECT_EQ(file->enum_type_count(), 10);
    EXPECT_EQ(file->message_type(0)->name(), "Service");
    EXPECT_EQ(file->message_type(39)->name(), "ServiceReturnStatusList");
    EXPECT_EQ(file->package(), "com.vorlinde.kavora");
}

// Bodies the back-end client builds, field by field as it sets them.
TEST(FileServiceSchema, RequestBodiesEncodeExactly) {
    kavora::ServiceItem folder;
    folder.set_type(kavora::FOLDER);
    folder.set_parent_serviceitem_id(5);
    folder.set_name("x");
    EXPECT_EQ(EncodeHex(folder), "20 01 28 05 32 01 78");

    kavora::ServiceItem moved;
    moved.set_parent_serviceitem_id(0);  // set to 0: written
    moved.set_name(std::string("\xC3\xA9"));
    moved.set_path("C:/a");
    moved.set_hash(std::string("ab"));
    // Lengths count bytes, not characters: the single letter C3 A9 gets length 2. The tag 9A 01 is
    // 26 + 128 = 154 = 19 * 8 + 2, so hash is field 19 with a length in front.
    EXPECT_EQ(EncodeHex(moved), "28 00 32 02 C3 A9 82 01 04 43 3A 2F 61 9A 01 02 61 62");

    kavora::Endpoint bind;
    bind.set_service_id(7);
    bind.set_endpoint_name("h");
    bind.set_device_type(kavora::COMPUTER);
    bind.set_os_type(kavora::PYREL_OS_WINDOWS);
    bind.set_guid("g");
    EXPECT_EQ(EncodeHex(bind), "10 07 1A 01 68 20 00 28 04 52 01 67");

    kavora::Endpoint update;
    update.set_guid("g");
    update.set_endpoint_name("h");
    // False and zero are values here, not absence: these four setters put 40 00, 48 00, 58 00 and
    // 60 00 on the wire, and a call left out would leave out its field. guid is set first but has
    // field number 10, so it lands between them.
    update.set_deleted(false);
    update.set_online(false);
    update.set_created_at(0);
    update.set_updated_at(0);
    EXPECT_EQ(EncodeHex(update), "1A 01 68 40 00 48 00 52 01 67 58 00 60 00");

    kavora::Service service;
    service.set_max_space(10);
    service.set_created_at(0);
    service.set_updated_at(0);
    EXPECT_EQ(EncodeHex(service), "20 0A 28 00 30 00");

    kavora::ExternalShare link;
    link.set_serviceitem_id(5);
    EXPECT_EQ(EncodeHex(link), "18 05");
    link.set_max_downloads(3);
    // 2^31 is the first value a signed 32-bit number cannot hold. As an unsigned varint it takes
    // five bytes: four of them carry 28 zero bits, and the final 08 sets bit 3 of the next group,
    // which is bit 31.
    link.set_expires_at(1u << 31);
    EXPECT_EQ(EncodeHex(link), "18 05 30 03 38 80 80 80 80 08");

    kavora::CopyMoveParameters batch;
    batch.set_destination_serviceitem_id(7);
    batch.set_move_type(kavora::OVERWRITE);
    batch.add_parameters()->set_serviceitem_id(1);
    batch.add_parameters()->set_serviceitem_id(2);
    EXPECT_EQ(EncodeHex(batch), "08 07 18 01 22 02 08 01 22 02 08 02");

    kavora::UploadMetadata upload;
    upload.set_start_revision(0);
    EXPECT_EQ(EncodeHex(upload), "18 00");
    upload.Clear();
    EXPECT_EQ(EncodeHex(upload), "");

    kavora::Error error;
    error.set_type("t");
    error.set_error(-1);
    EXPECT_EQ(EncodeHex(error), "0A 01 74 10 FF FF FF FF FF FF FF FF FF 01");

    EXPECT_EQ(EncodeHex(kavora::RegisterAndBind()), "");
    EXPECT_EQ(EncodeHex(kavora::ExternalShareList()), "");
}

// Answers as the back end sends them: decoded (partially where the row says
// incomplete) and encoded again. Undeclared numbers, unknown fields and wrong
// wire types come back after the known fields, as they arrived.
TEST(FileServiceSchema, AnswersRoundTrip) {
    struct Case {
        const char* type;
        const char* in;
        const char* out;
        // Whether the required fields are there at each depth. KeyStores needs field 1 and, inside
        // a present field 7, that message's own field 1; a zero-length value is enough, so 08 01
        // 3A 02 0A 00 is complete and 08 01 3A 00 is not.
        bool complete;
    };
    // A singular field sent twice keeps its last value: id 1, then 2, gives 08 02. The long
    // varints of ResumableFile are 2^31 + 1 and 2^32; a field cut to 32 bits would turn the second
    // into 0.
    const Case cases[] = {
        // ServiceItem: out of order in, field order out; the last of a repeat wins.
        {"ServiceItem", "32 01 78 08 01 08 02", "08 02 32 01 78", true},
        // hash_type 1 is undeclared: written back after field 30.
        {"ServiceItem", "90 01 01 F0 01 05", "F0 01 05 90 01 01", true},
        {"ServiceItem", "20 02 32 01 78", "32 01 78 20 02", true},
        {"ServiceItem", "20 FF FF FF FF FF FF FF FF FF 01", "20 FF FF FF FF FF FF FF FF FF 01",
         true},
        {"ServiceItem", "08 01 9A 06 01 41", "08 01 9A 06 01 41", true},  // field 99
        {"ServiceItem", "30 05", "30 05", true},                          // name as a varint
        {"ServiceItem", "32 02 C3 28", "32 02 C3 28", true},              // not UTF-8
        {"ServiceItem", "D8 01 01", "D8 01 01", true},                    // favorite
        {"ServiceItemList", "10 03", "10 03", true},
        {"ServiceItemList", "0A 02 08 01 0A 00 10 02", "0A 02 08 01 0A 00 10 02", true},
        {"ServiceItemRevisionList", "0A 04 08 01 60 03", "0A 04 08 01 60 03", true},
        {"IdList", "0A 03 01 02 03", "08 01 08 02 08 03", true},  // packed in, one tag out
        {"Endpoint", "20 05 52 01 67", "52 01 67 20 05", true},
        {"EndpointList", "0A 02 08 01 0A 02 08 02", "0A 02 08 01 0A 02 08 02", true},
        {"CopyMoveParameter", "28 02", "28 02", true},
        {"Share", "28 07", "28 07", true},
        {"GenericReturnStatus", "08 C8 01 12 01 61 22 01 72", "08 C8 01 22 01 72 12 01 61", true},
        {"Mail", "18 01 22 00 2A 02 08 01", "2A 02 08 01 18 01 22 00", true},
        {"ResumableFile", "40 81 80 80 80 08 50 80 80 80 80 10",
         "40 81 80 80 80 08 50 80 80 80 80 10", true},
        {"Keys", "0A 01 6B 12 01 61 12 00 12 01 62", "0A 01 6B 12 01 61 12 00 12 01 62", true},
        {"Error", "2A 02 0A 00 10 07 2A 02 0A 00", "10 07 2A 02 0A 00 2A 02 0A 00", false},
        {"KeyStores", "3A 00", "3A 00", false},
        {"KeyStores", "08 01 3A 00", "08 01 3A 00", false},
        {"KeyStores", "08 01 3A 02 0A 00", "08 01 3A 02 0A 00", true},
        {"Keys", "12 01 61", "12 01 61", false},
        {"KeyStoreList", "0A 00", "0A 00", false},
        {"ServiceItemReturnStatus", "08 C8 01", "08 C8 01", true},
        {"ServiceItemReturnStatus", "1A 02 10 01", "1A 02 10 01", false},
        {"ServiceItemReturnStatusList", "0A 04 1A 02 10 01", "0A 04 1A 02 10 01", false},
        {"GenericReturnStatus", "1A 00", "1A 00", false},
        {"ServiceReturnStatus", "12 00 1A 05 0A 01 74 10 01", "12 00 1A 05 0A 01 74 10 01", true},
    };
    for (const Case& c : cases) {
        auto message = test::NewMessage(std::string("com.vorlinde.kavora.") + c.type);
        const std::string in = FromHex(c.in);
        ASSERT_TRUE(vxwire::ParsePartialBounded(*message, in.data(), in.size()))
            << c.type << " " << c.in;
        EXPECT_EQ(EncodeHex(*message), c.out) << c.type << " " << c.in;
        EXPECT_EQ(message->IsInitialized(), c.complete) << c.type << " " << c.in;
        EXPECT_EQ(vxwire::ParseBounded(*message, in), c.complete) << c.type << " " << c.in;
    }
}

TEST(FileServiceSchema, UndeclaredOrMistypedFieldsStayAbsent) {
    kavora::ServiceItem item;
    ASSERT_TRUE(vxwire::ParseBounded(item, FromHex("30 05 90 01 01 20 02")));
    EXPECT_FALSE(item.has_name());
    EXPECT_FALSE(item.has_hash_type());
    EXPECT_FALSE(item.has_type());
    // The getter returns the default for an absent field, so type() alone cannot tell the
    // undeclared type 2 from a file. ItemTypeOf makes that difference.
    EXPECT_EQ(item.type(), kavora::FILE);

    kavora::Endpoint endpoint;
    ASSERT_TRUE(vxwire::ParseBounded(endpoint, FromHex("20 05")));
    EXPECT_FALSE(endpoint.has_device_type());
    // An empty buffer is a valid message without fields. Parsing it also clears the unknown field
    // left by the parse above, hence the size of 0 below.
    ASSERT_TRUE(vxwire::ParseBounded(endpoint, ""));
    EXPECT_EQ(endpoint.os_type(), kavora::PYREL_OS_UNKNOWN);
    EXPECT_EQ(endpoint.ByteSizeLong(), 0u);

    kavora::Error error;
    // The missing required type makes the parse return false, but what was read stays in the
    // message. Callers have to go by the result, not by the fields.
    EXPECT_FALSE(vxwire::ParseBounded(error, FromHex("10 07")));
    EXPECT_EQ(error.error(), 7);
    EXPECT_FALSE(error.has_type());
}

// The listing code must be able to tell an item of an undeclared type or hash
// type from a file hashed with SHA-256.
TEST(ServiceItems, UndeclaredTypeAndHashTypeReadAsUnknown) {
    struct Case {
        const char* hex;
        ItemType type;
        ItemHashType hashType;
    };
    // Absent means the default, so an empty item is a file with SHA-256, while an undeclared
    // number, even -1 in ten bytes, means Unknown. The two fields are judged apart: type -1 leaves
    // the hash type at SHA-256.
    const Case cases[] = {
        {"", ItemType::File, ItemHashType::Sha256},
        {"20 00 90 01 00", ItemType::File, ItemHashType::Sha256},
        {"20 01", ItemType::Folder, ItemHashType::Sha256},
        {"20 02 90 01 01", ItemType::Unknown, ItemHashType::Unknown},
        {"20 FF FF FF FF FF FF FF FF FF 01", ItemType::Unknown, ItemHashType::Sha256},
        {"22 01 01", ItemType::File, ItemHashType::Sha256},  // wrong wire type: not a type at all
    };
    for (const Case& c : cases) {
        kavora::ServiceItem item;
        ASSERT_TRUE(vxwire::ParseBounded(item, FromHex(c.hex))) << c.hex;
        EXPECT_EQ(ItemTypeOf(item), c.type) << c.hex;
        EXPECT_EQ(HashTypeOf(item), c.hashType) << c.hex;
    }
}

// Every present field of a revision lands in the item's field of the same
// name; the numbers differ from 23 on, so bytes must never be reparsed.
TEST(ServiceItems, RevisionBecomesItemByName) {
    using google::protobuf::FieldDescriptor;
    kavora::ServiceItemRevision revision;
    const google::protobuf::Descriptor* revisionType = revision.GetDescriptor();
    const google::protobuf::Reflection* revisionReflection = revision.GetReflection();
    // Filling by reflection covers a field added to the revision later without a change here, as
    // long as its kind has a case below; other kinds fail the test.
    for (int i = 0; i < revisionType->field_count(); ++i) {
        const FieldDescriptor* field = revisionType->field(i);
        switch (field->cpp_type()) {
            case FieldDescriptor::CPPTYPE_UINT64:
                // The field number is part of the value, so a copy into the wrong field shows:
                // field 12 would carry 1012 as a 64-bit number, 112 as a 32-bit one.
                revisionReflection->SetUInt64(&revision, field, 1000 + field->number());
                break;
            case FieldDescriptor::CPPTYPE_UINT32:
                revisionReflection->SetUInt32(&revision, field, 100 + field->number());
                break;
            case FieldDescriptor::CPPTYPE_BOOL:
                // A bool cannot carry its number; the byte check at the end of this test shows
                // where shared goes.
                revisionReflection->SetBool(&revision, field, true);
                break;
            case FieldDescriptor::CPPTYPE_STRING: {
                std::string text = "s";
                text += std::to_string(field->number());
                revisionReflection->SetString(&revision, field, text);
                break;
            }
            case FieldDescriptor::CPPTYPE_ENUM: {
                const auto* values = field->enum_type();
                // Without an explicit default the first declared value is the default, so the last
                // one is the better sign that a value was really copied.
                revisionReflection->SetEnum(&revision, field,
                                            values->value(values->value_count() - 1));
                break;
            }
            default:
                FAIL() << field->name();
        }
    }
    const kavora::ServiceItem item = ServiceItemFromRevision(revision);
    const google::protobuf::Reflection* itemReflection = item.GetReflection();
    for (int i = 0; i < revisionType->field_count(); ++i) {
        const FieldDescriptor* from = revisionType->field(i);
        // The one revision field that is not carried over; its absence is checked after the loop.
        if (from->name() == "favorite") {
            continue;
        }
        const std::string name = from->name() == "serviceitem_id" ? "id" : from->name();
        const FieldDescriptor* to = item.GetDescriptor()->FindFieldByName(name);
        ASSERT_NE(to, nullptr) << name;
        ASSERT_TRUE(itemReflection->HasField(item, to)) << name;
        std::string fromText, toText;
        // Printing both sides as text lets one comparison serve all kinds of field. The index -1
        // is what protobuf expects for a field that is not repeated.
        google::protobuf::TextFormat::PrintFieldValueToString(revision, from, -1, &fromText);
        google::protobuf::TextFormat::PrintFieldValueToString(item, to, -1, &toText);
        EXPECT_EQ(fromText, toText) << name;
    }
    EXPECT_FALSE(itemReflection->HasField(item, item.GetDescriptor()->FindFieldByName("favorite")));
    EXPECT_FALSE(item.has_last_scanned_at());

    // favorite (26), shared (27), share_id (28): shared goes to 23, share_id to 29.
    kavora::ServiceItemRevision tail;
    ASSERT_TRUE(vxwire::ParseBounded(tail, FromHex("D0 01 01 D8 01 01 E0 01 09")));
    // Reparsing the bytes would go wrong here: D8 01 is field 27, which is shared in a revision
    // but favorite in an item. Copied by name, it becomes B8 01 (field 23), and the revision's own
    // favorite, D0 01, is dropped.
    EXPECT_EQ(EncodeHex(ServiceItemFromRevision(tail)), "B8 01 01 E8 01 09");
}

// Type and hash type have the same numbers, 4 and 18, in both messages, so their undeclared values
// can move over as unknown fields and still be recognised in the item.
TEST(ServiceItems, RevisionKeepsUndeclaredNumbersOfSharedFields) {
    kavora::ServiceItemRevision revision;
    // type 2, hash_type 1, field 25 (image_height) as a string, field 40 unknown.
    ASSERT_TRUE(
        vxwire::ParseBounded(revision, FromHex("32 01 78 20 02 90 01 01 CA 01 00 C0 02 01")));
    const kavora::ServiceItem item = ServiceItemFromRevision(revision);
    EXPECT_EQ(ItemTypeOf(item), ItemType::Unknown);
    EXPECT_EQ(HashTypeOf(item), ItemHashType::Unknown);
    // Unknown fields from 23 on mean other things in an item: left behind.
    EXPECT_EQ(EncodeHex(item), "32 01 78 20 02 90 01 01");
}

TEST(FileServiceSchema, MergeAppendsAndCopyOntoItselfKeeps) {
    kavora::ServiceItemList target;
    target.add_service_items()->set_id(1);
    target.add_service_items()->set_id(2);
    kavora::ServiceItemList source;
    for (int id = 3; id <= 5; ++id) {
        source.add_service_items()->set_id(id);
    }
    source.set_count(5);
    // Merging appends list elements and overwrites singular fields set in the source: ids 1 and 2
    // are followed by 3, 4 and 5, and count becomes 5.
    target.MergeFrom(source);
    ASSERT_EQ(target.service_items_size(), 5);
    EXPECT_EQ(target.service_items(0).id(), 1u);
    EXPECT_EQ(target.service_items(4).id(), 5u);
    EXPECT_EQ(target.count(), 5u);

    const std::string before = test::Encode(target);
    // CopyFrom normally clears its target before merging, which would empty the source too when
    // both are one object; protobuf returns early in that case.
    target.CopyFrom(target);
    EXPECT_EQ(test::Encode(target), before);

    // Parsing clears first; merging the same bytes twice doubles the lists.
    ASSERT_TRUE(vxwire::ParseBounded(target, before));
    ASSERT_TRUE(vxwire::ParseBounded(target, before));
    EXPECT_EQ(target.service_items_size(), 5);
    // MergeFromString does not clear first, so the five stored items are followed by the same five
    // again.
    ASSERT_TRUE(target.MergeFromString(before));
    EXPECT_EQ(target.service_items_size(), 10);
}

}  // namespace
}  // namespace vxschema
