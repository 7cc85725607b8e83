/*
 * Resolves three module names to files and serves strings from their tables. A name goes through
 * the install folder's list to a configured path, and from there to the user's language, by one
 * search for localized modules and another for pictures. EnsureLoaded does all of this once and
 * publishes two lists under the lock: the paths found and the tables opened from them. LoadString
 * and Modules only read those lists, so they return nothing until EnsureLoaded has finished.
 */
#include "ui/host/ResourceModules.h"

#include "include/MUIResourceLoader.h"
#include "platform/files/Files.h"
#include "platform/trace/Trace.h"
#include "ui/windows/MainWindowUtils.h"
#include "vxlib/Source/vxIniFile.h"

namespace {

const TraceSource kTrace = RegisterTraceSource("tarvoPlugin");

constexpr DWORD kValueChars = 260;

// Looks at attributes only, so an existing folder passes as well as a file.
bool Exists(const std::u16string& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The result has no trailing backslash, so callers add their own; a bare file name gives an empty
// folder.
std::u16string FolderOf(const std::u16string& path) {
    const size_t cut = path.find_last_of(u'\\');
    return cut == std::u16string::npos ? std::u16string() : path.substr(0, cut);
}

std::u16string FileOf(const std::u16string& path) {
    const size_t cut = path.find_last_of(u'\\');
    return cut == std::u16string::npos ? path : path.substr(cut + 1);
}

}  // namespace

CResourceModules::CResourceModules(FolderSource installFolder)
    : m_installFolder(std::move(installFolder)) {}

CResourceModules& CResourceModules::Instance() {
    // The lambda is only stored here; the install folder is asked for when EnsureLoaded runs.
    static CResourceModules modules([] {
        WCHAR folder[kValueChars] = {};
        DWORD size = kValueChars;
        return GetInstallDirectory(folder, &size) ? std::u16string(folder) : std::u16string();
    });
    return modules;
}

std::u16string CResourceModules::ConfiguredPath(const std::u16string& folder, const WCHAR* name) {
    if (folder.empty()) {
        TraceError(kTrace, u"token lookup name: %s (no install folder)", name);
        return {};
    }
    const std::u16string list = folder + u"\\stdres.dat";
    WCHAR value[kValueChars] = {};
    // A missing entry and an empty one both read as length 0 and are treated alike.
    if (vxLib::ReadIniFileString(u"MODULES", name, u"", value, kValueChars, list.c_str()) == 0) {
        TraceError(kTrace, u"token lookup name: %s (not in %s)", name, list);
        return {};
    }
    std::u16string path = value;
    // A relative entry names a file of the install folder.
    if (path.size() < 2 || path[1] != u':') {
        // With folder "C:\App", the entry "res\a.dll" becomes "C:\App\res\a.dll", while "D:\a.dll"
        // has a colon in second place and stays as it is.
        path = folder + u"\\" + path;
    }
    return path;
}

std::u16string CResourceModules::LoadLocalized(const std::u16string& folder, const WCHAR* name) {
    const std::u16string path = ConfiguredPath(folder, name);
    if (path.empty()) {
        return {};
    }
    const std::u16string file = FileOf(path);
    const size_t dot = file.find_last_of(u'.');
    // Only these two spellings of the extension start the language search; any other file is taken
    // exactly where the list puts it.
    const bool localized = dot != std::u16string::npos && (file.substr(dot) == u".loc" ||
                                                            file.substr(dot) == u".LOC");
    if (localized) {
        std::u16string found;
        std::u16string language;
        // The language found is not needed here. When the search fails, control falls through to
        // the trace below, as it does for a plain file that does not exist.
        if (FindLocalizedFile(FolderOf(path), file.c_str(), found, language)) {
            return found;
        }
    } else if (Exists(path)) {
        return path;
    }
    TraceError(kTrace, u"token lookup name: %s (%s not loaded)", name, path);
    return {};
}

std::u16string CResourceModules::LoadImages(const std::u16string& folder, const WCHAR* name) {
    const std::u16string configured = ConfiguredPath(folder, name);
    if (configured.empty()) {
        return {};
    }
    const std::u16string map = FolderOf(configured) + u"\\LANGVER.MAP";
    WCHAR language[kValueChars] = {};
    if (vxLib::ReadIniFileString(u"language", u"IMAGES", u"", language, kValueChars,
                                 map.c_str()) == 0) {
        TraceError(kTrace, u"token lookup name: %s (no language in %s)", name, map);
        return {};
    }
    // For "C:\App\standard.dll" and the language "EN" this gives "C:\App\EN\IMAGES\standard.dll".
    const std::u16string path =
        FolderOf(configured) + u"\\" + language + u"\\IMAGES\\" + FileOf(configured);
    if (!Exists(path)) {
        TraceError(kTrace, u"token lookup name: %s (%s not loaded)", name, path);
        return {};
    }
    return path;
}

void CResourceModules::EnsureLoaded() {
    // A failed lookup still counts as the one run, so later calls do not search again.
    std::call_once(m_once, [this] {
        const std::u16string folder = m_installFolder();
        std::vector<std::u16string> modules;
        // A braced list is evaluated left to right, which fixes the lookup order: a string in the
        // first module hides one with the same id in the last.
        for (const std::u16string& path :
             {LoadLocalized(folder, u"standard.loc"), LoadImages(folder, u"standard.dll"),
              LoadLocalized(folder, u"branding.loc")}) {
            if (!path.empty()) {
                modules.push_back(path);
            }
        }
        // The pictures' module has no string table.
        std::vector<std::unique_ptr<CResourceModule>> tables;
        for (const std::u16string& path : modules) {
            // A module that yields no table stays in the path list, so the two lists can differ in
            // length.
            if (auto table = CResourceModule::Load(path)) {
                tables.push_back(std::move(table));
            }
        }
        // The lock is taken only for the handover, so readers never wait for file access.
        std::lock_guard<std::mutex> guard(m_lock);
        m_modules = std::move(modules);
        m_tables = std::move(tables);
    });
}

bool CResourceModules::LoadString(UINT id, std::u16string& out) {
    std::lock_guard<std::mutex> guard(m_lock);
    for (const auto& table : m_tables) {
        if (table->LoadString(id, out)) {
            return true;
        }
    }
    out.clear();
    return false;
}

std::vector<std::u16string> CResourceModules::Modules() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_modules;
}
