// The tables through which a document class answers the engine: its event
// map, rows of {event code, element id or "_no_id_", handler} ended by code
// -1, and its script functions, rows of {name, handler} ended by a null name.
// One table per document class; the dispatch order is fixed here.
#pragma once

#include <cstring>
#include <string_view>

#include "vxlib/Include/VorHtml.h"

#pragma GCC visibility push(hidden)

inline constexpr const WCHAR* kUIEventNoId = u"_no_id_";
inline constexpr int kUIEventMapEnd = -1;

template <class T>
struct UIEventMapEntry {
    int code;
    const WCHAR* elementId;
    HRESULT (T::*handler)(IVorHtmlElement* target, IVorHtmlElement* source,
                          const json::value* parameters, bool* handled);
};

template <class T>
struct UIScriptFunctionEntry {
    const char* name;
    HRESULT (T::*handler)(UINT argc, const json::value* argv, json::value* result);
};

// The rows of code for "_no_id_" first, then those of the target's id, each
// while the handled flag is still clear; the result of the last handler run.
template <class T>
HRESULT DispatchElementEvent(T* document, const UIEventMapEntry<T>* map, UINT code,
                             IVorHtmlElement* target, IVorHtmlElement* source,
                             const json::value* parameters, bool* handled) {
    if (!document || !map || !handled) {
        return E_POINTER;
    }
    HRESULT hr = S_OK;
    for (const UIEventMapEntry<T>* row = map; row->code != kUIEventMapEnd && !*handled; ++row) {
        if (UINT(row->code) == code && std::u16string_view(row->elementId) == kUIEventNoId) {
            hr = (document->*row->handler)(target, source, parameters, handled);
        }
    }
    BSTR id = nullptr;
    if (*handled || !target || target->GetAttribute(u"id", &id) != S_OK || !id) {
        return hr;
    }
    const std::u16string_view targetId(id);
    for (const UIEventMapEntry<T>* row = map; row->code != kUIEventMapEnd && !*handled; ++row) {
        if (UINT(row->code) == code && targetId == row->elementId) {
            hr = (document->*row->handler)(target, source, parameters, handled);
        }
    }
    SysFreeString(id);
    return hr;
}

// The function of that name; handled stays clear when the class has none.
template <class T>
HRESULT DispatchScriptCall(T* document, const UIScriptFunctionEntry<T>* table, const char* name,
                           UINT argc, const json::value* argv, json::value* result, bool* handled) {
    if (!document || !table || !name || !handled) {
        return E_POINTER;
    }
    for (const UIScriptFunctionEntry<T>* row = table; row->name; ++row) {
        if (std::strcmp(row->name, name) == 0) {
            *handled = true;
            return (document->*row->handler)(argc, argv, result);
        }
    }
    return S_OK;
}

#pragma GCC visibility pop
