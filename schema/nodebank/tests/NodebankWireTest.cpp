// Wire bytes of the node store's bodies: golden vectors, required fields,
// defaults, unknown fields, and properties of a type this schema lacks.
#include <gtest/gtest.h>

#include <google/protobuf/util/message_differencer.h>

#include "schema/common/WireParse.h"
#include "schema/nodebank/NodebankSchema.h"
#include "schema/nodebank/tests/Samples.h"

namespace {

using namespace vxschema::nodebanktest;
using google::protobuf::Message;
using google::protobuf::util::MessageDifferencer;
using vxschema::CheckPropertyType;
using vxschema::PropertyTypeState;

bool ParsePartial(Message& message, const std::string& bytes) {
    return vxwire::ParsePartialBounded(message, bytes.data(), bytes.size());
}

TEST(NodebankWire, GoldenVectorsEncodeAndDecode) {
    for (const Golden& golden : Goldens()) {
        SCOPED_TRACE(golden.name);
        std::unique_ptr<Message> built = golden.build();
        std::string encoded;
        ASSERT_TRUE(built->SerializeToString(&encoded));
        EXPECT_EQ(ToHex(encoded), golden.hex);

        std::unique_ptr<Message> parsed(built->New());
        ASSERT_TRUE(vxwire::ParseBounded(*parsed, FromHex(golden.hex)));
        EXPECT_TRUE(MessageDifferencer::Equals(*parsed, *built)) << parsed->DebugString();
        EXPECT_EQ(ToHex(parsed->SerializeAsString()), golden.hex);
    }
}

TEST(NodebankWire, ReadersSeeTheValuesTheServerSent) {
    wire::GetChangeListResponse2 changes;
    ASSERT_TRUE(vxwire::ParseBounded(changes, FromHex(Goldens()[0].hex)));
    EXPECT_EQ(changes.timestamp(), 1700000000u);
    ASSERT_EQ(changes.bags_size(), 2);
    const wire::PropertyBagAttributes& attributes = changes.bags(0).attributes();
    EXPECT_EQ(attributes.path(), "/1/Agent");
    EXPECT_EQ(attributes.modified(), 150u);
    EXPECT_EQ(changes.bags(0).properties(1).type(), wire::Property::TID_REF);
    EXPECT_EQ(changes.bags(1).properties_size(), 0);
    ASSERT_EQ(changes.challenges_size(), 1);
    EXPECT_EQ(changes.challenges(0).challenge(), std::string("\x01\x02\x03", 3));
    EXPECT_EQ(changes.challenges(0).session_id(), 9u);

    // A payload without origin decodes with origin unset, not empty.
    wire::NodeBankVepoPayload payload;
    ASSERT_TRUE(vxwire::ParseBounded(payload, std::string()));
    EXPECT_FALSE(payload.has_origin());

    wire::PutPBagMultiResponse reply;
    ASSERT_TRUE(vxwire::ParseBounded(reply, FromHex("0a050a01411000")));
    EXPECT_FALSE(reply.has_modified());
}

// Every required field of the messages the pull and push use: a body without
// it is refused by the parse helper, and kept by the partial parse.
TEST(NodebankWire, MissingRequiredFieldFailsTheParse) {
    google::protobuf::LogSilencer quiet;  // the refusals are expected
    for (const Golden& golden : Goldens()) {
        std::unique_ptr<Message> sample = golden.build();
        const google::protobuf::Descriptor* descriptor = sample->GetDescriptor();
        for (int i = 0; i < descriptor->field_count(); ++i) {
            const google::protobuf::FieldDescriptor* field = descriptor->field(i);
            if (!field->is_required()) {
                continue;
            }
            SCOPED_TRACE(std::string(golden.name) + " without " + field->name());
            std::unique_ptr<Message> partial(sample->New());
            partial->CopyFrom(*sample);
            partial->GetReflection()->ClearField(partial.get(), field);
            const std::string bytes = partial->SerializePartialAsString();

            std::unique_ptr<Message> parsed(sample->New());
            EXPECT_FALSE(vxwire::ParseBounded(*parsed, bytes));
            EXPECT_TRUE(ParsePartial(*parsed, bytes));
            EXPECT_FALSE(parsed->IsInitialized());
        }
    }

    // Deep inside a change list: a bag whose attributes lack `modified`.
    wire::GetChangeListResponse2 changes = ChangeList();
    changes.mutable_bags(1)->mutable_attributes()->clear_modified();
    wire::GetChangeListResponse2 parsed;
    EXPECT_FALSE(vxwire::ParseBounded(parsed, changes.SerializePartialAsString()));
}

TEST(NodebankWire, ExplicitDefaultsReadBackAndStayOffTheWire) {
    wire::GetChangeListRequest request;
    EXPECT_EQ(request.path(), "/");
    EXPECT_FALSE(request.has_path());
    request.set_path("/1/Agent");
    request.clear_path();
    EXPECT_EQ(request.path(), "/");
    request.set_since(5);
    EXPECT_EQ(ToHex(request.SerializePartialAsString()), "0805");
    request.set_path("/");
    EXPECT_EQ(ToHex(request.SerializePartialAsString()), "080512012f");

    wire::CreatePBagRequest create;
    EXPECT_EQ(create.mode(), 256u);
    EXPECT_FALSE(create.has_mode());
    wire::PutPBagMultiRequest put;
    EXPECT_TRUE(put.all_or_none());
    EXPECT_FALSE(put.has_all_or_none());
    EXPECT_EQ(put.SerializePartialAsString(), "");

    // Parsing a body that leaves them out gives the defaults too.
    ASSERT_TRUE(ParsePartial(create, FromHex("0a012f")));
    EXPECT_EQ(create.mode(), 256u);

    // The others take their type's default.
    wire::Property property;
    EXPECT_EQ(property.type(), wire::Property::TID_NIL);
    EXPECT_EQ(property.data_bool(), 0u);
}

// Fields a newer server adds, at every level and of every wire type, survive
// a parse and a re-encode byte for byte.
TEST(NodebankWire, UnknownFieldsAreKeptThroughARoundTrip) {
    struct Case {
        const char* name;
        std::unique_ptr<Message> message;
        const char* hex;
    };
    Case cases[] = {
        {"change list", std::make_unique<wire::GetChangeListResponse2>(),
         // timestamp 1; one bag whose attributes carry field 9 and whose
         // property carries field 15; the bag itself carries field 3; then
         // fixed32, fixed64, a large field number and a group at the top.
         "0801"
         "1225"
         "0a130a022f3110011801200228023000"
         "4a036e6577"
         "120a0a01411002220178"
         "7805"
         "1a020102"
         "3d01020304"
         "410102030405060708"
         "a0062a"
         "4b08014c"},
        {"push reply", std::make_unique<wire::PutPBagMultiResponse>(),
         "0a070a014110002007"
         "10056a00"},
        {"payload", std::make_unique<wire::NodeBankVepoPayload>(), "0a0141120142"},
        // A property of an undeclared type: the number comes back last.
        {"property", std::make_unique<wire::Property>(), "0a01412201781063"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(vxwire::ParseBounded(*c.message, FromHex(c.hex)));
        EXPECT_EQ(ToHex(c.message->SerializeAsString()), c.hex);

        std::unique_ptr<Message> copy(c.message->New());
        copy->CopyFrom(*c.message);
        EXPECT_EQ(ToHex(copy->SerializeAsString()), c.hex);
    }

    wire::GetChangeListResponse2 changes;
    ASSERT_TRUE(vxwire::ParseBounded(changes, FromHex(cases[0].hex)));
    EXPECT_EQ(changes.unknown_fields().field_count(), 4);
    EXPECT_EQ(changes.bags(0).attributes().unknown_fields().field(0).number(), 9);
    EXPECT_EQ(changes.bags(0).properties(0).data_string(), "x");
}

TEST(NodebankWire, CheckPropertyTypeTellsUnreadableProperties) {
    struct Case {
        const char* hex;
        PropertyTypeState state;
        uint64_t unknownType;
    };
    const Case cases[] = {
        {"0a01411002", PropertyTypeState::Known, 0},
        {"0a01411000", PropertyTypeState::Known, 0},
        {"0a01411008", PropertyTypeState::Known, 0},
        {"0a01411009", PropertyTypeState::Unknown, 9},
        {"0a01411063", PropertyTypeState::Unknown, 99},
        // -1 as a ten-byte varint.
        {"0a014110ffffffffffffffffff01", PropertyTypeState::Unknown, ~uint64_t(0)},
        // An undeclared number followed by a declared one: the last counts.
        {"0a014110631002", PropertyTypeState::Known, 0},
        {"0a0141", PropertyTypeState::Missing, 0},
        // Field 2 under the wrong wire type carries no type number.
        {"0a01411202abcd", PropertyTypeState::Missing, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hex);
        wire::Property property;
        ASSERT_TRUE(ParsePartial(property, FromHex(c.hex)));
        uint64_t unknownType = 0;
        EXPECT_EQ(CheckPropertyType(property, &unknownType), c.state);
        EXPECT_EQ(unknownType, c.unknownType);
    }
}

// A property whose type is newer than this schema costs that property only:
// the change list parses, and every other bag and property reads as sent.
TEST(NodebankWire, UnknownPropertyTypeLeavesTheChangeListReadable) {
    const std::string hex =
        "0805"                               // timestamp 5
        "1238"                               // bag
        "0a0e0a022f3110011801200228023000"   //   attributes "/1"
        "120a0a014110022203616e6e"           //   "A": string "ann"
        "120a0a034e657710634201ff"           //   "New": type 99, 1 byte
        "12070a034b69641008"                 //   "Kid": reference
        "12050a034f6464"                     //   "Odd": no type
        "1210"                               // bag
        "0a0e0a022f3210011801200928023000";  //   attributes "/2", modified 9
    wire::GetChangeListResponse2 changes;
    ASSERT_TRUE(vxwire::ParseBounded(changes, FromHex(hex)));
    EXPECT_EQ(changes.timestamp(), 5u);
    ASSERT_EQ(changes.bags_size(), 2);
    EXPECT_EQ(changes.bags(1).attributes().modified(), 9u);

    const wire::ReadPBagResponse& bag = changes.bags(0);
    ASSERT_EQ(bag.properties_size(), 4);
    struct Expected {
        const char* name;
        PropertyTypeState state;
    };
    const Expected expected[] = {{"A", PropertyTypeState::Known},
                                 {"New", PropertyTypeState::Unknown},
                                 {"Kid", PropertyTypeState::Known},
                                 {"Odd", PropertyTypeState::Missing}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(bag.properties(i).name(), expected[i].name);
        EXPECT_EQ(CheckPropertyType(bag.properties(i)), expected[i].state) << expected[i].name;
    }
    EXPECT_EQ(bag.properties(0).data_string(), "ann");
    EXPECT_EQ(bag.properties(2).type(), wire::Property::TID_REF);
    // The unread property keeps its bytes, in case it is passed on.
    EXPECT_EQ(bag.properties(1).data_binary(), "\xff");
}

TEST(NodebankWire, SearchEntitiesAreWrittenOneTagEach) {
    wire::MultiEntitySearchRequest search;
    search.add_entity(1);
    search.add_entity(300);
    search.set_pattern("*");
    EXPECT_EQ(ToHex(search.SerializeAsString()), "080108ac0212012a");

    // A packed form from a peer is read all the same.
    ASSERT_TRUE(vxwire::ParseBounded(search, FromHex("0a0301ac0212012a")));
    ASSERT_EQ(search.entity_size(), 2);
    EXPECT_EQ(search.entity(1), 300u);
}

TEST(NodebankWire, ParseHelperBoundsNestingOfChangeLists) {
    // Unknown groups nested `levels` deep after the timestamp: the helper's
    // depth limit refuses deep nesting rather than recursing into it.
    auto nested = [](int levels) {
        std::string hex = "0801";
        for (int i = 0; i < levels; ++i) {
            hex += "4b";
        }
        for (int i = 0; i < levels; ++i) {
            hex += "4c";
        }
        return FromHex(hex);
    };
    wire::GetChangeListResponse2 changes;
    EXPECT_TRUE(vxwire::ParseBounded(changes, nested(vxwire::kMaxNestingDepth - 4)));
    EXPECT_FALSE(vxwire::ParseBounded(changes, nested(vxwire::kMaxNestingDepth + 1)));
    EXPECT_FALSE(vxwire::ParseBounded(changes, FromHex("0801120a0a08")));  // truncated bag
}

}  // namespace
