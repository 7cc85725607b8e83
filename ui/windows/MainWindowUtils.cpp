#include "ui/windows/MainWindowUtils.h"

#include "include/ObjectManager.h"
#include "include/SessionModule.h"
#include <algorithm>

#include <mutex>

#include "include/LoginHelper.h"
#include "include/SsoHelper.h"
#include "include/UIUtils.h"
#include "include/URLBuilder.h"
#include "platform/trace/Trace.h"
#include "signin/uisdk/UIUtils.h"

namespace {
const TraceSource kUtilsTrace = RegisterTraceSource("MainWindowUtils");

std::mutex g_desktopLock;
UIDesktopLayout g_desktop;
}  // namespace

UIDesktopLayout GetDesktopLayout() {
    std::lock_guard guard(g_desktopLock);
    return g_desktop;
}

void SetDesktopLayout(const UIDesktopLayout& layout) {
    std::lock_guard guard(g_desktopLock);
    g_desktop = layout;
}

bool OpenUrlWithTicket(const WCHAR* url, const WCHAR* service) {
    if (!url || !*url) {
        return false;
    }
    std::u16string address = url;
    std::u16string server;
    std::u16string ticket;
    vxLib::CVorPtr<CSsoHelper> sso;
    if (service && *service && LoadResourceString(kIdsSsoServer, server) &&
        CreateSsoHelper(sso, nullptr) && SUCCEEDED(sso->Init(server.c_str())) &&
        SUCCEEDED(sso->GetServiceTicket(service, ticket)) && !ticket.empty()) {
        BuildUrlWithQuery(address, u"st", ticket.c_str());
    } else {
        TraceWarning(kUtilsTrace, u"no ticket: the plain address is opened");
    }
    return NS_TARVO_UTILS::CUIUtils::GoToURL(address.c_str());
}

uint32_t ComputeUsagePercent(uint64_t usedBytes, uint64_t totalBytes) {
    if (usedBytes == 0 || totalBytes == 0) {
        return 0;
    }
    // In 128 bits, so that a count past 2^57 bytes does not wrap.
    const uint64_t percent = uint64_t((unsigned __int128)usedBytes * 100 / totalBytes);
    return uint32_t(std::clamp<uint64_t>(percent, 1, 100));
}

UINT ScaleByteCount(uint64_t& byteCount) {
    const uint64_t input = byteCount;
    UINT steps = 0;
    uint64_t scaled = input;
    while ((scaled >> 32) != 0 || scaled > 1023) {
        ++steps;
        scaled = input >> (10 * steps);
    }
    byteCount = scaled;
    return 530 + std::min<UINT>(steps, 6);
}

bool GetInstallDirectory(WCHAR* buffer, DWORD* size) {
    return ui::utils::GetInstallFolder(buffer, size);
}

HRESULT CreateInstallDirObject(const WCHAR* moduleFile, REFCLSID objectId, REFIID iid,
                               void** out) {
    WCHAR folder[260];
    DWORD size = 260;
    if (!moduleFile || !GetInstallDirectory(folder, &size)) {
        return HRESULT(0x80010300u);
    }
    std::u16string path(folder);
    if (!path.empty() && path.back() != u'\\') {
        path += u'\\';
    }
    path += moduleFile;
    if (path.size() >= 260) {
        return HRESULT(0x80010303u);
    }
    return CreateFactoryObject(path.c_str(), objectId, iid, 3, GetVxModuleObject(), out);
}
