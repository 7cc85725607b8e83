/*
 * Pins the wire form of the collaboration messages in kavora.proto: the declared enum numbers, the
 * defaults of unset fields, and the exact bytes that built or decoded messages encode to. The byte
 * tables make a message from its type name, feed it hex, and compare the result with a hex string
 * or an expected completeness. They parse partially first, so a message with missing required
 * fields can still be looked at; the bounded parse then has to refuse it. The last test covers
 * ReadKavoraServiceAnswer, which drops permissions with undeclared operations before required
 * fields are judged.
 */
#include <gtest/gtest.h>

#include <functional>

#include "schema/client/CollaborationAnswers.h"
#include "schema/client/Schemas.h"
#include "schema/client/tests/TestHex.h"
#include "schema/common/WireParse.h"

namespace vxschema {
namespace {

using test::EncodeHex;
using test::FromHex;

// protobuf 3.21 registers each file when the library loads and has no
// per-file registration routines to call in order; the start-up step checks
// the version and finds the four files instead.
TEST(CollaborationSchema, FileImportsTheFileServiceSchema) {
    // Called twice because a repeat call has to succeed as well as the first one.
    EXPECT_TRUE(RegisterClientSchemas());
    EXPECT_TRUE(RegisterClientSchemas());
    const google::protobuf::FileDescriptor* file =
        google::protobuf::DescriptorPool::generated_pool()->FindFileByName("kavora.proto");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(file->dependency_count(), 1);
    EXPECT_EQ(file->dependency(0)->name(), "fileservice.proto");
    // The counts and the first and last names pin the declaration order: index 73 is the last of
    // 74 messages.
    EXPECT_EQ(file->message_type_count(), 74);
    EXPECT_EQ(file->enum_type_count(), 9);
    EXPECT_EQ(file->message_type(0)->name(), "UserProfileAttribute");
    EXPECT_EQ(file->message_type(73)->name(), "OffboardData");
}

// The lists hold range ends, numbers just outside them and gaps, not every value: for
// NotificationType, 1 is a gap and 30 lies just past 29. Declaring operation 14 would break its
// row here and also the rows further down that send 0E as an undeclared operation.
TEST(CollaborationSchema, EnumsAcceptExactlyTheirNumbers) {
    struct Case {
        const char* name;
        std::function<bool(int)> isValid;
        std::vector<int> accepted;
        std::vector<int> rejected;
    };
    const Case cases[] = {
        {"UserProfileAttributeType", kavora::UserProfileAttributeType_IsValid, {0, 3}, {-1, 4}},
        {"InviteRestriction", kavora::InviteRestriction_IsValid, {0, 7}, {-1, 8}},
        {"ServiceTeamRole", kavora::ServiceTeamRole_IsValid, {1, 3}, {-1, 0, 4}},
        {"OrveType", kavora::OrveType_IsValid, {1, 2}, {-1, 0, 3}},
        {"Operation", kavora::Operation_IsValid, {1, 13}, {-1, 0, 14}},
        {"SharePermission", kavora::SharePermission_IsValid, {1, 4}, {-1, 0, 5}},
        {"NotificationType", kavora::NotificationType_IsValid, {0, 2, 28, 29}, {-1, 1, 30}},
        {"Category", kavora::Category_IsValid, {0, 4}, {-1, 5}},
        {"Privilege", kavora::Privilege_IsValid, {1, 5, 7, 8}, {-1, 0, 6, 9}},
        {"Attribute.Type", kavora::Attribute_Type_IsValid, {1001, 1014}, {-1, 0, 1000, 1015}},
        {"HashType", kavora::HashType_IsValid, {0}, {-1, 1}},
        {"ServiceItemType", kavora::ServiceItemType_IsValid, {0, 1}, {-1, 2}},
        {"ActionType",
         kx::ActionType_IsValid,
         {101, 105, 201, 302, 306},
         {-1, 100, 106, 202, 301, 307}},
        {"TeamMember.Status", kx::TeamMember_Status_IsValid, {0, 6}, {-1, 7}},
    };
    for (const Case& c : cases) {
        for (int number : c.accepted) {
            EXPECT_TRUE(c.isValid(number)) << c.name << " " << number;
        }
        for (int number : c.rejected) {
            EXPECT_FALSE(c.isValid(number)) << c.name << " " << number;
        }
    }
}

// Enums that do not start at 0, and the explicit default of Notification.type:
// a fresh message and a cleared one read them, and neither writes them.
TEST(CollaborationSchema, NonZeroDefaultsHoldAfterClear) {
    kavora::Notification notification;
    EXPECT_EQ(notification.type(), kavora::UNKNOWN_TYPE);
    notification.set_type(kavora::LOW_STORAGE_SPACE);
    // Hex 20 is field 4 as a varint (4 * 8 + 0), and LOW_STORAGE_SPACE is number 0. A set field is
    // written even when its number is 0, so zero must not be taken for unset.
    EXPECT_EQ(EncodeHex(notification), "20 00");
    notification.Clear();
    EXPECT_EQ(notification.type(), kavora::UNKNOWN_TYPE);
    EXPECT_FALSE(notification.has_type());
    EXPECT_EQ(EncodeHex(notification), "");

    kavora::Contributor contributor;
    contributor.set_permission(kavora::SHARE_PERMISSION_VIEWER);
    contributor.Clear();
    EXPECT_EQ(contributor.permission(), kavora::SHARE_PERMISSION_OWNER);

    kavora::Attribute attribute;
    EXPECT_EQ(attribute.key(), kavora::Attribute::TEAM_MEMBER_DOMAIN);
    EXPECT_EQ(EncodeHex(attribute), "");
    attribute.set_key(kavora::Attribute::DESKTOP_SYNC_DISABLED);
    // F0 07 is the varint for 1008, low seven bits first: 0x70 is 112, plus 7 * 128 = 896.
    EXPECT_EQ(EncodeHex(attribute), "08 F0 07");

    kavora::KavoraService service;
    EXPECT_EQ(service.role(), kavora::SERVICE_ROLE_OWNER);
    EXPECT_EQ(service.orve_type(), kavora::ORVE_PERSONAL);
    EXPECT_EQ(EncodeHex(service), "");
    EXPECT_EQ(kavora::OperationPermission().op(), kavora::OP_PREVIEW);

    kavora::ShareInviteInput invite;
    EXPECT_EQ(invite.permission(), kavora::SHARE_PERMISSION_OWNER);
    EXPECT_EQ(EncodeHex(invite), "");
    // Presence decides what is written, not the value: the getter returned OWNER before, but the
    // bytes 30 01 (field 6, number 1) appear only after the setter has run.
    invite.set_permission(kavora::SHARE_PERMISSION_OWNER);
    EXPECT_EQ(EncodeHex(invite), "30 01");
    EXPECT_EQ(kavora::ShareInvite().permission(), kavora::SHARE_PERMISSION_OWNER);

    // Singular message fields read as empty defaults until touched.
    kavora::ServiceitemMetadataList metadata;
    EXPECT_FALSE(metadata.has_parentfolder());
    EXPECT_FALSE(metadata.parentfolder().has_service_item());
    EXPECT_EQ(metadata.parentfolder().service_item().ByteSizeLong(), 0u);
    EXPECT_EQ(EncodeHex(metadata), "");
    kavora::UserProfile profile;
    // Unlike the getter, mutable_groups() creates the submessage, so it is written as field 6 with
    // length 0 although nothing in it is set.
    profile.mutable_groups();
    EXPECT_EQ(EncodeHex(profile), "32 00");
}

TEST(CollaborationSchema, BuiltMessagesEncodeExactly) {
    kavora::ShareInviteInput invite;  // as the back-end client builds it
    invite.set_serviceitem_id(5);
    invite.add_emails("a@b");
    EXPECT_EQ(EncodeHex(invite), "08 05 12 03 61 40 62");

    kavora::KavoraService service;
    service.set_unlimited_total_storage(true);
    EXPECT_EQ(EncodeHex(service), "E0 01 01");

    kavora::Team team;
    team.set_keystore_id(1);
    team.set_unlimited_total_storage(true);
    // Fields 15 and 16 sit on either side of a step in tag length: 15 * 8 = 120 fits in one byte
    // (78), 16 * 8 = 128 needs two (80 01).
    EXPECT_EQ(EncodeHex(team), "78 01 80 01 01");

    kavora::TeamUsage usage;
    usage.set_max_number_of_seats(-1);
    // A negative number is sign-extended to 64 bits before it is written, so -1 takes ten bytes:
    // nine FF and a final 01.
    EXPECT_EQ(EncodeHex(usage), "18 FF FF FF FF FF FF FF FF FF 01");

    kavora::TeamDetail detail;
    detail.set_name("n");
    detail.add_members()->set_owner(true);
    // The second member has nothing set, yet it must appear as 12 00; leaving it out would change
    // the number of members a reader counts.
    detail.add_members();
    EXPECT_EQ(EncodeHex(detail), "0A 01 6E 12 02 10 01 12 00");

    kavora::AllInviteStatus status;
    status.mutable_share_invite_status();
    EXPECT_EQ(EncodeHex(status), "0A 00");
    kavora::AllInviteList all;
    all.add_team_invites();
    EXPECT_EQ(EncodeHex(all), "12 00");

    kavora::ReportResultRow row;
    row.add_cell("");
    row.add_cell("x");
    EXPECT_EQ(EncodeHex(row), "0A 00 0A 01 78");
    kavora::ReportSpec spec;
    spec.set_name("x");
    EXPECT_EQ(EncodeHex(spec), "12 01 78");

    kavora::FileSearchResult hit;
    hit.set_is_shared(true);
    EXPECT_EQ(EncodeHex(hit), "C8 01 01");

    kavora::OperationPermission permission;
    permission.set_can_perform(false);
    permission.set_op(kavora::OP_DELETE);
    // The setters ran against field order, but op (field 1, 0A is 10) is still written before
    // can_perform (field 2).
    EXPECT_EQ(EncodeHex(permission), "08 0A 10 00");

    kavora::Comment comment;
    comment.set_deleted(false);
    EXPECT_EQ(EncodeHex(comment), "38 00");
}

// Proto2 keeps an undeclared enum number as an unknown field, and unknown fields are written after
// the known ones, so the output can differ from the input. In the first row type 4 is undeclared,
// so 08 04 moves behind 12 01 76.
TEST(CollaborationSchema, AnswersRoundTrip) {
    struct Case {
        const char* type;
        const char* in;
        const char* out;
    };
    // Repeated numbers are accepted packed, unpacked or mixed, but written with one tag each: in
    // GroupInput, 1A 03 holds three values and 18 04 a fourth, and all four come out under 18. A
    // singular message that arrives twice is merged, so two owner_perms blocks of 4 bytes become
    // one of 8.
    const Case cases[] = {
        {"UserProfileAttribute", "08 04 12 01 76", "12 01 76 08 04"},
        {"Contributor", "18 00", "18 00"},
        {"Notification", "20 1E 2A 00", "2A 00 20 1E"},  // type 30, text ""
        {"Notification", "20 05 2A 01 74 30 09", "20 05 2A 01 74 30 09"},
        {"Role", "18 00 20 05", "20 05 18 00"},
        {"Role", "1A 02 08 01", "18 08 18 01"},  // packed privileges, one tag out
        {"ServiceItemRevisionMulti", "38 08 4A 01 65", "4A 01 65 38 08"},
        {"Attribute", "08 E8 07", "08 E8 07"},
        {"Attribute", "08 F7 07 12 00", "12 00 08 F7 07"},
        {"ShareInvite", "68 00 70 08 60 02", "68 00 70 08 60 02"},
        {"ShareInvite", "A2 01 00", "A2 01 00"},  // field 20, two-byte tag
        {"GroupInput", "1A 03 01 02 03 18 04", "18 01 18 02 18 03 18 04"},
        {"ShareInviteInput", "1A 02 01 02 18 03", "18 01 18 02 18 03"},
        {"KavoraService", "D2 01 03 01 02 03 D0 01 04", "D0 01 01 D0 01 02 D0 01 03 D0 01 04"},
        {"KavoraService", "D0 01 00 E0 01 01", "E0 01 01 D0 01 00"},
        {"KavoraService", "AA 01 04 0A 02 08 01 AA 01 04 0A 02 08 02",
         "AA 01 08 0A 02 08 01 0A 02 08 02"},          // second owner_perms merged
        {"FileSearchResult", "B8 01 09", "B8 01 09"},  // state is a plain number
        {"FileSearchResult", "A0 01 01 BA 01 00", "A0 01 01 BA 01 00"},  // mistyped 20 and 23
        {"ReportSpec", "0A 01 61 12 01 62", "12 01 62 0A 01 61"},
        {"ServiceitemMetadata", "32 02 08 01 32 02 10 02", "32 04 08 01 10 02"},
        {"ServiceitemMetadataList", "18 05 0A 00", "0A 00 18 05"},
        {"SendInviteEmailInput", "08 FF FF FF FF FF FF FF FF FF 01",
         "08 FF FF FF FF FF FF FF FF FF 01"},
        {"SearchResultList", "", ""},
        {"FSDLink", "0A 00", "0A 00"},
    };
    for (const Case& c : cases) {
        auto message = test::NewMessage(std::string("com.vorlinde.kavora.") + c.type);
        const std::string in = FromHex(c.in);
        ASSERT_TRUE(vxwire::ParsePartialBounded(*message, in.data(), in.size()))
            << c.type << " " << c.in;
        EXPECT_EQ(EncodeHex(*message), c.out) << c.type << " " << c.in;
    }
    // The undeclared number survives in the bytes, but the typed accessors show the field as
    // absent: type 30 reads as UNKNOWN_TYPE.
    kavora::Notification notification;
    ASSERT_TRUE(vxwire::ParseBounded(notification, FromHex("20 1E")));
    EXPECT_FALSE(notification.has_type());
    EXPECT_EQ(notification.type(), kavora::UNKNOWN_TYPE);
    kavora::FileSearchResult hit;
    ASSERT_TRUE(vxwire::ParseBounded(hit, FromHex("A0 01 01")));
    EXPECT_FALSE(hit.has_type());
}

// IsInitialized() goes down into present submessages and list elements, so one incomplete element
// spoils the whole answer. Absent optional submessages do not count, which is why an empty
// ShareInvite is complete.
TEST(CollaborationSchema, CompletenessFollowsRequiredFieldsDown) {
    // InviteOrve with its six required fields: 1, 2, 3, 4, 5 and 10.
    const std::string orve = "08 01 10 00 1A 00 20 00 28 00 50 02";
    struct Case {
        const char* type;
        std::string hex;
        bool complete;
    };
    // An undeclared number in a required enum field counts as missing: op 14 goes to the unknown
    // fields, so 08 0E 10 00 has no op. In the nested profile the lengths run 13, 11, 9, 7, 4, 2
    // from the outside in, so an edit at the core changes them all.
    const Case cases[] = {
        {"InviteOrve", orve, true},
        {"InviteOrve", "10 00 1A 00 20 00 28 00 50 02", false},  // deprecated 1 still required
        {"InviteOrve", "08 01 10 00 1A 00 20 00 28 00", false},
        {"ShareInvite", "", true},
        {"ShareInvite", "82 01 0C " + orve + " 82 01 00", false},
        {"ShareInviteList", "0A 05 82 01 02 08 01", false},
        {"ShareInviteReturnStatus", "1A 00", false},
        {"ShareInviteReturnStatus", "12 0F 82 01 0C " + orve, true},
        {"AllInviteList", "12 00 0A 03 82 01 00", false},
        {"TeamInviteReturnStatus", "1A 00", false},
        {"TeamInviteReturnStatus", "12 02 08 01", true},
        {"TeamInviteList", "0A 00 0A 00", true},
        {"OperationPermission", "08 01", false},
        {"OperationPermission", "08 01 10 00", true},
        {"OperationPermission", "08 0E 10 00", false},  // undeclared op
        {"KavoraService", "", true},
        {"KavoraService", "B2 01 04 0A 02 08 01", false},  // editor_perms lacks can_perform
        {"KavoraServiceList", "0A 07 B2 01 04 0A 02 08 01", false},
        {"UserProfile", "42 07 B2 01 04 0A 02 08 01", false},
        // A profile inside a group inside a profile is checked like the outer one.
        {"UserProfile", "32 0D 0A 0B 1A 09 42 07 B2 01 04 0A 02 08 01", false},
        {"UserProfile", "32 04 0A 02 1A 00 2A 00 4A 00", true},
        {"UserProfileList", "0A 09 42 07 B2 01 04 0A 02 08 01", false},
        {"GroupList", "0A 00 0A 02 1A 00", true},
        {"InstantShare", "0A 00 12 00", true},
        {"InstantShare", "0A 01 74", false},
        {"OffboardData", "0A 00 32 00", true},
        {"OffboardData", "0A 00 12 00 1A 00 22 00 2A 00", false},
    };
    for (const Case& c : cases) {
        auto message = test::NewMessage(std::string("com.vorlinde.kavora.") + c.type);
        const std::string bytes = FromHex(c.hex);
        ASSERT_TRUE(vxwire::ParsePartialBounded(*message, bytes.data(), bytes.size()))
            << c.type << " " << c.hex;
        EXPECT_EQ(message->IsInitialized(), c.complete) << c.type << " " << c.hex;
        // The same message can be reused because parsing clears it first.
        EXPECT_EQ(vxwire::ParseBounded(*message, bytes), c.complete) << c.type << " " << c.hex;
    }
}

// A new operation on the server must not make the create-service answer
// unreadable: its permission is left out; the rest is read as it came.
TEST(CollaborationAnswers, KavoraServiceLeavesOutUndeclaredOperations) {
    struct Case {
        const char* name;
        const char* hex;
        bool readable;
        int dropped;
        const char* kept;  // the service as read, encoded
    };
    // Removing a permission leaves its list present: AA 01 06 becomes AA 01 00, and three entries
    // of 6 bytes (hex 12 is 18) become two (0C is 12). The entries with op 99 (63) also lack
    // can_perform, yet the answer is readable, because they are gone before required fields are
    // checked. A declared op without can_perform, or an entry without op, still makes it
    // unreadable.
    const Case cases[] = {
        {"empty", "", true, 0, ""},
        {"undeclared op 14", "AA 01 06 0A 04 08 0E 10 01 E0 01 01", true, 1, "AA 01 00 E0 01 01"},
        {"declared ones keep their order",
         "B2 01 12 0A 04 08 02 10 01 0A 04 08 0E 10 00 0A 04 08 0D 10 00", true, 1,
         "B2 01 0C 0A 04 08 02 10 01 0A 04 08 0D 10 00"},
        {"one in each list", "AA 01 04 0A 02 08 63 B2 01 04 0A 02 08 63 BA 01 04 0A 02 08 63", true,
         3, "AA 01 00 B2 01 00 BA 01 00"},
        {"can_perform missing", "B2 01 04 0A 02 08 01", false, 0, nullptr},
        {"op missing", "BA 01 04 0A 02 10 01", false, 0, nullptr},
        {"cut short", "AA 01 06 0A 04 08 01", false, 0, nullptr},
    };
    for (const Case& c : cases) {
        kavora::KavoraService service;
        // A leftover value makes the clearing visible, on the unreadable rows as well.
        service.set_home("stale");
        // Starting from -1 shows that the count is written even on failure, where it has to be 0.
        int dropped = -1;
        EXPECT_EQ(ReadKavoraServiceAnswer(FromHex(c.hex), service, &dropped), c.readable) << c.name;
        EXPECT_FALSE(service.has_home()) << c.name;  // cleared first
        EXPECT_EQ(dropped, c.dropped) << c.name;
        if (c.kept != nullptr) {
            EXPECT_EQ(EncodeHex(service), c.kept) << c.name;
        }
    }
}

}  // namespace
}  // namespace vxschema
