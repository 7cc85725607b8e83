/*
 * Helper functions for placing popups, opening things on the desktop, building ticketed addresses
 * and reaching objects in the install folder. Placement works from one desktop layout, kept under
 * a lock and replaced as a whole by SetDesktopLayout. Objects from the install folder go through
 * CreateInstallDirObject, which the state provider and the companion option build on. Ticketed
 * addresses need a sign-on helper, and opening one falls back to the plain address when no ticket
 * is to be had. Failures are mostly traced here and returned as a code or false.
 */
#include "ui/windows/MainWindowUtils.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>

#include "include/LoginHelper.h"
#include "include/ObjectManager.h"
#include "include/SessionModule.h"
#include "include/SsoHelper.h"
#include "include/UIUtils.h"
#include "include/URLBuilder.h"
#include "platform/error/LastError.h"
#include "platform/files/Files.h"
#include "platform/paths/PathMap.h"
#include "platform/text/Utf.h"
#include "platform/trace/Trace.h"
#include "signin/uisdk/UIUtils.h"
#include "ui/windows/UIStrings.h"
#include "vxlib/Include/CompanionSettings.h"
#include "vxlib/Source/vxVorKeyValueCollection.h"
#include "vxlib/Source/vxVorPtr.h"

namespace {
const TraceSource kUtilsTrace = RegisterTraceSource("MainWindowUtils");

// Guards g_desktop. Both accessors take it, and it is not recursive, so neither may be called
// while it is held.
std::mutex g_desktopLock;
UIDesktopLayout g_desktop;
}  // namespace

UIDesktopLayout GetDesktopLayout() {
    std::lock_guard guard(g_desktopLock);
    // The layout is copied out under the lock, so a later SetDesktopLayout does not change what
    // the caller is working with.
    return g_desktop;
}

void SetDesktopLayout(const UIDesktopLayout& layout) {
    std::lock_guard guard(g_desktopLock);
    g_desktop = layout;
}

int32_t GetTaskbarEdge(const UIDesktopLayout& desktop) {
    // Without a taskbar its rectangle is empty, which counts as the left.
    const UIRect& m = desktop.workArea;
    // The sides are put in order first, so a rectangle given with left and right swapped still has
    // a positive width for the test below.
    const UIRect t = !desktop.hasTaskbar ? UIRect{} : UIRect{std::min(desktop.taskbar.left, desktop.taskbar.right),
                   std::min(desktop.taskbar.top, desktop.taskbar.bottom),
                   std::max(desktop.taskbar.left, desktop.taskbar.right),
                   std::max(desktop.taskbar.top, desktop.taskbar.bottom)};
    // A bar wider than tall lies along the top or bottom, any other stands at a side; its middle
    // against the work area's middle decides which. In a work area 1080 high, a bar from 1040 to
    // 1080 and 1920 wide has its middle at 1060, past 540, so the answer is 3.
    if (t.right - t.left > t.bottom - t.top) {
        return (t.top + t.bottom) / 2 < (m.top + m.bottom) / 2 ? 1 : 3;
    }
    return (t.left + t.right) / 2 < (m.left + m.right) / 2 ? 0 : 2;
}

void GetPopupPosition(int32_t width, int32_t height, int32_t& x, int32_t& y, int32_t& edge) {
    const UIDesktopLayout desktop = GetDesktopLayout();
    UIRect work{};
    GetDesktopWorkArea(work);
    // Without a taskbar the popup takes the bottom corner by the clock.
    edge = desktop.hasTaskbar ? GetTaskbarEdge(desktop) : 3;
    // The size is taken with abs because this rectangle, unlike the work area, has not been put in
    // order.
    const int32_t barWidth =
        desktop.hasTaskbar ? std::abs(desktop.taskbar.right - desktop.taskbar.left) : 0;
    const int32_t barHeight =
        desktop.hasTaskbar ? std::abs(desktop.taskbar.bottom - desktop.taskbar.top) : 0;
    // The bar's size is added only when it hides itself, for then the work area is taken to
    // include its strip. A popup 200 high above a hidden 40 high bar in a work area ending at 1080
    // gets y = 1080 - 200 - 40 = 840.
    const bool autoHide = desktop.hasTaskbar && desktop.taskbarAutoHide;
    // Used for bars at the top and bottom. At a side the popup stands next to the bar, whatever
    // the reading direction.
    const int32_t cornerX = desktop.rightToLeft ? work.left : work.right - width;
    switch (edge) {
        case 0:
            x = work.left + (autoHide ? barWidth : 0);
            y = work.bottom - height;
            break;
        case 1:
            x = cornerX;
            y = work.top + (autoHide ? barHeight : 0);
            break;
        case 2:
            x = work.right - width - (autoHide ? barWidth : 0);
            y = work.bottom - height;
            break;
        default:
            x = cornerX;
            y = work.bottom - height - (autoHide ? barHeight : 0);
            break;
    }
}

