// The answers the client reads from the storage back end and the push
// service, as their readers see them: the first byte chooses the answer, the
// rest is its body. Everything goes through the bounded parse helper; what
// parsed must encode and parse back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "schema/client/AccountAnswers.h"
#include "schema/client/CollaborationAnswers.h"
#include "schema/client/PushPayload.h"
#include "schema/client/Schemas.h"
#include "schema/client/ServiceItems.h"
#include "schema/common/WireParse.h"

#include <google/protobuf/stubs/logging.h>

namespace {

namespace kx = vxschema::kx;
namespace kavora = vxschema::kavora;

// Sends each input to one answer reader and aborts if what the reader accepted breaks a rule. The
// entry point picks the reader from the first byte and passes on the rest, either to a helper here
// or straight to the schema function. A refused body is a normal outcome and ends the run quietly.
// Accepted messages mostly end in CheckStable, which does the encoding round trip.
void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// Encoding is stable: what was read encodes, parses and encodes to the same bytes.
void CheckStable(const google::protobuf::Message& message) {
    // The comparison starts from the first encoding, not from the input, because protobuf allows
    // several byte forms of one message. The partial calls accept missing required fields, since
    // ReadChanges passes in an item whose completeness nothing has checked.
    std::string first;
    Check(message.SerializePartialToString(&first));
    std::unique_ptr<google::protobuf::Message> again(message.New());
    Check(vxwire::ParsePartialBounded(*again, first.data(), first.size()));
    std::string second;
    Check(again->SerializePartialToString(&second));
    Check(first == second);
}

// Serves the answers that have no rule beyond parsing: an accepted body must have its required
// fields set and encode stably.
template <typename Answer>
void ReadWhole(std::string_view body) {
    Answer answer;
    if (vxwire::ParseBounded(answer, body)) {
        Check(answer.IsInitialized());
        CheckStable(answer);
    }
}

// The type lookups run on every item only to show that they survive whatever values it carries;
// their results are dropped.
void ReadItems(std::string_view body) {
    kavora::ServiceItemList list;
    if (!vxwire::ParseBounded(list, body)) {
        return;
    }
    for (const kavora::ServiceItem& item : list.service_items()) {
        (void)vxschema::ItemTypeOf(item);
        (void)vxschema::HashTypeOf(item);
    }
    CheckStable(list);
}

void ReadChanges(std::string_view body) {
    kavora::ServiceItemRevisionList list;
    if (!vxwire::ParseBounded(list, body)) {
        return;
    }
    for (const kavora::ServiceItemRevision& revision : list.revisions()) {
        const kavora::ServiceItem item = vxschema::ServiceItemFromRevision(revision);
        // The item has an id exactly when the revision named one, so a missing id must not turn
        // into a set, empty one.
        Check(item.has_id() == revision.has_serviceitem_id());
        (void)vxschema::ItemTypeOf(item);
        CheckStable(item);
    }
    CheckStable(list);
}

// Expects which to be 1 for a login answer; any other value is read as an Orve answer. The message
// may be incomplete only when the result is Unreadable.
void ReadAccountAnswer(uint8_t which, std::string_view body) {
    vxschema::AnswerReading reading;
    if (which == 1) {
        kx::User user;
        reading = vxschema::ReadLoginAnswer(body, user);
        Check(reading.result == vxschema::AnswerResult::Unreadable || user.IsInitialized());
    } else {
        kx::Orve orve;
        reading = vxschema::ReadOrveAnswer(body, orve);
        Check(reading.result == vxschema::AnswerResult::Unreadable || orve.IsInitialized());
    }
    // The token goes with both conditions together: a successful answer without a binding status
    // must carry none, and neither may a failed answer that has one.
    Check(reading.token.has_value() == (reading.Succeeded() && reading.bindingStatus.has_value()));
    Check(reading.droppedActions >= 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The library logs every incomplete answer; here that is only noise.
    static const bool quiet = (google::protobuf::SetLogHandler(nullptr), true);
    (void)quiet;
    if (size == 0) {
        return 0;
    }
    const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
    // The remainder runs from 0 to 13, and 13 falls to the default case. A first byte of 16 gives
    // 2, the Orve answer.
    switch (data[0] % 14) {
        case 0:
            (void)vxschema::ReadMinorCode(body);
            break;
        case 1:
        case 2:
            ReadAccountAnswer(data[0] % 14, body);
            break;
        case 3: {
            kx::User user;
            if (vxschema::ReadUserAnswer(body, user)) {
                Check(user.IsInitialized());
                CheckStable(user);
            }
            break;
        }
        case 4:
            (void)vxschema::IsOwnChange(body.data(), body.size(),
                                        u"{6F9619FF-8B86-D011-B42D-00C04FC964FF}", 7);
            break;
        case 5:
            ReadWhole<kavora::ServiceItem>(body);
            break;
        case 6:
            ReadItems(body);
            break;
        case 7:
            ReadChanges(body);
            break;
        case 8:
            ReadWhole<kavora::Endpoint>(body);
            break;
        case 9:
            ReadWhole<kavora::EndpointList>(body);
            break;
        case 10:
            ReadWhole<kavora::Service>(body);
            break;
        case 11:
            ReadWhole<kavora::ExternalShareList>(body);
            break;
        case 12: {
            kavora::KavoraService service;
            int dropped = 0;
            // The message and the dropped count are checked only when the reader accepts the body.
            if (vxschema::ReadKavoraServiceAnswer(body, service, &dropped)) {
                Check(service.IsInitialized() && dropped >= 0);
                CheckStable(service);
            }
            break;
        }
        default:
            ReadWhole<kavora::NotificationList>(body);
            break;
    }
    return 0;
}
