/*
 * Converts messages between ProcessMessage and the GVariant form WebKit carries. MakeUserMessage
 * encodes through EncodeArgs on the sending side, and ReadUserMessage decodes through DecodeArgs
 * on the receiving side, so the two must agree on the type "av". For example, the arguments "a"
 * and 5 become an array of two boxed variants, a string and an int32, and come back in that order.
 */
#include "runtime/webkit/Message.h"

#include <webkit2/webkit2.h>

namespace vxweb {

bool ProcessMessage::GetString(size_t index, std::string& out) const {
    // out is left untouched on failure, so a caller's default survives.
    if (index >= args.size() || args[index].isInt) {
        return false;
    }
    out = args[index].text;
    return true;
}

bool ProcessMessage::GetInt(size_t index, int32_t& out) const {
    if (index >= args.size() || !args[index].isInt) {
        return false;
    }
    out = args[index].number;
    return true;
}

GVariant* EncodeArgs(const ProcessMessage& message) {
    if (message.args.empty()) {
        return nullptr;
    }
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("av"));
    for (const MessageArg& arg : message.args) {
        // GVariant strings must be valid UTF-8 without NUL bytes. Text that fails the check
        // becomes an empty string rather than being skipped, so later arguments keep their index.
        GVariant* value = arg.isInt ? g_variant_new_int32(arg.number)
                                    : g_variant_new_string(g_utf8_validate(arg.text.data(), gssize(arg.text.size()), nullptr)
                                                               ? arg.text.c_str()
                                                               : "");
        g_variant_builder_add(&builder, "v", value);
    }
    return g_variant_builder_end(&builder);
}

bool DecodeArgs(GVariant* parameters, std::vector<MessageArg>& out) {
    out.clear();
    if (!parameters) {
        return true;
    }
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("av"))) {
        return false;
    }
    const gsize count = g_variant_n_children(parameters);
    for (gsize i = 0; i < count; ++i) {
        GVariant* boxed = g_variant_get_child_value(parameters, i);
        // The inner value has its own reference, so the box can be released first.
        GVariant* value = g_variant_get_variant(boxed);
        g_variant_unref(boxed);
        MessageArg arg;
        bool known = true;
        if (g_variant_is_of_type(value, G_VARIANT_TYPE_INT32)) {
            arg.isInt = true;
            arg.number = g_variant_get_int32(value);
        } else if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
            arg.text = g_variant_get_string(value, nullptr);
        } else {
            known = false;
        }
        // Released before the kind is judged, so the early return leaks nothing; that return also
        // empties out, leaving no partial list.
        g_variant_unref(value);
        if (!known) {
            out.clear();
            return false;
        }
        out.push_back(std::move(arg));
    }
    return true;
}

WebKitUserMessage* MakeUserMessage(const ProcessMessage& message) {
    // The new message takes over the floating reference of the encoded arguments.
    return webkit_user_message_new(message.name.c_str(), EncodeArgs(message));
}

bool ReadUserMessage(WebKitUserMessage* user, ProcessMessage& out) {
    const char* name = webkit_user_message_get_name(user);
    // The name is filled in even when decoding the arguments then fails.
    out.name = name ? name : "";
    return DecodeArgs(webkit_user_message_get_parameters(user), out.args);
}

}  // namespace vxweb
