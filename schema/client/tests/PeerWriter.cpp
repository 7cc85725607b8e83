// Writes our encodings of a table of messages for the outside peer
// (peer_check.py), one line per message: "full type name|hex|text|complete",
// where text gives the expected field values in protobuf text format.
#include <cstdio>
#include <fstream>
#include <iostream>

#include <google/protobuf/text_format.h>

#include "schema/client/Schemas.h"
#include "schema/client/tests/TestHex.h"
#include "schema/common/WireParse.h"

namespace {

// When `in` is set, `text` plays no part in building the message and is only written out as the
// expectation, so the two must agree by hand. In the IdList row, 0A 04 announces four packed
// bytes: 01, 02 and AC 02, the last being 44 + 2 * 128 = 300, which matches ids 1, 2 and 300.
struct Row {
    // main puts the prefix in front, so "kavora.IdList" is looked up as
    // "com.vorlinde.kavora.IdList".
    const char* type;  // below com.vorlinde.
    // Must not contain '|', which separates the columns of the output line. Line breaks are fine,
    // as main flattens them.
    const char* text;  // the values the peer must read
    // Chosen by null, not by emptiness: an empty string here would decode zero bytes instead of
    // building from text.
    const char* in;    // wire input to decode first; else the message is built from text
};

// The bodies the client builds and the answers it reads, plus one of each
// kind of field the schemas use (signed, unsigned, 64-bit, bool, enum with
// and without a 0, nested, repeated, two-byte tags, unknown fields).
const Row kRows[] = {
    {"kavora.ServiceItem", R"(type: FOLDER parent_serviceitem_id: 5 name: "x")", nullptr},
    {"kavora.ServiceItem",
     R"(id: 18446744073709551615 service_id: 7 revision: 4294967295 type: FILE name: "\303\251t\303\251"
        size: 1099511627776 deleted: false os_created_at: 1 os_updated_at: 2 child_item_count: 0
        change_type: MOVE_OVERWRITTEN changed_at: 3 changed_by: 4 shared_item_permissions: OWNER
        path: "C:\\Orve\\a" state: HARD_DELETED hash_type: SHA256 hash: "ab01" mime_type: "text/plain"
        created_at: 5 updated_at: 6 shared: true category_id: 24 image_width: 25 image_height: 26
        favorite: true last_scanned_at: 28 share_id: 29 shared_serviceitem_id: 30)",
     nullptr},
    {"kavora.ServiceItem", R"(id: 1 name: "y")", "08 01 90 01 01 32 01 79 9A 06 01 41 20 07"},
    {"kavora.ServiceItemList",
     R"(service_items { id: 1 } service_items { id: 2 parent_serviceitem_id: 0 } count: 2)",
     nullptr},
    {"kavora.ServiceItemRevisionList",
     R"(revisions { serviceitem_id: 9 category_id: 23 favorite: true shared: true share_id: 28
        shared_serviceitem_id: 29 } count: 1)",
     nullptr},
    {"kavora.IdList", R"(ids: 1 ids: 2 ids: 300)", "0A 04 01 02 AC 02"},
    {"kavora.Endpoint",
     R"(service_id: 7 endpoint_name: "host" device_type: COMPUTER os_type: PYREL_OS_WINDOWS
        guid: "{6F9619FF-8B86-D011-B42D-00C04FC964FF}")",
     nullptr},
    {"kavora.Endpoint",
     R"(endpoint_name: "h" deleted: false online: false guid: "g" created_at: 0 updated_at: 0)",
     nullptr},
    {"kavora.EndpointList",
     R"(endpoints { id: 1 guid: "a" online: true } endpoints { id: 2 guid: "b" deleted: true })",
     nullptr},
    {"kavora.Service", R"(max_space: 10 created_at: 0 updated_at: 0)", nullptr},
    {"kavora.Service",
     R"(id: 3 service_guid: "old" keystore_status: KS_UPDATE unlimited_max_space: true)", nullptr},
    {"kavora.ExternalShare", R"(serviceitem_id: 5 max_downloads: 3 expires_at: 2147483648)",
     nullptr},
    {"kavora.ExternalShareList",
     R"(external_shares { id: 1 link_id: "L1" downloads: 4 } external_shares { id: 2 })", nullptr},
    {"kavora.Error", R"(error: -1 namevalue { name: "a" } namevalue { name: "a" })", nullptr},
    {"kavora.ServiceItemReturnStatusList",
     R"(return_status { http_return_code: 404 error { type: "t" error: 2 } request_id: "r" })",
     nullptr},
    {"kx.Error",
     R"(type: "t" error: 46 message: "m" redirectURL: "u" namevalue { name: "a" value: "b" })",
     nullptr},
    {"kx.LoginResponse",
     R"(user { id: -1 orves { service_id: 7 name: "Personal" type: TEAM storage_quota: 100
                attributes { desktop_sync_disabled { value: "1" } }
                actions { type: BIND_TO_ORVE } unlimited_total_storage: true }
              actions { type: CREATE_PERSONAL_ORVE url: "u" next_login: NONE }
              has_team_invite: true resolution_pending: BLOCKING }
        bind_response { http_return_code: 200 service_id: 7 token: "tok" }
        bind_response { http_return_code: 403 error { type: "t" error: 9 } })",
     nullptr},
    {"kx.OrveResponse",
     R"(orve { service_id: 8 serviceitem_actions { owner_actions: OP_DELETE } })", nullptr},
    {"kx.TeamMember", R"(status: OWNER folder_ids: -2 folder_ids: 3)", nullptr},
    {"kx.TeamMember", R"(name: "n")", "28 07 22 01 6E"},
    {"kavora.vepo.VepoPayload", R"(version: 1 source_service_id: 7 source_endpoint_guid: "g")",
     nullptr},
    {"kavora.ShareInviteInput", R"(serviceitem_id: 5 emails: "a@b")", nullptr},
    {"kavora.NotificationList",
     R"(notifications { type: LOW_STORAGE_SPACE text: "low" created_at: 9 }
        notifications { type: NEW_SHARE_INVITATION_DECLINED } notifications { text: "no type" })",
     nullptr},
    {"kavora.KavoraService",
     R"(role: SERVICE_ROLE_MEMBER orve_type: ORVE_TEAM attributes { key: DESKTOP_SYNC_DISABLED value: "1" }
        owner_perms { permission { op: OP_PUBLIC_SHARE_EMAIL can_perform: true } }
        privileges: MANAGE_USERS privileges: RUN_REPORTS unlimited_total_storage: true)",
     nullptr},
    {"kavora.TeamUsage", R"(max_number_of_seats: -1)", nullptr},
    {"kavora.InviteOrve",
     R"(is_team_orve: true orve_name: "o" pending: false is_in_owner_team: false)", nullptr},
    {"kavora.FileSearchResult", R"(type: "folder" change_type: "" state: 9 is_shared: true)",
     nullptr},
};

}  // namespace

