// The plug-in's resource modules: "standard.loc" (localized), "standard.dll"
// (pictures, per language) and "branding.loc" (localized), found through the
// module list "stdres.dat" of the install folder and loaded once, however many
// threads ask first. A localized module is taken for the user's language
// where the installation has one. A module that cannot be found is traced and
// skipped. The list tells which modules an installation carries, in lookup
// order; a string is taken from the first of them whose string table holds it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "include/MUIResourceLoader.h"
#include "platform/types/WinTypes.h"

#pragma GCC visibility push(hidden)

class CResourceModules {
public:
    // The install folder; empty when it is unknown.
    using FolderSource = std::function<std::u16string()>;

    explicit CResourceModules(FolderSource installFolder);
    // Loads the modules on the first call only.
    void EnsureLoaded();
    std::vector<std::u16string> Modules();
    // The string of the first loaded module that holds it; false (out
    // emptied) when none does.
    bool LoadString(UINT id, std::u16string& out);

    // The process's modules, found in %INSTALLDIR%.
    static CResourceModules& Instance();

private:
    std::u16string LoadLocalized(const std::u16string& folder, const WCHAR* name);
    std::u16string LoadImages(const std::u16string& folder, const WCHAR* name);
    std::u16string ConfiguredPath(const std::u16string& folder, const WCHAR* name);

    FolderSource m_installFolder;
    std::once_flag m_once;
    std::mutex m_lock;
    std::vector<std::u16string> m_modules;
    std::vector<std::unique_ptr<CResourceModule>> m_tables;
};

#pragma GCC visibility pop
