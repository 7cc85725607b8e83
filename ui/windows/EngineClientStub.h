// The client side of the HTML UI engine that every module with documents
// carries: the module's holder of the engine's global interface with free
// functions over it, so that json::value works without a document at hand,
// and element functions over the engine's element operations.
#pragma once

#include "vxlib/Include/VorHtml.h"

#pragma GCC visibility push(hidden)

// Documents call it when the engine hands them its global interface and
// keep the holder reference for their lifetime. The first interface is
// kept for the module's life; a later one is ignored. False for a null out.
bool RegisterEngine(IVorHtmlGlobal* global, IVorBase** holder);

// One forwarder for each slot of the global interface: 0 and nothing done
// while no engine registered.
namespace json {
HRESULT Init(value* v);
HRESULT Clear(value* v);
HRESULT GetType(const value* v, UINT* type);
HRESULT Copy(value* target, const value* source);
HRESULT SetNull(value* v);
HRESULT GetBool(const value* v, bool* out);
HRESULT GetText(const value* v, const WCHAR** text, UINT* length);
HRESULT SetText(value* v, const WCHAR* text, UINT length, UINT unitFlag);
HRESULT GetNumber(const value* v, int64_t* out);
HRESULT SetInteger(value* v, int64_t number, UINT type, UINT reserved);
HRESULT GetFloat(const value* v, double* out);
HRESULT SetFloat(value* v, double number);
HRESULT GetLength(const value* v, UINT* length);
HRESULT GetArrayItem(const value* array, UINT index, value* out);
HRESULT GetMember(const value* object, const WCHAR* name, value* out);
HRESULT GetMemberAt(const value* object, UINT index, value* name, value* out);
HRESULT MakeArray(value* v);
HRESULT MakeObject(value* v);
HRESULT SetArrayItem(value* array, UINT index, const value* item);
HRESULT AppendItem(value* array, const value* item);
HRESULT RemoveMember(value* object, const WCHAR* name);
HRESULT SetMember(value* object, const value* key, const value* member);
HRESULT ParseUtf8(value* v, const char* text, UINT length);
HRESULT ConvertToText(value* v, UINT flags);
HRESULT ToJsonUtf8(const value* v, char* buffer, UINT* sizeBytes);
bool Equals(const value* a, const value* b);
}  // namespace json

HRESULT ShowElement(IVorHtmlElement* element, const WCHAR* value, bool show);
HRESULT ShowElementInPlace(IVorHtmlElement* element, bool show, bool inPlace);
HRESULT EnableElement(IVorHtmlElement* element, bool enable, bool update);
HRESULT CheckElement(IVorHtmlElement* element, bool check, bool update);
HRESULT ExpandElement(IVorHtmlElement* element, bool expand, bool update);
HRESULT MarkVisited(IVorHtmlElement* element, bool flag, bool update);
bool HasState(IVorHtmlElement* element, UINT mask);
HRESULT FocusElement(IVorHtmlElement* root, IVorHtmlElement* element, bool update);
HRESULT ActivateElement(IVorHtmlElement* root, IVorHtmlElement* element, bool activate,
                        bool update);
// Which engine module to load; this system has no Direct2D.
bool IsDirect2DAvailable();

#pragma GCC visibility pop
