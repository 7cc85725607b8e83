#include "signin/VorResResourceHandler.h"

#include <dirent.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "include/MUIResourceLoader.h"
#include "platform/paths/PathMap.h"
#include "platform/text/CaseMap.h"
#include "platform/text/Utf.h"
#include "platform/trace/Trace.h"
#include "vxlib/Source/vxPathExpansion.h"

namespace {

const TraceSource kTrace = RegisterTraceSource("VorResResourceHandler");

constexpr const char* kPrefix = "vorres://";
// A page resource is never larger than this.
constexpr size_t kMaxResourceBytes = 16u << 20;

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

std::string VorResResourceHandler::LoadResourceModule(const std::u16string& folder,
                                                      const std::u16string& fileName) {
    const HostPathResult path = WindowsPathToHost(folder + u"\\" + fileName);
    DIR* dir = path.Ok() ? opendir(path.hostPath.c_str()) : nullptr;
    if (!dir) {
        TraceError(kTrace, u"LoadResourceModule: %s cannot be opened", fileName.c_str());
        return {};
    }
    closedir(dir);
    return path.hostPath;
}

bool VorResResourceHandler::FindResource(const std::string& module, const std::string& name, std::string& data) {
    // A resource is a name in the module, never a path.
    if (name.empty() || name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
        name == "." || name == ".." || name.find('\0') != std::string::npos) {
        return false;
    }
    DIR* dir = opendir(module.c_str());
    if (!dir) {
        return false;
    }
    std::string match;
    while (dirent* entry = readdir(dir)) {
        if (CompareNoCase(std::string_view(entry->d_name), name) == 0) {
            match = entry->d_name;
            break;
        }
    }
    closedir(dir);
    if (match.empty()) {
        return false;
    }
    std::ifstream in(module + "/" + match, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    data = bytes.str();
    return in.good() || in.eof() ? data.size() <= kMaxResourceBytes : false;
}

bool VorResResourceHandler::ProcessRequest(const std::string& url) {
    CStringW folder;
    if (!vxLib::ExpandPath(u"%MUIDIR%", folder)) {
        TraceError(kTrace, u"ProcessRequest: %%MUIDIR%% cannot be expanded");
        return false;
    }
    const std::string module = LoadResourceModule(std::u16string(folder.GetString()), kBrowserResourceModule);
    return !module.empty() && Prepare(url, module);
}

bool VorResResourceHandler::Prepare(const std::string& url, const std::string& module) {
    std::lock_guard guard(m_lock);
    try {
        m_found = false;
        std::string name, extension;
        if (!ParseUrl(url, name, extension)) {
            TraceError(kTrace, u"ProcessRequest: not a resource address");
            return false;
        }
        if (!LookupMimeType(extension)) {
            TraceError(kTrace, u"ProcessRequest: no type for %S", extension.c_str());
            return false;
        }
        if (!FindResource(module, name, m_data)) {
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
    read = std::min(toRead, m_data.size() - m_delivered);
    std::memcpy(buffer, m_data.data() + m_delivered, read);
    m_delivered += uint32_t(read);
    return true;
}
