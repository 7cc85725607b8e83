// The texts of the product's localized resource module that the windows
// show, by string id. This system has one language: the texts are compiled
// in, and ids the windows do not own are asked of the shared utilities.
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

// True with the text of id; false (out emptied) for an id without one.
bool LoadLocalizedString(UINT id, std::u16string& out);

#pragma GCC visibility pop
