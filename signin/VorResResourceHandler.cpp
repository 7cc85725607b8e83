/*
 * Answers a vorres address with a file of a resource module. Prepare checks the address, picks the
 * MIME type from the extension and reads the whole resource into memory; GetResponseHeaders then
 * reports the outcome and ReadResponse hands the bytes out piece by piece. ProcessRequest is
 * Prepare with the module of the shared loader. The request, header and body calls share one
 * result under m_lock, so a request has to be prepared first: until one succeeds the answer is 404
 * with no body.
 */
#include "signin/VorResResourceHandler.h"

#include <dirent.h>

#include <cstring>
#include <optional>

#include "include/MUIResourceLoader.h"
#include "platform/paths/PathMap.h"
#include "platform/text/CaseMap.h"
#include "platform/text/Utf.h"
#include "platform/trace/Trace.h"

namespace {

const TraceSource kTrace = RegisterTraceSource("VorResResourceHandler");

constexpr const char* kPrefix = "vorres://";

struct MimeRow {
    const char* extension;
    const char* mimeType;
};
constexpr MimeRow kMimeTable[] = {{".png", "image/png"}};

}  // namespace

CVxMUIResourceLoader& BrowserResourceLoader() {
    static CVxMUIResourceLoader loader(kBrowserResourceModule);
    return loader;
}

bool VorResResourceHandler::ParseUrl(const std::string& url, std::string& name, std::string& extension) {
    if (url.compare(0, std::strlen(kPrefix), kPrefix) != 0) {
        return false;
    }
    // The three trims run once each, in this order. "logo.png\\//" loses all its slashes, but
    // "logo.png/ " loses just the space and keeps the slash, which then ends up in the extension
    // as ".png/".
    name = url.substr(std::strlen(kPrefix));
    while (!name.empty() && name.back() == '/') name.pop_back();
    while (!name.empty() && name.back() == '\\') name.pop_back();
    while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back()))) name.pop_back();
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos) {
        return false;
    }
    extension = name.substr(dot);
    return true;
}

bool VorResResourceHandler::LookupMimeType(const std::string& extension) {
    for (const MimeRow& row : kMimeTable) {
        if (CompareNoCase(std::string_view(row.extension), extension) == 0) {
            m_mimeType = row.mimeType;
            return true;
        }
    }
    return false;
}

std::u16string VorResResourceHandler::ResourceName(const CResourceModule& module, const std::u16string& name) {
    const HostPathResult folder = WindowsPathToHost(module.Path());
    DIR* dir = folder.Ok() ? opendir(folder.hostPath.c_str()) : nullptr;
    if (!dir) {
        return name;
    }
    std::u16string match = name;
    // The scan costs a directory read, so Prepare comes here after the exact name has failed.
    // Entries whose names are not valid UTF-8 are passed over.
    while (dirent* entry = readdir(dir)) {
        const std::optional<std::u16string> entryName = Utf8ToUtf16(entry->d_name);
        if (entryName && CompareNoCase(std::u16string_view(*entryName), name) == 0) {
            match = *entryName;
            break;
        }
    }
    closedir(dir);
    return match;
}

bool VorResResourceHandler::ProcessRequest(const std::string& url) {
    return Prepare(url, BrowserResourceLoader().GetResourceModule());
}

bool VorResResourceHandler::Prepare(const std::string& url, const CResourceModule* module) {
    std::lock_guard guard(m_lock);
    try {
        // Cleared before the first check, so that each early return below leaves the handler
        // answering 404.
        m_found = false;
        if (!module) {
            TraceError(kTrace, u"ProcessRequest: the resource module cannot be loaded");
            return false;
        }
        std::string name, extension;
        if (!ParseUrl(url, name, extension)) {
            TraceError(kTrace, u"ProcessRequest: not a resource address");
            return false;
        }
        if (!LookupMimeType(extension)) {
            TraceError(kTrace, u"ProcessRequest: no type for %S", extension.c_str());
            return false;
        }
        const std::optional<std::u16string> wideName = Utf8ToUtf16(name);
        HRESULT hr = wideName ? module->ReadDocument(wideName->c_str(), m_data) : E_INVALIDARG;
        // A name that could not be converted gives E_INVALIDARG and does not enter this branch,
        // which is why wideName can be dereferenced here.
        if (hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) {
            hr = module->ReadDocument(ResourceName(*module, *wideName).c_str(), m_data);
        }
        if (FAILED(hr)) {
            TraceError(kTrace, u"ProcessRequest: no resource %S", name.c_str());
            m_data.clear();
            return false;
        }
        m_found = true;
        return true;
    } catch (const std::exception&) {
        TraceError(kTrace, u"ProcessRequest: out of memory");
        m_found = false;
        return false;
    }
}

void VorResResourceHandler::GetResponseHeaders(std::string& mimeType, int& status, int64_t& length) {
    std::lock_guard guard(m_lock);
    mimeType = m_mimeType;
    status = m_found ? 200 : 404;
    length = m_found ? int64_t(m_data.size()) : 0;
}

bool VorResResourceHandler::ReadResponse(void* buffer, size_t toRead, size_t& read) {
    std::lock_guard guard(m_lock);
    read = 0;
    if (!m_found || m_delivered >= m_data.size()) {
        return false;
    }
    // With 10000 bytes and a 4096-byte buffer the calls yield 4096, 4096 and 1808; the next one
    // finds m_delivered at the end and returns false.
    read = std::min(toRead, m_data.size() - m_delivered);
    std::memcpy(buffer, m_data.data() + m_delivered, read);
    m_delivered += uint32_t(read);
    return true;
}
