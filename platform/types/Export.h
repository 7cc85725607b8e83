// Symbols of the platform library that modules (built with hidden visibility) call.
#pragma once

#define VX_PLATFORM_API __attribute__((visibility("default")))
