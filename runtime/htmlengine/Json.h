// The engine's values: what a json::value points at, its JSON text both ways,
// and the global interface that handles values for the documents.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "vxlib/Include/VorHtml.h"

namespace vxhtml {

struct JsonData {
    uint32_t type = VorJsonUndefined;
    bool boolean = false;
    int64_t integer = 0;
    double number = 0;
    std::u16string text;
    std::vector<JsonData> items;
    std::vector<std::pair<std::u16string, JsonData>> members;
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
