// The lifecycle service's answer to a registration: an XML document whose root
// has a first child element "created" with the attribute "time", an opaque
// text the client keeps as its stamp.
#pragma once

#include <cstddef>
#include <string>

#include "platform/types/HResult.h"

inline constexpr HRESULT LIFECYCLE_E_NO_CREATION_TIME = HRESULT(0x80047BF5u);

// LIFECYCLE_E_NO_CREATION_TIME without a root, "created" or "time", or when
// the time is not UTF-8.
HRESULT ParseCreationTime(const char* reply, size_t sizeBytes, std::u16string& time);
