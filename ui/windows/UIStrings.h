// The texts that the windows show, by string id: from the string table of
// the product's localized resource module, else from the few texts the
// module carries itself (the shared utilities').
#pragma once

#include <string>

#include "platform/types/HResult.h"

#pragma GCC visibility push(hidden)

inline constexpr UINT kIdsProductName = 103;
inline constexpr UINT kIdsTutorialPage1 = 159;
inline constexpr UINT kIdsErrorBase = 163;
inline constexpr UINT kIdsSigningIn = 205;
inline constexpr UINT kIdsChooseFolder = 206;
inline constexpr UINT kIdsSignInFailed = 230;
inline constexpr UINT kIdsSignupUnavailable = 236;
inline constexpr UINT kIdsFolderInUseHeader = 615;
inline constexpr UINT kIdsRemoveAccountFormat = 631;
inline constexpr UINT kIdsFolderInUseText = 640;
inline constexpr UINT kIdsRestartCaption = 650;
inline constexpr UINT kIdsRestartText = 651;

// True with the text of id; false (out emptied) for an id without one (or
// with an empty one).
bool LoadLocalizedString(UINT id, std::u16string& out);

#pragma GCC visibility pop
