// The "vorres" scheme: vorres://<name> answers with the page resource <name>
// of the browser's localized resource module "KXBrowRes.loc" in %MUIDIR%.
// On this system a resource module is a folder whose files are its
// resources, found without regard to case.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "runtime/webkit/Browser.h"

#pragma GCC visibility push(hidden)

inline constexpr const char16_t* kBrowserResourceModule = u"KXBrowRes.loc";

class CResourceModule;
class CVxMUIResourceLoader;
// The module-wide loader of the browser's resource module: the sign-in
// window's page and the browser's style sheet come through it.
CVxMUIResourceLoader& BrowserResourceLoader();

class VorResResourceHandler final : public vxweb::SchemeHandler {
public:
    bool ProcessRequest(const std::string& url) override;
    // ProcessRequest with the module to read from (null: not loaded).
    bool Prepare(const std::string& url, const CResourceModule* module);
    void GetResponseHeaders(std::string& mimeType, int& status, int64_t& length) override;
    bool ReadResponse(void* buffer, size_t toRead, size_t& read) override;

    // name: after "vorres://", trailing '/', '\' and white space removed;
    // extension: from the name's last '.', dot included.
    static bool ParseUrl(const std::string& url, std::string& name, std::string& extension);
    bool LookupMimeType(const std::string& extension);
    // The module's file named name without regard to case; name itself when
    // it has none.
    static std::u16string ResourceName(const CResourceModule& module, const std::u16string& name);

private:
    std::mutex m_lock;
    std::string m_mimeType;
    bool m_found = false;
    std::string m_data;
    uint32_t m_delivered = 0;
};

class VorResSchemeHandlerFactory {
public:
    static std::unique_ptr<vxweb::SchemeHandler> Create() { return std::make_unique<VorResResourceHandler>(); }
};

#pragma GCC visibility pop
