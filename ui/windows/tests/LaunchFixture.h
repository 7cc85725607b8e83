// What the launch tests and their fixture module share: the object ids the
// module serves and the window classes its objects make.
#pragma once

#include "platform/types/Guid.h"

namespace launchfixture {

// A document shown through the UI router: it puts the text of request key
// 2002 into its title element, and closes on a click of sys_close.
inline constexpr GUID kDocumentId = MakeGuid("{6B1E30C2-5A4F-4E27-9C1D-0F3A8B7E5D41}");
inline constexpr const char16_t* kDocumentClass = u"VxLaunchedDocument";
// A UI object that makes a plain window of its own, or fails as its request
// asks: key 2003 = 1 shows no window, 2 fails. The module serves the default
// main UI id with the same object.
inline constexpr GUID kPlainObjectId = MakeGuid("{2F8D4C1A-7B3E-4A95-8E60-1C2D3B4A5F69}");
inline constexpr const char16_t* kPlainClass = u"VxPlainUIObject";

}  // namespace launchfixture
