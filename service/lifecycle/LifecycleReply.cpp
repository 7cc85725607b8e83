/*
 * Reads the stamp text out of an XML reply with TinyXML; a step that finds nothing passes null on,
 * so one check at the end covers a missing root, element or attribute as well as bad UTF-8, and
 * time is then left unchanged.
 */
#include "service/lifecycle/LifecycleReply.h"

#include <tinyxml.h>

#include <new>
#include <optional>

#include "platform/text/Utf.h"

HRESULT ParseCreationTime(const char* reply, size_t sizeBytes, std::u16string& time) {
    try {
        // The parser wants a terminated text; the reply may hold NUL bytes.
        const std::string text(reply ? reply : "", reply ? sizeBytes : 0);
        TiXmlDocument document;
        // Parsing ends at the first NUL in the text.
        document.Parse(text.c_str(), nullptr, TIXML_ENCODING_UTF8);
        const TiXmlElement* root = document.RootElement();
        const TiXmlElement* created = root ? root->FirstChildElement("created") : nullptr;
        const char* value = created ? created->Attribute("time") : nullptr;
        const std::optional<std::u16string> wide =
            value ? Utf8ToUtf16(value) : std::optional<std::u16string>();
        if (!wide) {
            return LIFECYCLE_E_NO_CREATION_TIME;
        }
        time = *wide;
        return S_OK;
    } catch (const std::bad_alloc&) {
        return LIFECYCLE_E_NO_CREATION_TIME;
    }
}