int main(int argc, char** argv) {
    // Exit code 2 means wrong arguments, 1 a row that failed or a file that could not be written,
    // 0 a written table.
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <table file>\n", argv[0]);
        return 2;
    }
    // Types are looked up by name only: name one of each file, so that the
    // schema library is linked and its files registered.
    (void)vxschema::vepo::VepoPayload::descriptor();
    (void)vxschema::kx::User::descriptor();
    (void)vxschema::kavora::ServiceItem::descriptor();
    (void)vxschema::kavora::KavoraService::descriptor();
    // An earlier table at this path is emptied first, so rows from a previous run cannot mix with
    // the new ones.
    std::ofstream out(argv[1], std::ios::trunc);
    google::protobuf::TextFormat::Parser parser;
    // Without this the text parser would reject a row that leaves a required field unset, and such
    // a row could not be written with 0 in its last column.
    parser.AllowPartialMessage(true);
    for (const Row& row : kRows) {
        const std::string type = std::string("com.vorlinde.") + row.type;
        // A new message for each row keeps fields of one row out of the next. An unknown type name
        // makes NewMessage throw, and nothing here catches it, so a misspelt row ends the program.
        auto message = vxschema::test::NewMessage(type);
        if (row.in != nullptr) {
            const std::string bytes = vxschema::test::FromHex(row.in);
            // The partial parse accepts missing required fields, as the text parser above does,
            // but still fails on malformed bytes. Returning here leaves the rows before this one
            // in the file, so the exit code decides whether the table is complete.
            if (!vxwire::ParsePartialBounded(*message, bytes.data(), bytes.size())) {
                std::cerr << "cannot decode the input of " << type << "\n";
                return 1;
            }
        } else if (!parser.ParseFromString(row.text, message.get())) {
            std::cerr << "cannot build " << type << " from its text\n";
            return 1;
        }
        // The table is const, so the line breaks are replaced in a copy. A raw string that spans
        // source lines holds real newlines, which would split one message over several output
        // lines. Between fields, text format reads a space the same way, so the values don't
        // change.
        std::string text = row.text;
        for (char& c : text) {
            if (c == '\n') {
                c = ' ';
            }
        }
        // The hex is encoded again from the message, not copied from `in`, so for decoded rows the
        // peer sees what our library writes after a read. That includes fields `text` doesn't
        // list: in the ServiceItem row with input, tag 9A 06 is 26 + 6 * 128 = 794, which is field
        // 99 with wire type 2. EncodeHex skips the completeness check, so an incomplete message is
        // written too, and IsInitialized reports it as 0.
        out << type << '|' << vxschema::test::EncodeHex(*message) << '|' << text << '|'
            << (message->IsInitialized() ? 1 : 0) << '\n';
    }
    // A failed open is first noticed here: it puts the stream in a failed state, the writes in the
    // loop then do nothing, and the result is 1.
    return out.good() ? 0 : 1;
}
