// The four schema files as registered at load: headers, every message's
// fields (number, name, label, type, default) and every enum's members.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <string>

#include "DSExport.pb.h"
#include "schema/nodebank/NodebankSchema.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
namespace wire = vxschema::nodebank;
namespace consts = vxschema::nodebankconsts;
namespace platformconsts = vxschema::platformconsts;

// Cuts the package and the dot after it, but keeps the names of enclosing messages, so a nested
// type comes out as PutPBagMultiResponse.Result. With an empty package there is no dot to skip,
// and cutting would lose the first letter: DSExport would become SExport. The prefix is not
// compared, so the name must really belong to the package.
std::string LocalName(const std::string& fullName, const std::string& package) {
    return package.empty() ? fullName : fullName.substr(package.size() + 1);
}

// Gives the default as written in the schema, with a leading space so that it can follow the type
// name directly, as in ' =256' or ' ="/"'. A field without an explicit default gives an empty
// text, although its getter would still return zero or an empty value.
std::string DefaultText(const FieldDescriptor* field) {
    if (!field->has_default_value()) {
        return "";
    }
    switch (field->cpp_type()) {
        // This case covers string and bytes fields alike, since both have the same C++ type.
        case FieldDescriptor::CPPTYPE_STRING:
            return " =\"" + field->default_value_string() + "\"";
        case FieldDescriptor::CPPTYPE_UINT32:
            return " =" + std::to_string(field->default_value_uint32());
        case FieldDescriptor::CPPTYPE_BOOL:
            return field->default_value_bool() ? " =true" : " =false";
        // Defaults of other kinds become a question mark. No expected text contains one, so adding
        // such a default to a schema makes its test fail until a case is written here.
        default:
            return " =?";
    }
}

// Appends one line with each member's name and number, in the order of declaration.
void DescribeEnum(const EnumDescriptor* type, const std::string& package, std::string& out) {
    out += "enum " + LocalName(type->full_name(), package) + ":";
    // The index is a position, not the member's number: in VEPOChannel index 0 is SC_State with
    // number 1, and the numbers skip 6.
    for (int i = 0; i < type->value_count(); ++i) {
        out += " " + type->value(i)->name() + " " + std::to_string(type->value(i)->number());
    }
    out += "\n";
}

// Appends a line for the message, then its enums, then its nested messages through recursion. The
// expected texts depend on this order: Property is followed by Property.DataTypeID, and
// PutPBagMultiResponse by its Result.
void DescribeMessage(const Descriptor* type, const std::string& package, std::string& out) {
    out += LocalName(type->full_name(), package) + ":";
    // Indexed by the descriptor's label, which is 1 for optional, 2 for required and 3 for
    // repeated. The empty first entry just fills index 0, which no label uses.
    const char* labels[] = {"", "o", "r", "*"};
    // Fields come in the order of declaration, so moving one within the schema changes the text
    // even if its number stays the same.
    for (int i = 0; i < type->field_count(); ++i) {
        const FieldDescriptor* field = type->field(i);
        // For scalars this is the schema keyword, such as uint64. For message and enum fields it
        // would just say "message" or "enum", so the branches below put in the name of the type
        // itself.
        std::string typeName = field->type_name();
        if (field->message_type() != nullptr) {
            typeName = LocalName(field->message_type()->full_name(), package);
        } else if (field->enum_type() != nullptr) {
            typeName = LocalName(field->enum_type()->full_name(), package);
        }
        out += ' ';
        // Gives, for example, ' 2 mode r uint32 =256;'. Packing is shown because it changes the
        // bytes on the wire; the repeated uint64 in MultiEntitySearchRequest is expected without
        // it, as is the proto2 default.
        out += std::to_string(field->number()) + " " + field->name() + " " +
               labels[field->label()] + " " + typeName + DefaultText(field) +
               (field->is_packed() ? " packed" : "") + ";";
    }
    out += "\n";
    for (int i = 0; i < type->enum_type_count(); ++i) {
        DescribeEnum(type->enum_type(i), package, out);
    }
    for (int i = 0; i < type->nested_type_count(); ++i) {
        // Passes the same package on, so a nested type keeps the name of its parent in front.
        DescribeMessage(type->nested_type(i), package, out);
    }
}

