// Where the HTML UI engine comes from: its module in the install folder,
// preferring the Direct2D form where that can be used, and the creation of
// the engine object from it.
#pragma once

#include "vxlib/Include/VorHtml.h"
#include "vxlib/Include/VorObjectManager.h"

#pragma GCC visibility push(hidden)

// This system has no Direct2D: the plain engine is always the one.
inline bool IsDirect2DUsable() {
    return false;
}

// The engine file to use into buffer (size in characters, in and out).
bool GetHtmlEnginePath(WCHAR* buffer, DWORD* size);
bool GetPlainHtmlEnginePath(WCHAR* buffer, DWORD* size);
// Releases what out holds, then creates the engine object from that file
// (flags with the two low bits set); 0x80010203 for a null path or module
// object.
HRESULT CreateHtmlEngineFromPath(const WCHAR* enginePath, DWORD flags, IVorObjectManager* module,
                                 IVorHtmlEngine** out);
// 0x80010300 when no engine file is known; the plain file is tried when the
// first answers 0x80018686; 0x80010201 when out of memory.
HRESULT CreateHtmlEngine(IVorObjectManager* module, IVorHtmlEngine** out);

#pragma GCC visibility pop
