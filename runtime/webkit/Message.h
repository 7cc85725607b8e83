// The messages the embedded browser's two processes exchange: a name and a
// list of strings and 32-bit integers. They travel as the parameters of
// WebKit's user messages, both ways.
#pragma once

#include <glib.h>

#include <cstdint>
#include <string>
#include <vector>

typedef struct _WebKitUserMessage WebKitUserMessage;

namespace vxweb {

struct MessageArg {
    bool isInt = false;
    int32_t number = 0;
    std::string text;  // UTF-8
};

struct ProcessMessage {
    std::string name;
    std::vector<MessageArg> args;

    void AddString(std::string text) { args.push_back(MessageArg{false, 0, std::move(text)}); }
    void AddInt(int32_t number) { args.push_back(MessageArg{true, number, {}}); }
    // False when argument index is missing or of the other kind.
    bool GetString(size_t index, std::string& out) const;
    bool GetInt(size_t index, int32_t& out) const;
};

// The parameters of a user message: an array of variants (a new floating
// reference, or null for no arguments).
GVariant* EncodeArgs(const ProcessMessage& message);
// Reads what EncodeArgs made; parameters may be null. False for anything else.
bool DecodeArgs(GVariant* parameters, std::vector<MessageArg>& out);

// A new user message carrying message, and the message a user message
// carries (false when its arguments are of another form).
WebKitUserMessage* MakeUserMessage(const ProcessMessage& message);
bool ReadUserMessage(WebKitUserMessage* user, ProcessMessage& out);

}  // namespace vxweb