// Turns a whole schema file into text: one header line, then the top-level enums, then the
// messages with what they nest. Comparing a single string means that an added, removed, renumbered
// or relabelled field shows up as a difference without a check of its own.
std::string Describe(const FileDescriptor* file) {
    std::string out = file->name() + " package=" + file->package() + " syntax=" +
                      (file->syntax() == FileDescriptor::SYNTAX_PROTO2 ? "proto2" : "other");
    const auto& options = file->options();
    // Java package and optimize_for are printed just when the schema sets them. The check matters
    // for optimize_for, whose default is also SPEED: without it, DSExport.proto, which sets
    // neither option, would look as if it did.
    if (options.has_java_package()) {
        out += " java_package=" + options.java_package();
    }
    if (options.has_optimize_for()) {
        out += options.optimize_for() == google::protobuf::FileOptions::SPEED
                   ? " optimize_for=SPEED"
                   : " optimize_for=?";
    }
    // Of the four files, just NodebankConsts.proto is expected to have an import.
    for (int i = 0; i < file->dependency_count(); ++i) {
        out += " import=" + file->dependency(i)->name();
    }
    out += "\n";
    for (int i = 0; i < file->enum_type_count(); ++i) {
        DescribeEnum(file->enum_type(i), file->package(), out);
    }
    for (int i = 0; i < file->message_type_count(); ++i) {
        DescribeMessage(file->message_type(i), file->package(), out);
    }
    return out;
}