// Sorts the sides, so callers can rely on left <= right and top <= bottom. It always returns true.
bool GetDesktopWorkArea(UIRect& area) {
    const UIRect work = GetDesktopLayout().workArea;
    area = UIRect{std::min(work.left, work.right), std::min(work.top, work.bottom),
                  std::max(work.left, work.right), std::max(work.top, work.bottom)};
    return true;
}

namespace {

HRESULT OpenWithDesktop(const std::u16string& path, bool reveal) {
    std::u16string target = path;
    if (reveal) {
        const size_t cut = target.find_last_of(u'\\');
        if (cut != std::u16string::npos) {
            // Cuts off the last name. For "C:\a.txt" the backslash is at 2 and three characters
            // stay, because "C:" without it would mean the drive's current folder; "C:\a\b.txt"
            // becomes "C:\a". A path without a backslash is kept whole.
            target.resize(cut == 2 ? 3 : cut);
        }
    }
    // The desktop's opener is a host program, so the Windows path has to become a host path first.
    // One that cannot be mapped is refused before anything is started.
    const HostPathResult host = WindowsPathToHost(target);
    if (!host.Ok()) {
        return E_INVALIDARG;
    }
    // One quoted argument: commas, spaces and quotes in names stay the name's.
    std::u16string quoted = u"\"";
    for (char16_t c : Utf8ToUtf16(host.hostPath).value_or(u"")) {
        if (c == u'"') {
            quoted += u'\\';
        }
        quoted += c;
    }
    quoted += u'"';
    return LaunchMediumIntegrityProcess((u"xdg-open " + quoted).c_str(), nullptr);
}

// Atomic, so an opener can be set while another thread is opening something. It is never null,
// since SetUIShellOpener turns null into OpenWithDesktop.
std::atomic<UIShellOpener> g_opener{&OpenWithDesktop};

}  // namespace

void SetUIShellOpener(UIShellOpener opener) {
    g_opener = opener ? opener : &OpenWithDesktop;
}

HRESULT ShellExecuteOpen(const std::u16string& path, bool reveal) {
    return g_opener.load()(path, reveal);
}

HRESULT OpenLogViewer(HWND) {
    WCHAR folder[260];
    // Goes in as the buffer's size in characters, so it must match the array above.
    DWORD size = 260;
    if (!GetInstallDirectory(folder, &size)) {
        TraceError(kUtilsTrace, u"OpenLogViewer: the install folder is unknown");
        return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
    }
    std::u16string viewer(folder);
    if (!viewer.empty() && viewer.back() != u'\\') {
        viewer += u'\\';
    }
    viewer += u"KXLogView.exe";
    if (GetFileAttributesW(viewer.c_str()) == INVALID_FILE_ATTRIBUTES) {
        TraceError(kUtilsTrace, u"OpenLogViewer: %s is missing", viewer);
        return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    }
    // The path is quoted because an install folder may contain spaces, which would otherwise split
    // the command.
    const HRESULT hr = LaunchMediumIntegrityProcess((u"\"" + viewer + u"\"").c_str(), nullptr);
    if (FAILED(hr)) {
        TraceError(kUtilsTrace, u"OpenLogViewer: %s did not start: 0x%08X", viewer, uint32_t(hr));
        return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    }
    return S_OK;
}

// On success the caller owns one reference to a provider that is already connected. In every
// failure past the null test the out pointer is null.
HRESULT CreateStateProvider(IPanefeedProvider** out) {
    if (!out) {
        return E_POINTER;
    }
    *out = nullptr;
    IPanefeedProvider* provider = nullptr;
    HRESULT hr = CreateInstallDirObject(u"Panefeed.dll", CLSID_PanefeedProvider,
                                        IID_IPanefeedProvider,
                                        reinterpret_cast<void**>(&provider));
    if (FAILED(hr) || !provider) {
        TraceError(kUtilsTrace, u"no state provider: 0x%08X", uint32_t(hr));
        return FAILED(hr) ? hr : E_NOINTERFACE;
    }
    hr = provider->Connect();
    if (FAILED(hr)) {
        TraceError(kUtilsTrace, u"state provider not connected: 0x%08X", uint32_t(hr));
        // The provider was created but is not handed out, so its reference has to be given back
        // here.
        provider->Release();
        return hr;
    }
    *out = provider;
    return hr;
}

