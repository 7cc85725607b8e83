// The module Shellpane.dll: the drag-and-drop handler and copy hook, its
// registration on directories, folders and drives, and bounded reports.
#include "shell/common/ShellChannel.h"
#include "shell/dragdrop/Shellpane.h"

namespace {

constexpr const char16_t* kClassId = u"{9B39E194-B6F2-49C1-93F0-115D24B73DDC}";

// Reports run on the file manager's thread: every connect and call is bounded.
__attribute__((constructor)) void UseBoundedChannels() {
    // This runs as the library loads, before a caller can reach an exported function, so the
    // channel source is set before any ShellpaneImpl exists.
    CTarvoClient::SetIpcSource(&CreateBoundedIpc);
}

RegScript ShellpaneClass() {
    // The type library id passed here must stay equal to the one ThisShellModule gives to
    // TypeLibScript, since the class entry refers to that library.
    RegScript script =
        ClassScript(kClassId, u"Shellpane Class", u"Shellpane.Shellpane.1", u"Shellpane.Shellpane",
                    u"{06840539-A464-4396-9FF6-A43540ADCACE}", true, false);
    // Parents are listed before their children. The keys shared with other extensions are
    // NoRemove, and only the Shellpane leaf, whose default value is the class id, is ForceRemove.
    // For Drive that leaf is Drive\shellex\DragDropHandlers\Shellpane.
    for (const char16_t* type : {u"Directory", u"Folder", u"Drive"}) {
        const std::u16string base(type);
        script.push_back({HKEY_CLASSES_ROOT, base, RegKeyKind::NoRemove, false, {}, {}});
        script.push_back(
            {HKEY_CLASSES_ROOT, base + u"\\shellex", RegKeyKind::NoRemove, false, {}, {}});
        script.push_back({HKEY_CLASSES_ROOT,
                          base + u"\\shellex\\DragDropHandlers",
                          RegKeyKind::NoRemove,
                          false,
                          {},
                          {}});
        script.push_back({HKEY_CLASSES_ROOT,
                          base + u"\\shellex\\DragDropHandlers\\Shellpane",
                          RegKeyKind::ForceRemove,
                          true,
                          kClassId,
                          {}});
    }
    // The copy hook is registered on Directory alone, unlike the drop handler above.
    // Directory\shellex itself was already pushed by the loop.
    script.push_back({HKEY_CLASSES_ROOT,
                      u"Directory\\shellex\\CopyHookHandlers",
                      RegKeyKind::NoRemove,
                      false,
                      {},
                      {}});
    script.push_back({HKEY_CLASSES_ROOT,
                      u"Directory\\shellex\\CopyHookHandlers\\Shellpane",
                      RegKeyKind::Owned,
                      true,
                      kClassId,
                      {}});
    const std::u16string approved =
        u"Software\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved";
    script.push_back({HKEY_LOCAL_MACHINE,
                      u"Software\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions",
                      RegKeyKind::NoRemove,
                      false,
                      {},
                      {}});
    // Here the class id is the name of a value, not a key. The key lists other extensions too, so
    // it must stay NoRemove.
    script.push_back({HKEY_LOCAL_MACHINE,
                      approved,
                      RegKeyKind::NoRemove,
                      false,
                      {},
                      {{kClassId, u"Shellpane"}}});
    return script;
}

}  // namespace

// The static is built on the first call and lives until exit, so callers may keep the reference.
// CLSID_ShellpaneImpl and kClassId spell the same id in two forms and must change together.
const ShellModuleInfo& ThisShellModule() {
    static const ShellModuleInfo info{
        u"{51395D33-374D-4573-B09D-CE8B5B53DE28}",
        {},
        TypeLibScript(u"{06840539-A464-4396-9FF6-A43540ADCACE}", u"Shellpane 1.0 Type Library"),
        {{CLSID_ShellpaneImpl, &ShellpaneImpl::Create, ShellpaneClass()}}};
    return info;
}

VX_DEFINE_SHELL_MODULE_EXPORTS()