TEST(NodebankSchemaShape, WireSchema) {
    // Property.type is optional rather than required: a type number from a
    // newer server must not make the whole change list unreadable.
    const char* expected =
        "Nodebank.proto package=com.vorlinde.nimbol.nodebank.messages syntax=proto2"
        " java_package=com.vorlinde.nimbol.nodebank.messages optimize_for=SPEED\n"
        "Property: 1 name r string; 2 type o Property.DataTypeID; 3 data_bool o uint32; 4 "
        "data_string o string;"
        " 5 data_uint32 o uint32; 6 data_uint64 o uint64; 7 data_timestamp o uint64; 8 data_binary "
        "o bytes;"
        " 9 data_stream o string;\n"
        "enum Property.DataTypeID: TID_NIL 0 TID_BOOL 1 TID_STRING 2 TID_UINT32 3 TID_UINT64 4 "
        "TID_TIMESTAMP 5"
        " TID_BINARY 6 TID_STREAM 7 TID_REF 8\n"
        "AccessControl: 1 uid r uint64; 2 mode r uint32;\n"
        "PropertyBagAttributes: 1 path r string; 2 owner_id r uint64; 3 created r uint64; 4 "
        "modified r uint64;"
        " 5 app_id r uint32; 6 mode r uint32; 7 acl * AccessControl; 8 revision o string;\n"
        "ReadPBagRequest: 1 path r string; 2 challenge o ChallengeResponse;\n"
        "ReadPBagResponse: 1 attributes r PropertyBagAttributes; 2 properties * Property;\n"
        "ChallengeRequest: 1 path o string; 2 challenge r bytes; 3 app_id o uint32; 4 session_id o "
        "uint64;\n"
        "ChallengeResponse: 1 path o string; 2 challengeDecrypted r bytes; 3 app_id o uint32;"
        " 4 session_id o uint64;\n"
        "GetChangeListRequest: 1 since r uint64; 2 path r string =\"/\"; 3 InstalledGuid * string;"
        " 4 challenge * ChallengeResponse; 5 revision o string;\n"
        "ChallengeResponseList: 1 challenge * ChallengeResponse;\n"
        "ChangedPropertyBag: 1 timestamp r uint64; 2 path r string; 3 revision o string;\n"
        "GetChangeListResponse: 1 timestamp r uint64; 2 bags * ChangedPropertyBag; 3 revision o "
        "string;\n"
        "GetChangeListResponse2: 1 timestamp r uint64; 2 bags * ReadPBagResponse; 3 challenges * "
        "ChallengeRequest;"
        " 4 delta o uint32; 5 deleted_bags * string; 6 revision o string;\n"
        "ReadHierarchyRequest: 1 rootpath r string;\n"
        "ReadPBagMultiRequest: 1 paths * string; 2 challenge o ChallengeResponse; 3 "
        "include_sub_nodes o bool;\n"
        "ReadPBagMultiResponse: 1 bags * ReadPBagResponse;\n"
        "CreatePBagRequest: 1 path r string; 2 mode r uint32 =256; 3 properties * Property;\n"
        "UpdatePBagRequest: 1 attributes r PropertyBagAttributes; 2 properties * Property;\n"
        "UpdatePBagResponse: 1 attributes r PropertyBagAttributes;\n"
        "DeletePBagRequest: 1 path r string;\n"
        "DeleteMultiPBagRequest: 1 path * string;\n"
        "PutPBagMultiRequest: 1 deletes * DeletePBagRequest; 2 creates * CreatePBagRequest;"
        " 3 updates * UpdatePBagRequest; 4 all_or_none r bool =true; 5 revision o uint64;\n"
        "NodeList: 1 changes * Node; 2 current_revision o uint64;\n"
        "Node: 1 path r string; 2 deleted o bool; 3 properties * Property;\n"
        "PutPBagMultiResponse: 1 results * PutPBagMultiResponse.Result; 2 modified o uint64;\n"
        "PutPBagMultiResponse.Result: 1 path r string; 2 status r uint32; 3 response o "
        "UpdatePBagResponse;\n"
        "SecureDataRequest: 1 force r bool; 2 privateKey r bytes; 3 publicKey r bytes; 4 salt r "
        "bytes;"
        " 5 challengeDecrypted o bytes; 6 session_id o uint64;\n"
        "SecureDataResponse: 1 challengeData r bytes; 2 privateKey r bytes; 3 salt r bytes; 4 "
        "publicKey r bytes;"
        " 5 user_id o uint64; 6 root_bag o ReadPBagResponse; 7 session_id o uint64;\n"
        "MultiEntityReadRequest: 1 requests * MultiEntityReadRequest.EntityReadRequest;"
        " 2 include_sub_nodes o bool;\n"
        "MultiEntityReadRequest.EntityReadRequest: 1 entity r uint64; 2 paths * string;\n"
        "MultiEntitySearchRequest: 1 entity * uint64; 2 pattern r string;\n"
        "MultiEntityReadResponse: 1 responses * MultiEntityReadResponse.EntityReadResponse;\n"
        "MultiEntityReadResponse.EntityReadResponse: 1 entity r uint64; 2 bags * "
        "ReadPBagResponse;\n"
        "NodeBankVepoPayload: 1 origin o string;\n";
    // A descriptor leads back to the file that declares it, so any message of the file would do as
    // the way in.
    EXPECT_EQ(Describe(wire::Property::descriptor()->file()), expected);
    // Counts top-level messages only. The three nested ones, Result, EntityReadRequest and
    // EntityReadResponse, are not part of the 30.
    EXPECT_EQ(wire::Property::descriptor()->file()->message_type_count(), 30);
}

