// The module tarvoShellExt.dll: the context menu's class and its registration
// for every file, folder and shortcut.
#include "shell/contextmenu/TarvoShellExt.h"

namespace {

// The text form of CLSID_TarvoShellExtImpl. The two must stay equal, or the registry would name a
// class this module does not serve.
constexpr const char16_t* kClassId = u"{8C10E8D5-495E-4EEA-B134-71A36F157365}";

RegScript ContextMenuClass() {
    // The GUID passed here is also the one given to TypeLibScript below, so change them together.
    RegScript script =
        ClassScript(kClassId, u"TarvoShellExtImpl Class", u"tarvoShellExt.TarvoShellExtImpl.1",
                    u"tarvoShellExt.TarvoShellExtImpl", u"{55AD7E12-05C9-405B-A448-0903D81DB0E5}",
                    false, false);
    // The parent keys are shared with other programs and marked NoRemove. They list no values, so
    // unregistering leaves them untouched.
    for (const char16_t* type : {u"*", u"Folder", u"lnkfile"}) {
        const std::u16string base(type);
        script.push_back({HKEY_CLASSES_ROOT, base, RegKeyKind::NoRemove, false, {}, {}});
        script.push_back(
            {HKEY_CLASSES_ROOT, base + u"\\shellex", RegKeyKind::NoRemove, false, {}, {}});
        script.push_back({HKEY_CLASSES_ROOT,
                          base + u"\\shellex\\ContextMenuHandlers",
                          RegKeyKind::NoRemove,
                          false,
                          {},
                          {}});
        // This key is the module's own: it is cleared before each registration and deleted on
        // removal. The shell finds the handler through the class id in its default value.
        script.push_back({HKEY_CLASSES_ROOT,
                          base + u"\\shellex\\ContextMenuHandlers\\TarvoShellExtImpl",
                          RegKeyKind::ForceRemove,
                          true,
                          kClassId,
                          {}});
    }
    return script;
}

}  // namespace

const ShellModuleInfo& ThisShellModule() {
    // Built on the first call and kept afterwards, so the returned reference stays valid.
    static const ShellModuleInfo info{
        u"{7B420B94-B77F-43D3-A83A-DA33EB1619E3}",
        AppIdScript(u"tarvoShellExt"),
        TypeLibScript(u"{55AD7E12-05C9-405B-A448-0903D81DB0E5}", u"tarvoShellExt 1.0 Type Library"),
        {{CLSID_TarvoShellExtImpl, &TarvoShellExtImpl::Create, ContextMenuClass()}}};
    return info;
}

VX_DEFINE_SHELL_MODULE_EXPORTS()
VX_DEFINE_SHELL_MODULE_INSTALL()
