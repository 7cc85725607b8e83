// Window helpers that the client's windows share: posting to the first
// top-level window of a class, and the current user's profile folder.
#pragma once

#include <string>

#include "platform/messages/Messages.h"
#include "platform/types/HResult.h"

#pragma GCC visibility push(hidden)

namespace NS_TARVO_UTILS {

class CUIUtils {
public:
    // Posts the message to the first top-level window of the class: the
    // result of PostMessageW, 1 when no such window exists (nothing is
    // posted), E_INVALIDARG for a null class name. posted, when given, tells
    // whether the message was queued, since 1 is also the answer of a post
    // that succeeded: a caller that hands over an object in wParam or lParam
    // keeps it when it was not queued.
    static int PostToWindowClass(const WCHAR* className, UINT message, WPARAM wParam, LPARAM lParam,
                                 bool* posted = nullptr);

    // The current user's profile folder; a failure is traced and returned
    // with out emptied.
    static HRESULT GetUserProfileFolder(std::u16string& out);
};

}  // namespace NS_TARVO_UTILS

#pragma GCC visibility pop
