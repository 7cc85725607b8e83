// Messages as the pull, the push and the secure-data calls build or receive
// them, shared by the golden-vector tests and the peer check.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DSExport.pb.h"
#include "schema/nodebank/NodebankSchema.h"

namespace vxschema::nodebanktest {

namespace wire = vxschema::nodebank;
namespace consts = vxschema::nodebankconsts;

// Sets the six required fields of PropertyBagAttributes (path, owner, created, modified, app and
// mode), so a message filled here counts as initialized and can be serialized. The optional
// revision and the repeated acl are left to the caller, and when they stay unset they add no
// bytes. Changing a constant here changes the expected hex of each golden that nests these
// attributes.
inline void FillAttributes(wire::PropertyBagAttributes& attributes, const std::string& path,
                           uint64_t ownerId, uint64_t modified) {
    attributes.set_path(path);
    attributes.set_owner_id(ownerId);
    attributes.set_created(1);
    attributes.set_modified(modified);
    attributes.set_app_id(2);
    // 256 needs two varint bytes, which is why mode appears as 308002 in the goldens: tag 6<<3 =
    // 30, then 80 02.
    attributes.set_mode(256);
}

// Takes the repeated field rather than its owner, so the same helper serves ReadPBagResponse,
// where properties is field 2, and Node, where it is field 3. The 13 property bytes are the same
// in both; just the tag in front differs, as in 120d for a bag and 1a0d for a node. The new
// element belongs to the repeated field.
inline void AddString(google::protobuf::RepeatedPtrField<wire::Property>& properties,
                      const std::string& name, const std::string& value) {
    wire::Property* property = properties.Add();
    property->set_name(name);
    property->set_type(wire::Property::TID_STRING);
    property->set_data_string(value);
}

// Comes to 33 bytes, the 21 hex length in front of it inside AgentBag: path 10, owner 2, created
// 2, modified 3, app 2, mode 3, acl 6 and revision 5.
inline wire::PropertyBagAttributes AgentAttributes() {
    wire::PropertyBagAttributes attributes;
    FillAttributes(attributes, "/1/Agent", 7, 150);
    wire::AccessControl* access = attributes.add_acl();
    access->set_uid(7);
    access->set_mode(3);
    // The revision is text and travels as the digits 313530, whereas modified holds the same 150
    // as a varint, 9601. Neither is derived from the other, so both must be edited together to
    // stay alike.
    attributes.set_revision("150");
    return attributes;
}

// Nests AgentAttributes and is itself nested in ChangeList, so a change here alters two goldens
// and the length prefix 3d (61 = 35 + 15 + 11 bytes) in the larger one.
inline wire::ReadPBagResponse AgentBag() {
    wire::ReadPBagResponse bag;
    *bag.mutable_attributes() = AgentAttributes();
    AddString(*bag.mutable_properties(), "Name", "Ann");
    // A reference has a name and a type but no data field; its golden bytes end right after 1008.
    wire::Property* child = bag.add_properties();
    child->set_name("Tasks");
    child->set_type(wire::Property::TID_REF);
    return bag;
}

inline wire::ChallengeRequest Challenge() {
    wire::ChallengeRequest challenge;
    challenge.set_path("/SVS/User/Challenge");
    // Byte fields in these samples are built with an explicit length, so the content never depends
    // on a terminating zero.
    challenge.set_challenge(std::string("\x01\x02\x03", 3));
    challenge.set_app_id(5);
    challenge.set_session_id(9);
    return challenge;
}

// The order of the add calls is the order on the wire for repeated fields, so swapping the two
// bags would break the golden. Different fields are written by field number, whatever order they
// are set in.
inline wire::GetChangeListResponse2 ChangeList() {
    wire::GetChangeListResponse2 changes;
    changes.set_timestamp(1700000000);
    *changes.add_bags() = AgentBag();
    // The second bag has attributes but no properties, so it consists of the attributes field
    // alone: a 2-byte header and 28 bytes, 30 in all (1e).
    FillAttributes(*changes.add_bags()->mutable_attributes(), "/1/Agent/Tasks", 7, 151);
    *changes.add_challenges() = Challenge();
    changes.set_delta(1);
    changes.add_deleted_bags("/1/Old");
    changes.set_revision("151");
    return changes;
}

// Repeats the app id 5 and session id 9 of Challenge. The path is optional and stays unset, so the
// encoding starts at field 2 with tag 12.
inline wire::ChallengeResponse Answer() {
    wire::ChallengeResponse answer;
    answer.set_challengedecrypted(std::string("\x0a\x0b", 2));
    answer.set_app_id(5);
    answer.set_session_id(9);
    return answer;
}

// The first answer has no session id and the second has one, which shows that an unset optional
// field takes no bytes: the entries are 5 and 8 bytes long.
inline wire::ChallengeResponseList Answers() {
    wire::ChallengeResponseList answers;
    wire::ChallengeResponse* first = answers.add_challenge();
    first->set_challengedecrypted(std::string("\x01", 1));
    first->set_app_id(3);
    wire::ChallengeResponse* second = answers.add_challenge();
    second->set_challengedecrypted(std::string("\x02\x03", 2));
    second->set_app_id(5);
    second->set_session_id(9);
    return answers;
}

// Covers string, 32-bit, 64-bit, binary and nil values in one node. The deleted flag is left unset
// rather than set to false, since a false that was set would still be written in proto2 and would
// lengthen the 85 bytes.
inline wire::Node ChangedNode() {
    wire::Node node;
    // Node paths in the push end in a slash, unlike the bag paths in the change list, and the
    // slash counts in the length: 18 characters, 12 hex.
    node.set_path("/1/Agent/Tasks/T1/");
    AddString(*node.mutable_properties(), "Name", "Ann");
    wire::Property* count = node.add_properties();
    count->set_name("Count");
    count->set_type(wire::Property::TID_UINT32);
    count->set_data_uint32(300);
    wire::Property* size = node.add_properties();
    size->set_name("Size");
    size->set_type(wire::Property::TID_UINT64);
    // The cast must come before the shift, because shifting a 32-bit int by 32 is undefined. The
    // value does not fit in 32 bits and takes five varint bytes, 8080808010.
    size->set_data_uint64(uint64_t(1) << 32);
    wire::Property* key = node.add_properties();
    key->set_name("Key");
    key->set_type(wire::Property::TID_BINARY);
    // The length argument is essential here: without it the string would stop at the leading zero
    // byte and come out empty.
    key->set_data_binary(std::string("\x00\xff", 2));
    wire::Property* empty = node.add_properties();
    empty->set_name("Z");
    // TID_NIL is 0 but is still written, as 1000, because proto2 records that the field was set.
    empty->set_type(wire::Property::TID_NIL);
    return node;
}

// A deletion carries just the path and the flag, 15 + 2 = 17 bytes, with no properties.
inline wire::Node DeletedNode() {
    wire::Node node;
    node.set_path("/1/Agent/Old/");
    node.set_deleted(true);
    return node;
}

inline wire::NodeList Push() {
    wire::NodeList push;
    *push.add_changes() = ChangedNode();
    *push.add_changes() = DeletedNode();
    // Here the revision is a number, encoded as 109601, while PropertyBagAttributes and the change
    // list hold theirs as strings.
    push.set_current_revision(150);
    return push;
}

// Answers the two nodes of Push under the same paths and in the same order: the first is accepted,
// the second refused with status 34 and the attributes of the newer bag.
inline wire::PutPBagMultiResponse PushReply() {
    wire::PutPBagMultiResponse reply;
    wire::PutPBagMultiResponse::Result* done = reply.add_results();
    done->set_path("/1/Agent/Tasks/T1/");
    // Status is required, so success has to be set explicitly; it is written as 1000.
    done->set_status(0);
    wire::PutPBagMultiResponse::Result* stale = reply.add_results();
    stale->set_path("/1/Agent/Old/");
    stale->set_status(consts::ERR_NEWER_PBAG_ON_SERVER);
    // The attributes name the bag without the trailing slash that the result path has. Their
    // modified value, 152, is also the one the whole reply carries.
    FillAttributes(*stale->mutable_response()->mutable_attributes(), "/1/Agent/Old", 7, 152);
    reply.set_modified(152);
    return reply;
}

inline wire::SecureDataRequest SecureRequest() {
    wire::SecureDataRequest request;
    // Force is required, so even false must be set, and it is written as 0800.
    request.set_force(false);
    request.set_privatekey(std::string("\x10\x11", 2));
    request.set_publickey(std::string("\x20", 1));
    request.set_salt(std::string("\x30\x31\x32", 3));
    request.set_challengedecrypted(std::string("\x40", 1));
    request.set_session_id(77);
    return request;
}

// Salt is field 3 and the public key field 4 here, the reverse of SecureDataRequest, so the bytes
// of one message cannot be reused for the other.
inline wire::SecureDataResponse SecureResponse() {
    wire::SecureDataResponse response;
    response.set_challengedata(std::string("\x50", 1));
    response.set_privatekey(std::string("\x10\x11", 2));
    response.set_salt(std::string("\x30", 1));
    response.set_publickey(std::string("\x20", 1));
    response.set_user_id(12345);
    // The root bag is owned by the same 12345 that user_id holds. As a varint that is b960: the
    // low seven bits 39 with the continuation bit give b9, and 12345 >> 7 = 96 gives 60.
    FillAttributes(*response.mutable_root_bag()->mutable_attributes(), "/", 12345, 2);
    response.set_session_id(78);
    return response;
}

inline wire::NodeBankVepoPayload Payload() {
    wire::NodeBankVepoPayload payload;
    payload.set_origin("client-A");
    return payload;
}

// Sets name and type, then lets fill add the matching data field. Nothing checks that the field
// fits the type, so that is up to the caller.
inline wire::Property MakeProperty(const std::string& name, wire::Property::DataTypeID type,
                                   const std::function<void(wire::Property&)>& fill = {}) {
    wire::Property property;
    property.set_name(name);
    property.set_type(type);
    // The default fill is an empty std::function, which would throw if called; nil and reference
    // properties rely on this test.
    if (fill) {
        fill(property);
    }
    return property;
}

// An export of the machine registration, as the export writer fills it.
inline DSExport ExportSample() {
    DSExport exported;
    DSExportNode* machine = exported.add_nodes();
    machine->set_path("/OPS/Registration/Machine");
    // Each call appends a value with its two required fields set and returns it, so that the data
    // setter can be chained. The pointers lead into exported, which owns the nodes and values.
    auto add = [machine](const std::string& name, DSExportValue::DataType type) {
        DSExportValue* value = machine->add_values();
        value->set_name(name);
        value->set_type(type);
        return value;
    };
    // The cast makes the shift 64 bits wide. The result has bit 62 set, so it needs nine varint
    // bytes.
    add("ID", DSExportValue::DT_QWORD)->set_data_qword(uint64_t(0x6) << 60);
    add("Key", DSExportValue::DT_BINARY)->set_data_binary(std::string("\x01\x02", 2));
    add("Name", DSExportValue::DT_STRING)->set_data_string("Ann");
    add("Count", DSExportValue::DT_DWORD)->set_data_dword(3);
    // A null value sets no data field; its type 0 is still written.
    add("Z", DSExportValue::DT_NULL);
    // A node without values is still written, with its path only.
    exported.add_nodes()->set_path("/OPS/Registration/Machine/Empty");
    return exported;
}

// A change list from a newer server: its second property has type 99.
inline wire::GetChangeListResponse2 ChangeListWithNewType() {
    wire::GetChangeListResponse2 changes;
    changes.set_timestamp(5);
    wire::ReadPBagResponse* bag = changes.add_bags();
    FillAttributes(*bag->mutable_attributes(), "/1", 7, 2);
    AddString(*bag->mutable_properties(), "A", "ann");
    wire::Property* newer = bag->add_properties();
    newer->set_name("New");
    newer->set_data_binary(std::string("\xff", 1));
    // The generated enum has no member 99, so the number is added as an unknown field under the
    // number of type, which is also where a proto2 parser keeps an enum number it does not know.
    // The type itself stays unset. Unknown fields are written after the known ones, so 1063
    // follows the binary data.
    newer->mutable_unknown_fields()->AddVarint(wire::Property::kTypeFieldNumber, 99);
    // A known property after the new one shows whether a reader carries on past it.
    wire::Property* child = bag->add_properties();
    child->set_name("Kid");
    child->set_type(wire::Property::TID_REF);
    return changes;
}

// One sample message and its bytes on the wire, as hexadecimal.
struct Golden {
    // A label for the case, not the message type: several cases, such as "Property.nil" and
    // "Property.bool", build the same type.
    const char* name;
    // Lower-case digits without separators, the form that ToHex writes and FromHex reads.
    const char* hex;
    // Makes a new message at each call and hands its ownership to the caller.
    std::function<std::unique_ptr<google::protobuf::Message>()> build;
};

// Adapts a builder that returns T by value to the common signature, moving the result to the heap
// behind the Message base. Just the function pointer is captured, so the builder runs anew each
// time.
template <typename T>
std::function<std::unique_ptr<google::protobuf::Message>()> Make(T (*build)()) {
    return [build] { return std::make_unique<T>(build()); };
}

// Each tag byte is the field number times 8 plus the wire type: 12 is field 2 with a length in
// front, 20 is field 4 as a varint. Adjacent literals join into one string, so the pieces can be
// annotated. After an edit to a nested message, the lengths of all messages around it must be
// adjusted too.
inline std::vector<Golden> Goldens() {
    using P = wire::Property;
    // Fixes T to P so that a captureless lambda can convert to the function pointer. Passed
    // straight to Make, a lambda would not let T be deduced.
    auto property = [](P (*build)()) { return Make<P>(build); };
    // clang-format off
    return {
        {"GetChangeListResponse2",
         "0880e2cfaa06"                                 // timestamp 1700000000
         "123d"                                         // bag of 61 bytes:
         "0a21"                                         //   attributes of 33 bytes:
         "0a082f312f4167656e74"                         //     path "/1/Agent"
         "1007" "1801" "209601" "2802" "308002"         //     owner 7, created 1, modified 150, app 2, mode 256
         "3a0408071003"                                 //     acl {uid 7, mode 3}
         "4203313530"                                   //     revision "150"
         "120d0a044e616d6510022203416e6e"               //   "Name": string "Ann"
         "12090a055461736b731008"                       //   "Tasks": reference
         "121e0a1c0a0e2f312f4167656e742f5461736b73"     // bag "/1/Agent/Tasks",
         "100718012097012802308002"                     //   modified 151, no properties
         "1a1e0a132f5356532f557365722f4368616c6c656e6765"  // challenge for "/SVS/User/Challenge":
         "120301020318052009"                           //   bytes 010203, app 5, session 9
         "2001"                                         // delta 1
         "2a062f312f4f6c64"                             // deleted bag "/1/Old"
         "3203313531",                                  // revision "151"
         Make(&ChangeList)},
        {"ReadPBagResponse",
         "0a210a082f312f4167656e741007180120960128023080023a04080710034203313530"
         "120d0a044e616d6510022203416e6e"
         "12090a055461736b731008",
         Make(&AgentBag)},
        {"PropertyBagAttributes", "0a082f312f4167656e741007180120960128023080023a04080710034203313530",
         Make(&AgentAttributes)},
        {"Property.nil", "0a015a1000", property([] { return MakeProperty("Z", P::TID_NIL); })},
        // data_bool is a uint32: a value other than 0 or 1 travels unchanged.
        {"Property.bool", "0a024f6e10011802", property([] {
             return MakeProperty("On", P::TID_BOOL, [](P& p) { p.set_data_bool(2); });
         })},
        {"Property.string", "0a044e616d6510022203416e6e", property([] {
             return MakeProperty("Name", P::TID_STRING, [](P& p) { p.set_data_string("Ann"); });
         })},
        {"Property.uint32", "0a05436f756e74100328ac02", property([] {
             // 300 = 2 * 128 + 44, so the varint is 44 with the continuation bit, ac, followed by
             // 02.
             return MakeProperty("Count", P::TID_UINT32, [](P& p) { p.set_data_uint32(300); });
         })},
        {"Property.uint64", "0a0453697a651004308080808010", property([] {
             return MakeProperty("Size", P::TID_UINT64,
                                 [](P& p) { p.set_data_uint64(uint64_t(1) << 32); });
         })},
        {"Property.timestamp", "0a015410053880e2cfaa06", property([] {
             return MakeProperty("T", P::TID_TIMESTAMP,
                                 [](P& p) { p.set_data_timestamp(1700000000); });
         })},
        {"Property.binary", "0a034b65791006420200ff", property([] {
             return MakeProperty("Key", P::TID_BINARY,
                                 [](P& p) { p.set_data_binary(std::string("\x00\xff", 2)); });
         })},
        // data_stream is a string field (wire type 2 under number 9).
        {"Property.stream", "0a015310074a0178", property([] {
             return MakeProperty("S", P::TID_STREAM, [](P& p) { p.set_data_stream("x"); });
         })},
        {"Property.ref", "0a055461736b731008",
         property([] { return MakeProperty("Tasks", P::TID_REF); })},
        {"ChallengeRequest", "0a132f5356532f557365722f4368616c6c656e6765120301020318052009",
         Make(&Challenge)},
        // As the pull builds it: no path.
        {"ChallengeResponse", "12020a0b18052009", Make(&Answer)},
        {"ChallengeResponseList", "0a0512010118030a081202020318052009", Make(&Answers)},
        {"NodeList",
         "0a55"                                         // changed node of 85 bytes:
         "0a122f312f4167656e742f5461736b732f54312f"     //   path "/1/Agent/Tasks/T1/"
         "1a0d0a044e616d6510022203416e6e"               //   "Name": string "Ann"
         "1a0c0a05436f756e74100328ac02"                 //   "Count": uint32 300
         "1a0e0a0453697a651004308080808010"             //   "Size": uint64 2^32
         "1a0b0a034b65791006420200ff"                   //   "Key": binary 00ff
         "1a050a015a1000"                               //   "Z": nil
         "0a110a0d2f312f4167656e742f4f6c642f1001"       // "/1/Agent/Old/" deleted
         "109601",                                      // current revision 150
         Make(&Push)},
        {"Node.changed",
         "0a122f312f4167656e742f5461736b732f54312f1a0d0a044e616d6510022203416e6e1a0c0a05436f756e74100328ac02"
         "1a0e0a0453697a6510043080808080101a0b0a034b65791006420200ff1a050a015a1000",
         Make(&ChangedNode)},
        {"Node.deleted", "0a0d2f312f4167656e742f4f6c642f1001", Make(&DeletedNode)},
        {"PutPBagMultiResponse",
         "0a160a122f312f4167656e742f5461736b732f54312f1000"  // "/1/Agent/Tasks/T1/": status 0
         "0a2f0a0d2f312f4167656e742f4f6c642f1022"       // "/1/Agent/Old/": status 34, with
         "1a1c0a1a0a0c2f312f4167656e742f4f6c64"         //   attributes "/1/Agent/Old"
         "100718012098012802308002"                     //   owner 7, created 1, modified 152, ...
         "109801",                                      // modified 152
         Make(&PushReply)},
        {"SecureDataRequest",
         "0800" "12021011" "1a0120" "2203303132"        // force 0, private, public, salt
         "2a0140" "304d",                               // answer 40, session 77
         Make(&SecureRequest)},
        {"SecureDataResponse",
         "0a0150" "12021011" "1a0130" "220120"          // challenge data, private, salt, public
         "28b960"                                       // user 12345
         "32110a0f0a012f10b960180120022802308002"       // root bag "/"
         "384e",                                        // session 78
         Make(&SecureResponse)},
        {"NodeBankVepoPayload", "0a08636c69656e742d41", Make(&Payload)},
        {"NodeBankVepoPayload.empty", "",
         [] { return std::make_unique<wire::NodeBankVepoPayload>(); }},
    };
    // clang-format on
}

// Writes two digits for each byte, high half first, so 0a keeps its zero and the result is twice
// as long as the input.
inline std::string ToHex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    // The loop variable must be unsigned: where char is signed, ff would be -1 and the shift would
    // give a negative index.
    for (unsigned char byte : bytes) {
        hex += digits[byte >> 4];
        hex += digits[byte & 15];
    }
    return hex;
}

// Reverses ToHex. The input must be lower-case hex digits, since nothing else is checked; an empty
// string gives an empty result.
inline std::string FromHex(const std::string& hex) {
    auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    std::string bytes;
    // Comparing i + 1 ends the loop before an incomplete pair, so an odd last digit is dropped,
    // and it avoids the wrap-around that size() - 1 would have on an empty string.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        // For "ac" this is 10 << 4 | 12 = 172.
        bytes += char(nibble(hex[i]) << 4 | nibble(hex[i + 1]));
    }
    return bytes;
}

}  // namespace vxschema::nodebanktest
