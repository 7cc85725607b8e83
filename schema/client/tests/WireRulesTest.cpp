// The one parse helper's rules, which every answer read from the network
// goes through: bounded size and nesting, and no message that ends early.
#include <gtest/gtest.h>

#include "schema/client/Schemas.h"
#include "schema/client/tests/TestHex.h"
#include "schema/common/WireParse.h"

namespace vxschema {
namespace {

using test::FromHex;

TEST(WireRules, MalformedInputFailsBothParses) {
    struct Case {
        const char* name;
        const char* type;
        const char* hex;
    };
    // A tag is the field number times 8 plus the wire type: 0C is field 1 with type 4 (end group),
    // 0E and 0F are field 1 with the undefined types 6 and 7, and 02 is field 0. In 32 05 78,
    // field 6 claims five bytes but only one follows.
    const Case cases[] = {
        {"string cut short", "com.vorlinde.kavora.ServiceItem", "08 01 32 05 78"},
        {"varint cut short", "com.vorlinde.kavora.ServiceItem", "08 FF"},
        {"ten-byte varint overflows", "com.vorlinde.kavora.ServiceItem",
         "08 FF FF FF FF FF FF FF FF FF FF 01"},
        {"zero tag mid-input", "com.vorlinde.kavora.ServiceItem", "08 01 00 10 02"},
        {"zero tag at the end", "com.vorlinde.kavora.ServiceItem", "08 01 00"},
        {"end-group tag", "com.vorlinde.kavora.ServiceItem", "08 01 0C 10 02"},
        {"end-group inside an element", "com.vorlinde.kavora.ServiceItemList", "0A 03 08 01 0C"},
        {"wire type 6", "com.vorlinde.kavora.ServiceItem", "0E"},
        {"wire type 7", "com.vorlinde.kavora.ServiceItem", "0F"},
        {"length beyond the input", "com.vorlinde.kavora.EndpointList", "0A 05 08 01"},
        {"element cut short", "com.vorlinde.kavora.ServiceItemRevisionList", "0A 04 08 01 32 05"},
        {"field number 0", "com.vorlinde.kx.User", "02 00"},
        {"payload cut short", "com.vorlinde.kavora.vepo.VepoPayload", "08 01 10 07 1A 02 61"},
    };
    for (const Case& c : cases) {
        auto message = test::NewMessage(c.type);
        const std::string bytes = FromHex(c.hex);
        EXPECT_FALSE(vxwire::ParseBounded(*message, bytes)) << c.name;
        // The partial parse relaxes only the check for required fields, so malformed bytes must
        // fail it as well.
        EXPECT_FALSE(vxwire::ParsePartialBounded(*message, bytes.data(), bytes.size())) << c.name;
    }
}

// A profile with `levels` messages nested below it: its groups, a group, a
// member profile, its groups, ...
std::string NestedProfile(int levels) {
    kavora::UserProfile outer;
    kavora::UserProfile* profile = &outer;
    kavora::GroupList* groups = nullptr;
    kavora::Group* group = nullptr;
    for (int level = 1; level <= levels; ++level) {
        // The three steps repeat in a fixed order, each using the pointer set by the one before:
        // level 1 adds groups, level 2 a group, level 3 a member, and level 4 the groups of that
        // member. Level 64 ends on a groups list, since 64 % 3 is 1. The innermost message is
        // empty but still encoded, so it counts as a level.
        switch (level % 3) {
            case 1:
                groups = profile->mutable_groups();
                break;
            case 2:
                group = groups->add_groups();
                break;
            default:
                profile = group->add_members();
                break;
        }
    }
    return test::Encode(outer);
}

TEST(WireRules, NestingDeeperThan64Fails) {
    kavora::UserProfile profile;
    // The outermost profile isn't counted, so exactly kMaxNestingDepth messages below it still
    // parse and one more fails.
    EXPECT_TRUE(vxwire::ParseBounded(profile, NestedProfile(64)));
    const std::string tooDeep = NestedProfile(65);
    EXPECT_FALSE(vxwire::ParseBounded(profile, tooDeep));
    EXPECT_FALSE(vxwire::ParsePartialBounded(profile, tooDeep.data(), tooDeep.size()));
}

TEST(WireRules, InputOver64MiBIsRefusedUnread) {
    kavora::GenericList list;
    // One byte over the limit, 67108865 in all, so the size check returns before a stream is set
    // up.
    std::string big(vxwire::kMaxMessageBytes + 1, '\0');
    EXPECT_FALSE(vxwire::ParseBounded(list, big));
    EXPECT_FALSE(vxwire::ParsePartialBounded(list, big.data(), big.size()));
    // Null data is refused only with a non-zero size; null with size 0 is an empty message, which
    // parses.
    EXPECT_FALSE(vxwire::ParseBounded(list, nullptr, 3));
    EXPECT_TRUE(vxwire::ParseBounded(list, nullptr, 0));
}

TEST(WireRules, ParsingClearsFirstAndKeepsWhatWasReadOnFailure) {
    kx::Error error;
    error.set_message("old");
    // 10 2E is well formed, field 2 with value 46, so the failure comes from a required field left
    // unset. The old message text is gone, yet 46 stays: false does not mean the message is empty.
    EXPECT_FALSE(vxwire::ParseBounded(error, FromHex("10 2E")));
    EXPECT_FALSE(error.has_message());
    EXPECT_EQ(error.error(), 46);

    kavora::ServiceItem item;
    // The id 9 is read before the name, which claims five bytes and has one, breaks the parse.
    EXPECT_FALSE(vxwire::ParseBounded(item, FromHex("08 09 32 05 78")));
    EXPECT_EQ(item.id(), 9u);
}

}  // namespace
}  // namespace vxschema