// The tests run left to right and stop at the first that fails, so the helper is made only for a
// named service and asked for a ticket only after Init. The address is not touched until a ticket
// is there.
bool AppendServiceTicket(std::u16string& url, const WCHAR* service) {
    std::u16string server;
    std::u16string ticket;
    vxLib::CVorPtr<CSsoHelper> sso;
    if (!service || !*service || !LoadLocalizedString(kIdsSsoServer, server) ||
        !CreateSsoHelper(sso, nullptr) || FAILED(sso->Init(server.c_str())) ||
        FAILED(sso->GetServiceTicket(service, ticket)) || ticket.empty()) {
        TraceWarning(kUtilsTrace, u"no ticket for the address");
        return false;
    }
    return BuildUrlWithQuery(url, u"st", ticket.c_str());
}

bool OpenUrlWithTicket(const WCHAR* url, const WCHAR* service) {
    if (!url || !*url) {
        return false;
    }
    std::u16string address = url;
    // The result is left aside on purpose: without a ticket the address is still the plain one and
    // is opened as such.
    AppendServiceTicket(address, service);
    return NS_TARVO_UTILS::CUIUtils::GoToURL(address.c_str());
}

uint32_t ComputeUsagePercent(uint64_t usedBytes, uint64_t totalBytes) {
    if (usedBytes == 0 || totalBytes == 0) {
        return 0;
    }
    // In 128 bits, so that a count past 2^57 bytes does not wrap.
    const uint64_t percent = uint64_t((unsigned __int128)usedBytes * 100 / totalBytes);
    // The lower bound keeps small use visible: 1 byte of 1000 gives 0 and is raised to 1. Use
    // beyond the total, say 150 of 100, is cut to 100.
    return uint32_t(std::clamp<uint64_t>(percent, 1, 100));
}

UINT ScaleByteCount(uint64_t& byteCount) {
    const uint64_t input = byteCount;
    UINT steps = 0;
    uint64_t scaled = input;
    // Shifts the original count anew in each round and drops the remainder. 1048576 gives 1024
    // after one step, still above 1023, then 1 after two, so the id is 532. The largest 64-bit
    // count ends at 15 after six steps, so the shift never gets past 60.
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
    // A length of 260 is already too long, because the terminating null needs a place as well.
    if (path.size() >= 260) {
        return HRESULT(0x80010303u);
    }
    return CreateFactoryObject(path.c_str(), objectId, iid, 3, GetVxModuleObject(), out);
}

namespace {
HRESULT CreateCompanionSettings(vxLib::CVorPtr<ICompanionSettings>& settings) {
    HRESULT hr = CreateInstallDirObject(kCompanionModuleFile, CLSID_CompanionSettings,
                                        IID_ICompanionSettings, reinterpret_cast<void**>(&settings));
    // Success without an object is turned into a failure, so callers need to test only the result.
    if (SUCCEEDED(hr) && !settings) {
        hr = E_NOINTERFACE;
    }
    if (FAILED(hr)) {
        TraceWarning(kUtilsTrace, u"the companion settings cannot be had: 0x%08X", uint32_t(hr));
    }
    return hr;
}
}  // namespace

bool GetCompanionOption() {
    vxLib::CVorPtr<ICompanionSettings> settings;
    if (FAILED(CreateCompanionSettings(settings))) {
        return false;
    }
    vxLib::CVorPtr<IVorDataObject> data;
    uint8_t on = 0;
    const HRESULT hr = settings->GetData(&data);
    // Any failure on the way reads as off, so a caller cannot tell a missing module from an option
    // that is switched off.
    if (FAILED(hr) || !data || !data->GetUInt8(0, &on)) {
        TraceWarning(kUtilsTrace, u"the companion option cannot be read: 0x%08X", uint32_t(hr));
        return false;
    }
    return on != 0;
}

HRESULT SetCompanionOption(bool on) {
    vxLib::CVorPtr<ICompanionSettings> settings;
    HRESULT hr = CreateCompanionSettings(settings);
    if (FAILED(hr)) {
        return hr;
    }
    vxLib::CVorPtr<IVorDataObject> data;
    // The collection is a new one holding only entry 0, the same entry that GetCompanionOption
    // reads.
    data.Attach(vxLib::CreateKeyValueCollection());
    if (!data || !data->SetUInt8(0, on ? 1 : 0)) {
        return E_OUTOFMEMORY;
    }
    hr = settings->SetData(data);
    if (FAILED(hr)) {
        TraceWarning(kUtilsTrace, u"the companion option was not written: 0x%08X", uint32_t(hr));
    }
    return hr;
}
