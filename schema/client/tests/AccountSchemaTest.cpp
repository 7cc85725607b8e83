/*
 * Checks the account answers from both ends: the readers that turn bodies into results, and the
 * wire schema they rest on. Small builders make typical messages, which are encoded and read back,
 * while handwritten hex covers bodies that a builder would not produce, such as cut, incomplete or
 * undeclared input. The schema tests at the end pin exact bytes, defaults and completeness,
 * because the readers' rules for dropping actions and rejecting answers depend on them.
 */
#include "schema/client/AccountAnswers.h"

#include <gtest/gtest.h>

#include <string>

#include "schema/client/tests/TestHex.h"
#include "schema/common/WireParse.h"

namespace vxschema {
namespace {

using test::EncodeHex;
using test::FromHex;
using test::ToHex;

TEST(AccountErrorBody, MinorCodeIsReadWhateverElseIsWrong) {
    struct Case {
        const char* hex;
        int32_t minorCode;
    };
    // Tag 10 is field 2 as a varint, so 10 2E reads as 46. In "<html>" the first byte, 3C, is an
    // end-group tag for field 7 that no group opened, so parsing stops before any minor code is
    // read.
    const Case cases[] = {
        {"10 2E", 46},                             // type missing
        {"", 0},                                   // empty body
        {"0A 01 78 10 07", 7},                     // complete
        {"0A 01 78 10 2E 1A 05 61", 46},           // cut short after `error`
        {"1A 05 61", 0},                           // cut short before it
        {"10 2E 10 2F", 47},                       // the last occurrence wins
        {"10 FF FF FF FF FF FF FF FF FF 01", -1},  // negative, ten bytes
        {"3C 68 74 6D 6C 3E", 0},                  // "<html>": not protobuf
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ReadMinorCode(FromHex(c.hex)), c.minorCode) << c.hex;
    }
}

// A null `token` leaves the field absent, and a negative `minor` leaves out the error.
kx::BindResponse Binding(int32_t status, const char* token = nullptr, int32_t minor = -1) {
    kx::BindResponse binding;
    binding.set_http_return_code(status);
    if (token != nullptr) {
        binding.set_token(token);
    }
    if (minor >= 0) {
        // The error's type is required: without it the whole answer would be incomplete and read
        // as Unreadable instead of BindingFailed.
        binding.mutable_error()->set_type("bind");
        binding.mutable_error()->set_error(minor);
    }
    return binding;
}

// The tests below count on these values: user id 42, one orve with service id 7, and one declared
// action on each of the two.
kx::User SignedInUser() {
    kx::User user;
    user.set_id(42);
    user.add_actions()->set_type(kx::CREATE_PERSONAL_ORVE);
    kx::Orve* orve = user.add_orves();
    orve->set_service_id(7);
    orve->add_actions()->set_type(kx::BIND_TO_ORVE);
    return user;
}

// Bindings are added in the order given, which matters because the reader looks at the first one
// only.
std::string LoginBody(std::initializer_list<kx::BindResponse> bindings) {
    kx::LoginResponse answer;
    *answer.mutable_user() = SignedInUser();
    for (const kx::BindResponse& binding : bindings) {
        *answer.add_bind_response() = binding;
    }
    return test::Encode(answer);
}

TEST(LoginAnswer, FirstBindingDecides) {
    struct Case {
        const char* name;
        std::string body;
        AnswerResult result;
        std::optional<int32_t> bindingStatus;
        int32_t minorCode;
        std::optional<std::u16string> token;
    };
    // With no binding the status and token are empty optionals. A binding without a token still
    // succeeds and gives a token that is present but empty. In the UTF-8 cases C3 A9 becomes the
    // single character U+00E9, while in C3 28 the second byte cannot continue the first, so the
    // token is refused and status 200 is still reported.
    const Case cases[] = {
        {"no binding: the user alone", LoginBody({}), AnswerResult::Succeeded, {}, 0, {}},
        {"bound without token", LoginBody({Binding(200)}), AnswerResult::Succeeded, 200, 0, u""},
        {"first of two bindings", LoginBody({Binding(201, "t\xC3\xA9"), Binding(403, "x", 9)}),
         AnswerResult::Succeeded, 201, 0, u"t\u00E9"},
        {"refused binding",
         LoginBody({Binding(403, "x", 12)}),
         AnswerResult::BindingFailed,
         403,
         12,
         {}},
        {"refused without error",
         LoginBody({Binding(500)}),
         AnswerResult::BindingFailed,
         500,
         0,
         {}},
        {"status below 200",
         LoginBody({Binding(199, "x")}),
         AnswerResult::BindingFailed,
         199,
         0,
         {}},
        {"token not UTF-8",
         LoginBody({Binding(200, "\xC3\x28")}),
         AnswerResult::TokenNotText,
         200,
         0,
         {}},
    };
    for (const Case& c : cases) {
        kx::User user;
        const AnswerReading reading = ReadLoginAnswer(c.body, user);
        EXPECT_EQ(reading.result, c.result) << c.name;
        EXPECT_EQ(reading.bindingStatus, c.bindingStatus) << c.name;
        EXPECT_EQ(reading.minorCode, c.minorCode) << c.name;
        EXPECT_EQ(reading.token, c.token) << c.name;
        // The user is handed over whenever the answer could be read.
        EXPECT_EQ(user.id(), 42) << c.name;
        EXPECT_EQ(user.orves_size(), 1) << c.name;
    }
}

TEST(LoginAnswer, UnreadableAnswersFailAndLeaveTheUserAlone) {
    const std::string complete = LoginBody({Binding(200, "t")});
    struct Case {
        const char* name;
        std::string body;
    };
    // In the second body 08 C8 01 is a valid status of 200, but the user is missing. The fourth
    // has an empty user and a binding whose error is empty. In the last, the action holds only an
    // empty field 2: its type never arrived, so it is not dropped as undeclared and leaves the
    // answer incomplete.
    const Case cases[] = {
        {"empty: user missing", ""},
        {"bindings without user", FromHex("12 03 08 C8 01")},
        {"cut short", complete.substr(0, complete.size() - 1)},
        {"binding's error incomplete", FromHex("0A 00 12 02 1A 00")},
        {"action without any type", FromHex("0A 04 52 02 12 00")},
    };
    for (const Case& c : cases) {
        kx::User user;
        // The id is set beforehand so that an untouched user can be told from one that was cleared
        // or overwritten.
        user.set_id(5);
        const AnswerReading reading = ReadLoginAnswer(c.body, user);
        EXPECT_EQ(reading.result, AnswerResult::Unreadable) << c.name;
        EXPECT_FALSE(reading.Succeeded()) << c.name;
        EXPECT_EQ(user.id(), 5) << c.name;
    }
}

// A new action on the back end must not break every sign-in: the undeclared
// action is left out, everything else of the answer is kept as it came.
TEST(LoginAnswer, ActionOfUndeclaredTypeIsLeftOut) {
    // LoginResponse { user { actions { type: 999 } } }
    kx::User user;
    // E7 07 is 103 + 7 * 128 = 999. The lengths 05 and 03 cover the user and its one action.
    AnswerReading reading = ReadLoginAnswer(FromHex("0A 05 52 03 08 E7 07"), user);
    EXPECT_EQ(reading.result, AnswerResult::Succeeded);
    EXPECT_EQ(reading.droppedActions, 1);
    EXPECT_EQ(user.actions_size(), 0);

    // Known actions around it keep their order, on the user and on its orves.
    kx::Action undeclared;
    // The number goes in as an unknown varint under the type's own field number. On the wire this
    // looks the same as an action from a server that declares 777.
    undeclared.mutable_unknown_fields()->AddVarint(kx::Action::kTypeFieldNumber, 777);
    undeclared.set_url("new-step");
    kx::LoginResponse answer;
    kx::User* sent = answer.mutable_user();
    sent->add_actions()->set_type(kx::CREATE_PERSONAL_ORVE);
    *sent->add_actions() = undeclared;
    sent->add_actions()->set_type(kx::LOGIN_AS_OTHER_USER);
    kx::Orve* orve = sent->add_orves();
    orve->add_actions()->set_type(kx::BIND_TO_ORVE);
    *orve->add_actions() = undeclared;
    const std::string body = test::Encode(answer);

    reading = ReadLoginAnswer(body, user);
    ASSERT_EQ(reading.result, AnswerResult::Succeeded);
    // One action is dropped from the user and one from its orve; the count is the sum of both.
    EXPECT_EQ(reading.droppedActions, 2);
    ASSERT_EQ(user.actions_size(), 2);
    EXPECT_EQ(user.actions(0).type(), kx::CREATE_PERSONAL_ORVE);
    EXPECT_EQ(user.actions(1).type(), kx::LOGIN_AS_OTHER_USER);
    ASSERT_EQ(user.orves(0).actions_size(), 1);
    EXPECT_EQ(user.orves(0).actions(0).type(), kx::BIND_TO_ORVE);

    // What is written for known values does not change.
    kx::Action known;
    known.set_type(kx::BIND_TO_ORVE);
    // C9 01 is 73 + 128 = 201, the number of BIND_TO_ORVE.
    EXPECT_EQ(EncodeHex(known), "08 C9 01");
}

TEST(OrveAnswer, MissingBindingFailsButHandsOverTheOrve) {
    kx::OrveResponse answer;
    answer.mutable_orve()->set_service_id(9);
    answer.mutable_orve()->set_name("Personal");
    kx::Orve orve;
    AnswerReading reading = ReadOrveAnswer(test::Encode(answer), orve);
    EXPECT_EQ(reading.result, AnswerResult::BindingMissing);
    EXPECT_FALSE(reading.Succeeded());
    // The status is present and 0 here, whereas a login answer without a binding leaves it empty.
    EXPECT_EQ(reading.bindingStatus, 0);
    EXPECT_EQ(reading.minorCode, 0);
    EXPECT_FALSE(reading.token);
    EXPECT_EQ(orve.service_id(), 9);
    EXPECT_EQ(orve.name(), "Personal");

    *answer.mutable_bind_response() = Binding(200, "tok");
    // An action with the undeclared type 4000 is added, to show that dropping works on the orve's
    // list as well.
    answer.mutable_orve()->add_actions()->mutable_unknown_fields()->AddVarint(1, 4000);
    reading = ReadOrveAnswer(test::Encode(answer), orve);
    EXPECT_EQ(reading.result, AnswerResult::Succeeded);
    EXPECT_EQ(reading.token, u"tok");
    EXPECT_EQ(reading.droppedActions, 1);
    EXPECT_EQ(orve.actions_size(), 0);

    *answer.mutable_bind_response() = Binding(409, nullptr, 3);
    reading = ReadOrveAnswer(test::Encode(answer), orve);
    // The refused binding replaced the earlier one entirely. The minor code 3 comes from its
    // error, since no token was given.
    EXPECT_EQ(reading.result, AnswerResult::BindingFailed);
    EXPECT_EQ(reading.bindingStatus, 409);
    EXPECT_EQ(reading.minorCode, 3);

    // An empty field 2 without the orve is incomplete, so the result is Unreadable and not
    // BindingFailed.
    EXPECT_EQ(ReadOrveAnswer(FromHex("12 00"), orve).result, AnswerResult::Unreadable);
}

TEST(UserAnswer, ReadsOrvesAndActionsInWireOrder) {
    kx::User sent = SignedInUser();
    sent.add_orves()->set_service_id(8);
    // Type 501 is undeclared, so of the two actions sent only the first is left after reading.
    sent.add_actions()->mutable_unknown_fields()->AddVarint(1, 501);
    sent.set_resolution_pending(kx::User::NON_BLOCKING);
    kx::User user;
    ASSERT_TRUE(ReadUserAnswer(test::Encode(sent), user));
    ASSERT_EQ(user.orves_size(), 2);
    EXPECT_EQ(user.orves(0).service_id(), 7);
    EXPECT_EQ(user.orves(1).service_id(), 8);
    EXPECT_EQ(user.actions_size(), 1);
    EXPECT_EQ(user.resolution_pending(), kx::User::NON_BLOCKING);

    // Copied before the failing read, so that the whole message can be compared afterwards and not
    // just one field.
    kx::User kept = user;
    EXPECT_FALSE(ReadUserAnswer(FromHex("52 02 12 00"), user));  // action with no type at all
    EXPECT_EQ(user.SerializePartialAsString(), kept.SerializePartialAsString());

    // A user has no required fields of its own, so an empty body is a complete answer. It replaces
    // the old content, which is why the pending resolution set above is gone.
    ASSERT_TRUE(ReadUserAnswer("", user));
    EXPECT_FALSE(user.has_resolution_pending());
    EXPECT_EQ(user.resolution_pending(), kx::User::NONE);
}

TEST(AccountFields, ReadingRules) {
    kx::User user = SignedInUser();
    user.add_actions()->set_type(kx::LOGIN_AS_OTHER_USER);
    user.add_actions()->set_type(kx::CREATE_PERSONAL_ORVE);
    // Comparing addresses shows which element was found: the type occurs at index 0 and again at
    // index 2, and the first is returned.
    EXPECT_EQ(FindAction(user.actions(), kx::CREATE_PERSONAL_ORVE), &user.actions(0));
    EXPECT_EQ(FindAction(user.actions(), kx::LOGIN_AS_OTHER_USER), &user.actions(1));
    EXPECT_EQ(FindAction(user.actions(), kx::BIND_TO_ORVE), nullptr);

    // Ids are unsigned decimal text; two orves of one service: the first wins.
    user.set_id(-1);
    // Read as unsigned 64-bit, -1 is 2^64 - 1.
    EXPECT_EQ(UserIdOf(user), u"18446744073709551615");
    kx::Orve* twin = user.add_orves();
    twin->set_service_id(7);
    twin->set_name("second");
    EXPECT_EQ(VaultIdOf(user.orves(0)), u"7");
    EXPECT_EQ(FindOrveForVault(user, u"7"), &user.orves(0));
    // Vault ids are compared as text, so a leading zero makes a different id although the number
    // is the same.
    EXPECT_EQ(FindOrveForVault(user, u"07"), nullptr);
    EXPECT_EQ(FindOrveForVault(user, u"8"), nullptr);

    struct Case {
        const char* value;
        bool set;
    };
    for (const Case& c : {Case{"1", true}, Case{"1 ", false}, Case{"true", false}, Case{"", false},
                          Case{"0", false}}) {
        kx::Orve_AttributeValue attribute;
        attribute.set_value(c.value);
        EXPECT_EQ(IsAttributeSet(attribute), c.set) << '"' << c.value << '"';
    }
    kx::Orve orve;
    EXPECT_FALSE(IsAttributeSet(orve.attributes().desktop_sync_disabled()));  // absent
}

TEST(AccountSchema, GoldenEncodings) {
    kx::Orve_Attributes attributes;
    attributes.mutable_team_member_domain()->set_value("1");
    // CA 3E is the tag 74 + 62 * 128 = 8010, which is field 1001 with wire type 2. The nested
    // message then holds the text "1", byte 31.
    EXPECT_EQ(EncodeHex(attributes), "CA 3E 03 0A 01 31");

    kx::Error error;
    error.set_type("t");
    error.set_error(-1);
    // A negative int32 is sign-extended to 64 bits before it is written, so -1 takes ten bytes.
    EXPECT_EQ(EncodeHex(error), "0A 01 74 10 FF FF FF FF FF FF FF FF FF 01");

    kx::TeamMember member;
    member.set_status(kx::TeamMember::OWNER);  // present although 0
    member.add_folder_ids(1);
    member.add_folder_ids(2);
    // Tag 28 is field 5 with the value 0, written because it was set. The folder ids repeat tag 40
    // for each element, so the list is not packed.
    EXPECT_EQ(EncodeHex(member), "28 00 40 01 40 02");

    kx::Action action;
    action.set_type(kx::CREATE_PERSONAL_ORVE);
    action.set_next_login(kx::OTHER_CREDENTIAL);
    // 67 is 103, the number of CREATE_PERSONAL_ORVE; tag 18 is field 3.
    EXPECT_EQ(EncodeHex(action), "08 67 18 02");
}

TEST(AccountSchema, UndeclaredEnumNumbersAreKeptAside) {
    struct Case {
        const char* type;
        const char* in;
        const char* out;
    };
    // Unknown fields are written after the known ones, which is why the order changes. In the
    // third case the packed 0D under field 2 comes back as 10 0D, a single varint with its own
    // tag.
    const Case cases[] = {
        // TeamMember.status 7 is no status: kept, and `status` reads OWNER.
        {"com.vorlinde.kx.TeamMember", "28 07 1A 01 61", "1A 01 61 28 07"},
        // One element per tag: 14 is kept under its field number.
        {"com.vorlinde.kx.Orve.ServiceItemActionSet", "08 01 08 0E 08 02", "08 01 08 02 08 0E"},
        // Packed input comes back one tag per element.
        {"com.vorlinde.kx.Orve.ServiceItemActionSet", "0A 02 01 02 12 01 0D", "08 01 08 02 10 0D"},
        // Orve fields 7 and 12 are not declared.
        {"com.vorlinde.kx.Orve", "38 01 08 07 60 02", "08 07 38 01 60 02"},
    };
    for (const Case& c : cases) {
        auto message = test::NewMessage(c.type);
        ASSERT_TRUE(
            vxwire::ParsePartialBounded(*message, FromHex(c.in).data(), FromHex(c.in).size()))
            << c.type << " " << c.in;
        EXPECT_EQ(EncodeHex(*message), c.out) << c.type << " " << c.in;
    }
    kx::TeamMember member;
    ASSERT_TRUE(vxwire::ParseBounded(member, FromHex("28 07")));
    // The getter alone would report a member with an undeclared status as OWNER, so code that
    // cares must ask has_status() first.
    EXPECT_FALSE(member.has_status());
    EXPECT_EQ(member.status(), kx::TeamMember::OWNER);

    // A packed run keeps only its declared elements in the list.
    kx::Orve_ServiceItemActionSet set;
    ASSERT_TRUE(vxwire::ParseBounded(set, FromHex("0A 03 01 0E 02")));
    // The run holds 1, 14 and 2. The undeclared 14 is taken out, so 2 moves up to index 1.
    ASSERT_EQ(set.owner_actions_size(), 2);
    EXPECT_EQ(set.owner_actions(1), kx::Orve_ServiceItemActionSet::OP_DOWNLOAD);
}

TEST(AccountSchema, DefaultsAndCompleteness) {
    const kx::User user;
    EXPECT_EQ(user.resolution_pending(), kx::User::NONE);
    const kx::Orve orve;
    EXPECT_EQ(orve.type(), kx::Orve::PERSONAL);
    EXPECT_EQ(orve.role(), kx::Orve::TEAM_ROLE_OWNER);
    EXPECT_FALSE(orve.attributes().has_desktop_sync_disabled());
    const kx::Action action;
    // An unset type reads as a real action, which is why FindAction tests has_type() before
    // comparing.
    EXPECT_EQ(action.type(), kx::CHANGE_EMAIL_ADDRESS);
    EXPECT_EQ(action.next_login(), kx::THIS_CREDENTIAL);
    EXPECT_EQ(kx::UserResolution_Cause().code(), kx::UserResolution::TEAM_INVITE_SAME_IDP);

    struct Case {
        const char* type;
        const char* hex;
        bool complete;
    };
    // The incomplete cases are well-formed bytes that lack a required field, some of them one or
    // two messages down. 08 65 is action type 101 and complete, while 08 E7 07 is 999, which goes
    // to the unknown fields and leaves the type unset.
    const Case cases[] = {
        {"com.vorlinde.kx.Action", "", false},
        {"com.vorlinde.kx.Action", "08 65", true},
        {"com.vorlinde.kx.Action", "08 E7 07", false},  // undeclared type
        {"com.vorlinde.kx.Error", "0A 00", false},
        {"com.vorlinde.kx.Error", "0A 00 10 00", true},
        {"com.vorlinde.kx.UserResolution", "08 00", false},
        {"com.vorlinde.kx.UserResolution", "08 00 12 00", false},  // cause lacks code
        {"com.vorlinde.kx.UserResolution", "08 00 12 02 08 01", true},
        {"com.vorlinde.kx.BindResponse", "1A 02 10 01", false},
        {"com.vorlinde.kx.UserBulkResponse", "0A 04 12 02 10 01", false},
        {"com.vorlinde.kx.TeamMemberBulkResponse", "0A 02 08 01", true},
        {"com.vorlinde.kx.Users", "0A 02 52 00", false},
        {"com.vorlinde.kx.OrveResponse", "0A 00", true},
        {"com.vorlinde.kx.LoginResponse", "0A 00 12 00", true},
    };
    for (const Case& c : cases) {
        auto message = test::NewMessage(c.type);
        const std::string bytes = FromHex(c.hex);
        // A missing required field does not fail the partial parse. The answer readers rely on
        // this to drop undeclared actions before they ask for completeness.
        EXPECT_TRUE(vxwire::ParsePartialBounded(*message, bytes.data(), bytes.size())) << c.type;
        EXPECT_EQ(message->IsInitialized(), c.complete) << c.type << " " << c.hex;
        // ParseBounded also demands completeness, so for these well-formed bodies its result
        // equals IsInitialized().
        EXPECT_EQ(vxwire::ParseBounded(*message, bytes), c.complete) << c.type << " " << c.hex;
    }
}

}  // namespace
}  // namespace vxschema
