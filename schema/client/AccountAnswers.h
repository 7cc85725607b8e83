// How the back-end client reads the account schema's answers: the error body
// of a failed call, the login answer, the personal-orve answer and the
// signed-in user; and the reading rules of the account's fields.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "schema/client/Schemas.h"

namespace vxschema {

// The minor code of a failed answer (HTTP status outside 200 to 299): the
// `error` field of the body read as a kx::Error, whether or not the body is a
// valid Error; 0 when the field was never read.
int32_t ReadMinorCode(std::string_view body);

enum class AnswerResult {
    Succeeded,       // read; the binding, where there is one, is within 200 to 299
    Unreadable,      // the body does not parse, or lacks its user or orve
    BindingFailed,   // the binding's status is outside 200 to 299
    BindingMissing,  // a personal-orve answer without binding: a failure with status
                     // 0 and minor code 0, although the orve was created and handed over
    TokenNotText,    // the binding succeeded, but its token is not UTF-8 text
};

struct AnswerReading {
    AnswerResult result = AnswerResult::Unreadable;
    // The binding's http_return_code, which the caller reports in place of the
    // request's HTTP status; empty when the answer carried no binding to read.
    std::optional<int32_t> bindingStatus;
    int32_t minorCode = 0;
    // The bound service's access token; set only on success with a binding.
    std::optional<std::u16string> token;
    // Actions of a type this schema does not declare, left out of the answer.
    int droppedActions = 0;

    bool Succeeded() const { return result == AnswerResult::Succeeded; }
};

// The answer of the login request (HTTP status within 200 to 299). The user is
// copied into `user` whenever the answer is readable.
AnswerReading ReadLoginAnswer(std::string_view body, kx::User& user);

// The answer of the request that creates the personal orve. The orve is copied
// into `orve` whenever the answer is readable, also when the binding is missing.
AnswerReading ReadOrveAnswer(std::string_view body, kx::Orve& orve);

// The answer of the request for the signed-in user. False when it does not parse
// or is incomplete; `user` is then left alone.
bool ReadUserAnswer(std::string_view body, kx::User& user);

// The first action of `type`, in list order; null when there is none.
const kx::Action* FindAction(const google::protobuf::RepeatedPtrField<kx::Action>& actions,
                             kx::ActionType type);

// A policy attribute is set only when its value is exactly the text "1".
bool IsAttributeSet(const kx::Orve_AttributeValue& attribute);

// The vault id of an orve and the account's user id: the decimal text of
// `service_id` and `id`, read as unsigned 64-bit numbers.
std::u16string VaultIdOf(const kx::Orve& orve);
std::u16string UserIdOf(const kx::User& user);

// The first orve of `user`, in list order, whose vault id equals `vaultId`
// without regard to case; null when there is none.
const kx::Orve* FindOrveForVault(const kx::User& user, std::u16string_view vaultId);

}  // namespace vxschema
