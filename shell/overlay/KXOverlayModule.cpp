// The module KXOverlay.dll: its three identifiers, its registration, and the
// host gate (only a file manager or one of our shell hosts gets objects).
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "platform/text/Utf.h"
#include "platform/trace/Trace.h"
#include "shell/overlay/KXOverlay.h"

namespace {

const TraceSource kTrace = RegisterTraceSource("KXOverlay");

// The list key is shared with other overlay handlers and is therefore NoRemove; only the subkey
// called name, holding the class id as its default value, is ForceRemove.
RegScript OverlayHook(const std::u16string& name, const std::u16string& classId) {
    const std::u16string list =
        u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\ShellIconOverlayIdentifiers";
    return {{HKEY_LOCAL_MACHINE, list, RegKeyKind::NoRemove, false, {}, {}},
            {HKEY_LOCAL_MACHINE, list + u"\\" + name, RegKeyKind::ForceRemove, true, classId, {}}};
}

RegScript OverlayClass(const std::u16string& name, const std::u16string& classId) {
    // The class's own entries come first and the overlay hook is appended. The type library id
    // must match the one in ThisShellModule.
    RegScript script =
        ClassScript(classId, name + u" Class", u"KXOverlay." + name + u".1", u"KXOverlay." + name,
                    u"{6761EA07-2060-40F1-A6B7-E1AE7B78A462}", true, true);
    RegScript hook = OverlayHook(name, classId);
    script.insert(script.end(), hook.begin(), hook.end());
    return script;
}

// A debugger attached to the process also lets it through.
bool DebuggerAttached() {
    // Linux reports the tracing process in this file, with 0 for none. If it cannot be opened, the
    // answer is that no debugger is attached.
    FILE* status = std::fopen("/proc/self/status", "r");
    if (!status) {
        return false;
    }
    char line[256];
    long tracer = 0;
    while (std::fgets(line, sizeof(line), status)) {
        if (std::strncmp(line, "TracerPid:", 10) == 0) {
            // The label is 10 characters long and strtol skips the tab after it, so
            // "TracerPid:\t1234" gives 1234.
            tracer = std::strtol(line + 10, nullptr, 10);
            break;
        }
    }
    std::fclose(status);
    return tracer != 0;
}

bool HostAllowed() {
    // Decided once per process, and simultaneous first calls wait for the same result. A debugger
    // attached after a refusal does not change it.
    static const bool allowed = [] {
        char path[PATH_MAX] = {};
        // readlink writes no terminator, so the name is built from the returned length. On failure
        // the name is empty, which matches no host.
        const ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
        std::string name = length > 0 ? std::string(path, size_t(length)) : std::string();
        // In /usr/bin/nemo the last slash is at 8, so the name starts at 9. Without a slash, npos
        // + 1 wraps to 0 and the whole string is kept.
        name = name.substr(name.rfind('/') + 1);
        const std::optional<std::u16string> wide = Utf8ToUtf16(name);
        const bool ok = wide && IsOverlayHostAllowed(*wide);
        // The debugger is looked for only when the name was not accepted, so ordinary hosts never
        // read the status file.
        if (!ok && !DebuggerAttached()) {
            TraceError(kTrace, u"refused in a process that is no file manager");
            return false;
        }
        return true;
    }();
    return allowed;
}

}  // namespace

const ShellModuleInfo& ThisShellModule() {
    // Each class id stands here twice, as the CLSID used for creation and as the text written to
    // the registry; a pair must change together, or the registry would name a class this module
    // does not offer.
    static const ShellModuleInfo info{
        u"{E0891E84-9F67-46D6-A44D-83314E2A7D1F}",
        AppIdScript(u"KXOverlay"),
        TypeLibScript(u"{6761EA07-2060-40F1-A6B7-E1AE7B78A462}", u"KXOverlay 1.0 Type Library"),
        {{CLSID_KXOverlaySynced, &KXOverlayIdentifier::Create<OverlayKind::Synced>,
          OverlayClass(u"KXOverlaySynced", u"{a9e700bc-92b0-403e-96b3-b87b06ff9d3a}")},
         {CLSID_KXOverlayPending, &KXOverlayIdentifier::Create<OverlayKind::Pending>,
          OverlayClass(u"KXOverlayPending", u"{2cfec48b-08ec-4361-8575-7c0da17ab7a5}")},
         {CLSID_KXOverlayExcluded, &KXOverlayIdentifier::Create<OverlayKind::Excluded>,
          OverlayClass(u"KXOverlayExcluded", u"{32427327-aea5-4bef-811a-b1bd00daf4b4}")}}};
    return info;
}

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID classId,
                                                                            REFIID iid,
                                                                            void** out) {
    // The gate stands in front of object creation only; the unload and registration exports below
    // do not consult it. A refused caller gets a null pointer and the same error as for an unknown
    // class.
    if (!HostAllowed()) {
        if (out) {
            *out = nullptr;
        }
        return CLASS_E_CLASSNOTAVAILABLE;
    }
    return ShellGetClassObject(classId, iid, out);
}
extern "C" __attribute__((visibility("default"))) HRESULT DllCanUnloadNow() {
    return ShellCanUnloadNow();
}
extern "C" __attribute__((visibility("default"))) HRESULT DllRegisterServer() {
    return ShellRegisterServer();
}
extern "C" __attribute__((visibility("default"))) HRESULT DllUnregisterServer() {
    return ShellUnregisterServer();
}
VX_DEFINE_SHELL_MODULE_INSTALL()
