// The addresses of the product's web pages: the configured base address
// ("WMB\kx\Urls" BaseWebURL, which already carries the start of its query)
// followed by the standard query parameters, each "&<name>=<value>" with the
// value escaped as one path segment.
#pragma once

#include <string>

#include "platform/types/HResult.h"

#pragma GCC visibility push(hidden)

inline constexpr const WCHAR* kUrlSettingsKey = u"WMB\\kx\\Urls";

// Escapes text as one URL segment: every character but the letters, digits
// and "-", ".", "_", "~" becomes "%XX" of its UTF-8 bytes, so that "&", "=",
// "#", "/" and "?" in a value never reach the query. outChars: the buffer's
// capacity in, the characters written (without terminator) out; E_POINTER
// with the capacity needed (with terminator) when it is too small;
// E_INVALIDARG for a null argument or a text that is not UTF-16.
HRESULT UrlEscapeSegment(const WCHAR* text, WCHAR* out, DWORD* outChars);

// Appends "&<name>=<escaped value>" to url; false when the value cannot be
// escaped or appended.
bool BuildUrlWithQuery(std::u16string& url, const WCHAR* name, const WCHAR* value);

// The page's address with env, page, os, osvers, product, version, MID and,
// when extra is not empty, st. E_INVALIDARG for a null page; the settings
// read's failure; E_OUTOFMEMORY; 0. The optional parameters are left out
// (traced) when their value cannot be had.
HRESULT BuildWebPageUrl(const WCHAR* page, const WCHAR* extra, std::u16string& out);

bool AddOsVersionParam(std::u16string& url);
bool AddProductParam(std::u16string& url);
bool AddVersionParam(std::u16string& url);
bool AddMachineIdParam(std::u16string& url);

#pragma GCC visibility pop
