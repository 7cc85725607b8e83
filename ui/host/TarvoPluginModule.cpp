// The module tarvoPlugin.dll: the object ids it serves and its live-object
// count, the session's windows among them.
#include "include/VorBaseImpl.h"
#include "include/VorIpcClient.h"
#include "ui/host/ResourceModules.h"
#include "ui/host/StatusIcon.h"
#include "ui/host/StatusNotifierItem.h"
#include "ui/host/UIPlugin.h"
#include "ui/windows/AlertUI.h"
#include "ui/windows/BigArrow.h"
#include "ui/windows/MainUI.h"
#include "ui/windows/MessageUI.h"
#include "ui/windows/ShowMainWindow.h"
#include "ui/windows/TutorialUI.h"
#include "ui/windows/UIElementRouter.h"

namespace {

constexpr CLSID kUIRouterId = MakeGuid("{8846A65B-F6D4-44CB-A8D0-AE9631034E47}");

// The tray icon is a status-notifier item where a watcher takes it, else a
// plain status icon where there is a display; a session with a bus but
// neither keeps the item, which registers once a watcher comes.
std::unique_ptr<ITrayHost> CreateTrayHost() {
    if (!HasStatusNotifierWatcher()) {
        auto icon = std::make_unique<CStatusIcon>();
        if (icon->Start()) {
            return icon;
        }
    }
    auto item = std::make_unique<CStatusNotifierItem>();
    if (!item->Start()) {
        return nullptr;
    }
    return item;
}

__attribute__((constructor)) void OnModuleLoad() {
    UIAppThread::SetTrayHostFactory(&CreateTrayHost);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT GetFactory(REFCLSID objectId,
                                                                     IVorFactory** out) {
    if (!out) {
        return VOR_E_INVALIDARG;
    }
    *out = nullptr;
    CResourceModules::Instance().EnsureLoaded();
    if (objectId == CLSID_UIPlugin || objectId == CLSID_VorServicePlugin) {
        return CreateFactoryOf<CUIPlugin>(out);
    }
    if (objectId == CLSID_ProgressPlugin) {
        return CreateFactoryOf<CProgressPlugin>(out);
    }
    if (objectId == CLSID_ShortcutPlugin) {
        return CreateFactoryOf<CShortcutPlugin>(out);
    }
    if (objectId == kUIRouterId) {
        return CreateFactoryOf<CUIElementRouter>(out);
    }
    if (objectId == kShowMainWindowObjectId) {
        return CreateFactoryOf<CShowMainWindow>(out);
    }
    if (objectId == CLSID_VorIpcClient) {
        return CreateFactoryOf<CVorIpcClient>(out);
    }
    if (objectId == NS_TARVO::CLSID_MainUI) {
        return CreateFactoryOf<NS_TARVO::CMainUI>(out);
    }
    if (objectId == NS_TARVO::CLSID_MessageUIDocument) {
        return CreateFactoryOf<NS_TARVO::CMessageUIDocument>(out);
    }
    if (objectId == NS_TARVO::CLSID_BigArrow) {
        return CreateFactoryOf<NS_TARVO::CBigArrow>(out);
    }
    if (objectId == NS_TARVO::CLSID_TutorialUI) {
        return CreateFactoryOf<NS_TARVO::CTutorialUI>(out);
    }
    if (objectId == CLSID_AlertUI) {
        return CreateFactoryOf<alertUI::CAlertUI>(out);
    }
    return VOR_E_INVALIDARG;
}

extern "C" __attribute__((visibility("default"))) LONG GetObjectCount() {
    return GetModuleObjectCount();
}
