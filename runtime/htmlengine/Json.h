// The engine's values: what a json::value points at, its JSON text both ways,
// and the global interface that handles values for the documents.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "vxlib/Include/VorHtml.h"

namespace vxhtml {

struct JsonMember;

struct JsonData {
    uint32_t type = VorJsonUndefined;
    bool boolean = false;
    int64_t integer = 0;
    double number = 0;
    std::u16string text;
    std::vector<JsonData> items;
    // A named type rather than a pair: a pair of an incomplete JsonData cannot
    // be checked for its constructors by every standard library.
    std::vector<JsonMember> members;
};

struct JsonMember {
    std::u16string name;
    JsonData value;
};

// The data a value holds; null for an undefined value.
const JsonData* DataOf(const json::value* value);
// Replaces what value holds.
void Assign(json::value* value, JsonData data);
void Free(json::value* value);

// JSON text in UTF-8, bounded in depth; false for text that is not JSON.
bool ParseJson(std::string_view text, JsonData& out);
std::string ToJson(const JsonData& data);

// The process's one global interface; it is never freed.
IVorHtmlGlobal* Global();

}  // namespace vxhtml