// Both files declare enums and no messages, so the file is reached through the descriptor of an
// enum.
TEST(NodebankSchemaShape, ConstantSchemas) {
    const char* base =
        "BaseConsts.proto package=com.vorlinde.nimbol.constants syntax=proto2"
        " java_package=com.vorlinde.nimbol.messages optimize_for=SPEED\n"
        "enum U4Applications: APP_NULL_OR_UNKNOWN 0 APP_TOLVAK_ONLINE 1 APP_NODE_BANK 2 "
        "APP_ACCOUNT_MANAGEMENT 3"
        " APP_IDD 11 APP_MEMBERSHIP 12 APP_WATCHDOG 16 APP_MAX_VALUE 64\n"
        "enum U4MessageTypes: MT_REQUEST 0 MT_REPLY 1 MT_CLOSE 2 MT_ERROR 3\n"
        "enum VEPOChannel: SC_State 1 SC_NODEBANK_UPDATE 2 SC_REGISTRATION_UPDATE 3 "
        "SC_DATA_REQUEST 4"
        " SC_REMOTE_MANAGEMENT_REQUEST 5 SC_EVENT_LOG_UPDATE 7 SC_INCENTIVES_UPDATE 8\n"
        "enum U4Message: MSG_NONE 0 MSG_AUTHENTICATION_HEADER 1 MSG_TOKEN_REFRESH_HEADER 2 "
        "MSG_ACCEPTS_NEW_TOKEN 3"
        " MSG_WRITE_LOG_REQUEST 8 MSG_READ_LOG_REQUEST 9 MSG_SEND_ALERT_REQUEST 10 "
        "MSG_LAST_RESERVED_MESSAGE_ID 31\n"
        "enum U4Error: ERR_NO_ERROR 0 ERR_INVALID_MESSAGE 1 ERR_ACCESS_DENIED 2 ERR_TIMEOUT 3 "
        "ERR_INTERNAL_ERROR 4"
        " ERR_NO_REPLY 5 ERR_SESSION_EXPIRED 6 ERR_NODE_NOT_FOUND 7 ERR_NOT_IMPLEMENTED 8 "
        "ERR_INVALID_SENDER_UID 9"
        " ERR_INVALID_TOKEN 10 ERR_LAST_RESERVED_ERROR_ID 31\n";
    // The message and error numbers start at 32, just above the 31 that U4Message and U4Error give
    // as their last reserved number, so the two ranges do not overlap.
    const char* nodebank =
        "NodebankConsts.proto package=com.vorlinde.nimbol.nodebank.constants syntax=proto2"
        " java_package=com.vorlinde.nimbol.nodebank.messages optimize_for=SPEED "
        "import=BaseConsts.proto\n"
        "enum DSMessage: MSG_CREATE_PBAG_REQUEST 32 MSG_UPDATE_PBAG_REQUEST 33 "
        "MSG_DELETE_PBAG_REQUEST 34"
        " MSG_READ_PBAG_REQUEST 37 MSG_GET_CHANGE_LIST_REQUEST 39 MSG_READ_HIERARCHY_REQUEST 40"
        " MSG_READ_PBAG_MULTI_REQUEST 41 MSG_PUT_PBAG_MULTI_REQUEST 42 "
        "MSG_GET_CHANGE_LIST_REQUESTv2 43\n"
        "enum DSError: ERR_PBAG_ALREADY_EXISTS 32 ERR_PBAG_DOES_NOT_EXIST 33 "
        "ERR_NEWER_PBAG_ON_SERVER 34\n";
    EXPECT_EQ(Describe(platformconsts::U4Applications_descriptor()->file()), base);
    EXPECT_EQ(Describe(consts::DSMessage_descriptor()->file()), nodebank);
}

// This schema has no package, which is the case LocalName treats separately. Its field numbers
// have a gap, since values is number 6 right after access_mode at 3, and data_stream is bytes here
// but a string in Property.
TEST(NodebankSchemaShape, ExportSchema) {
    const char* expected =
        "DSExport.proto package= syntax=proto2\n"
        "DSExport: 1 nodes * DSExportNode;\n"
        "DSExportNode: 1 path r string; 2 owning_fc o int32; 3 access_mode o "
        "DSExportNode.AccessMode;"
        " 6 values * DSExportValue;\n"
        "enum DSExportNode.AccessMode: INHERIT 0 OPEN 1 LOCKED 2\n"
        "DSExportValue: 1 name r string; 2 type r DSExportValue.DataType; 3 data_string o string;"
        " 4 data_dword o uint32; 5 data_qword o uint64; 6 data_binary o bytes; 7 data_stream o "
        "bytes;\n"
        "enum DSExportValue.DataType: DT_NULL 0 DT_STRING 1 DT_DWORD 2 DT_QWORD 3 DT_BINARY 4 "
        "DT_STREAM 5\n";
    EXPECT_EQ(Describe(DSExport::descriptor()->file()), expected);
}

