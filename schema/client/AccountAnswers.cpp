#include "schema/client/AccountAnswers.h"

#include <string>

#include "platform/text/Utf.h"
#include "platform/text/CaseMap.h"
#include "schema/client/UnknownFields.h"
#include "schema/common/WireParse.h"

namespace vxschema {
namespace {

bool IsSuccessStatus(int32_t status) {
    return status >= 200 && status <= 299;
}

// The back end may offer actions this schema does not declare. `type` is
// required, so one such action would make the whole answer incomplete and
// every sign-in fail; such actions are left out instead.
int DropUndeclaredActions(google::protobuf::RepeatedPtrField<kx::Action>& actions) {
    return DropUndeclaredEnumElements(actions, kx::Action::kTypeFieldNumber);
}

int DropUndeclaredActions(kx::Orve& orve) {
    return DropUndeclaredActions(*orve.mutable_actions());
}

int DropUndeclaredActions(kx::User& user) {
    int dropped = DropUndeclaredActions(*user.mutable_actions());
    for (kx::Orve& orve : *user.mutable_orves()) {
        dropped += DropUndeclaredActions(orve);
    }
    return dropped;
}

// Parses an answer that must be complete once actions of undeclared types are
// left out.
template <typename Answer, typename Dropper>
bool ParseAnswer(std::string_view body, Answer& answer, Dropper dropUndeclared, int& dropped) {
    if (!vxwire::ParsePartialBounded(answer, body.data(), body.size())) {
        return false;
    }
    dropped = dropUndeclared(answer);
    return answer.IsInitialized();
}

// Step 3 of reading the login and personal-orve answers, for the binding read.
void ReadBinding(const kx::BindResponse& binding, AnswerReading& reading) {
    reading.bindingStatus = binding.http_return_code();
    if (!IsSuccessStatus(binding.http_return_code())) {
        reading.result = AnswerResult::BindingFailed;
        reading.minorCode = binding.error().error();
        return;
    }
    // The token travels on in every later request: never hand over an altered one.
    std::optional<std::u16string> token = Utf8ToUtf16(binding.token());
    if (!token) {
        reading.result = AnswerResult::TokenNotText;
        return;
    }
    reading.token = std::move(*token);
    reading.result = AnswerResult::Succeeded;
}

std::u16string UnsignedDecimal(int64_t value) {
    const std::string text = std::to_string(uint64_t(value));
    return std::u16string(text.begin(), text.end());
}

}  // namespace

int32_t ReadMinorCode(std::string_view body) {
    kx::Error error;
    // The outcome does not matter: whatever was read before a fault counts.
    (void)vxwire::ParsePartialBounded(error, body.data(), body.size());
    return error.error();
}

AnswerReading ReadLoginAnswer(std::string_view body, kx::User& user) {
    AnswerReading reading;
    kx::LoginResponse answer;
    // Asking for the user mutably would make a missing one present.
    auto drop = [](kx::LoginResponse& a) {
        return a.has_user() ? DropUndeclaredActions(*a.mutable_user()) : 0;
    };
    if (!ParseAnswer(body, answer, drop, reading.droppedActions)) {
        return reading;
    }
    user.CopyFrom(answer.user());
    if (answer.bind_response_size() == 0) {
        // No binding: the user alone, no token, the request's own status stands.
        reading.result = AnswerResult::Succeeded;
        return reading;
    }
    // Only the first binding is the one of the service the login named.
    ReadBinding(answer.bind_response(0), reading);
    return reading;
}

AnswerReading ReadOrveAnswer(std::string_view body, kx::Orve& orve) {
    AnswerReading reading;
    kx::OrveResponse answer;
    auto drop = [](kx::OrveResponse& a) {
        return a.has_orve() ? DropUndeclaredActions(*a.mutable_orve()) : 0;
    };
    if (!ParseAnswer(body, answer, drop, reading.droppedActions)) {
        return reading;
    }
    orve.CopyFrom(answer.orve());
    if (!answer.has_bind_response()) {
        // The binding is read even when absent: its default gives status 0 and
        // minor code 0. The orve exists on the server all the same, so the
        // caller gets it and can tell this case from a refused binding.
        reading.bindingStatus = 0;
        reading.minorCode = 0;
        reading.result = AnswerResult::BindingMissing;
        return reading;
    }
    ReadBinding(answer.bind_response(), reading);
    return reading;
}

bool ReadUserAnswer(std::string_view body, kx::User& user) {
    kx::User answer;
    int dropped = 0;
    auto drop = [](kx::User& u) { return DropUndeclaredActions(u); };
    if (!ParseAnswer(body, answer, drop, dropped)) {
        return false;
    }
    user.Swap(&answer);
    return true;
}

const kx::Action* FindAction(const google::protobuf::RepeatedPtrField<kx::Action>& actions,
                             kx::ActionType type) {
    for (const kx::Action& action : actions) {
        if (action.has_type() && action.type() == type) {
            return &action;
        }
    }
    return nullptr;
}

bool IsAttributeSet(const kx::Orve_AttributeValue& attribute) {
    return attribute.value() == "1";
}

std::u16string VaultIdOf(const kx::Orve& orve) {
    return UnsignedDecimal(orve.service_id());
}

std::u16string UserIdOf(const kx::User& user) {
    return UnsignedDecimal(user.id());
}

const kx::Orve* FindOrveForVault(const kx::User& user, std::u16string_view vaultId) {
    for (const kx::Orve& orve : user.orves()) {
        if (EqualsNoCase(VaultIdOf(orve), vaultId)) {
            return &orve;
        }
    }
    return nullptr;
}

}  // namespace vxschema