// The validity tests accept exactly the listed numbers; the odd spellings
// come through in the generated names and the descriptors alike.
TEST(NodebankSchemaShape, EnumValidityAndNames) {
    // Pairs an enum's descriptor with its generated validity function, so that one loop can
    // compare the two for enums of different types.
    struct Case {
        const EnumDescriptor* type;
        bool (*isValid)(int);
    };
    const Case cases[] = {
        {platformconsts::U4Applications_descriptor(), &platformconsts::U4Applications_IsValid},
        {platformconsts::U4MessageTypes_descriptor(), &platformconsts::U4MessageTypes_IsValid},
        {platformconsts::VEPOChannel_descriptor(), &platformconsts::VEPOChannel_IsValid},
        {platformconsts::U4Message_descriptor(), &platformconsts::U4Message_IsValid},
        {platformconsts::U4Error_descriptor(), &platformconsts::U4Error_IsValid},
        {consts::DSMessage_descriptor(), &consts::DSMessage_IsValid},
        {consts::DSError_descriptor(), &consts::DSError_IsValid},
        {wire::Property_DataTypeID_descriptor(), &wire::Property_DataTypeID_IsValid},
    };
    for (const Case& c : cases) {
        // The range runs from below zero to past 64, the highest number in these enums, so it
        // takes in each member, the gaps between them and both outer edges.
        for (int number = -2; number <= 70; ++number) {
            // FindValueByNumber returns null for a number without a member. For DSMessage, 37 is
            // found and valid, while 38 is neither.
            EXPECT_EQ(c.isValid(number), c.type->FindValueByNumber(number) != nullptr)
                << c.type->name() << " " << number;
        }
    }
    // This enum starts at 1, so a zeroed variable does not hold a member of it.
    EXPECT_FALSE(platformconsts::VEPOChannel_IsValid(0));
    // 38 lies in the gap between MSG_READ_PBAG_REQUEST at 37 and MSG_GET_CHANGE_LIST_REQUEST at
    // 39.
    EXPECT_FALSE(consts::DSMessage_IsValid(38));
    EXPECT_EQ(platformconsts::SC_NODEBANK_UPDATE, 2);
    EXPECT_EQ(consts::MSG_GET_CHANGE_LIST_REQUESTv2, 43);
    // The generated name keeps the schema's spelling to the letter, including the lower-case v2.
    EXPECT_EQ(consts::DSMessage_Name(consts::MSG_GET_CHANGE_LIST_REQUESTv2),
              "MSG_GET_CHANGE_LIST_REQUESTv2");
    EXPECT_EQ(platformconsts::VEPOChannel_Name(platformconsts::SC_State), "SC_State");
    // Starts at 0, which is no member, so the comparison with SC_State passes only if the parse
    // has stored its result.
    platformconsts::VEPOChannel channel{};
    EXPECT_TRUE(platformconsts::VEPOChannel_Parse("SC_State", &channel));
    EXPECT_EQ(channel, platformconsts::SC_State);
    // Parsing is case-sensitive, so the all-capitals form is not accepted for SC_State.
    EXPECT_FALSE(platformconsts::VEPOChannel_Parse("SC_STATE", &channel));
    // The array size is the highest number plus one, 64 + 1, and not the count of members, which
    // is 8. A table indexed by application number therefore has unused slots.
    EXPECT_EQ(platformconsts::U4Applications_ARRAYSIZE, 65);
    // The lowest number is 32, so an array indexed directly by DSMessage has no member for its
    // first 32 slots.
    EXPECT_EQ(consts::DSMessage_MIN, 32);
}

}  // namespace
