// Where the localized resources of a product come from: its resource module,
// found for the user's interface language in the folder %MUIDIR% and loaded
// at most once, and the strings, pictures and documents read through it.
//
// A resource module is a folder of named resources: documents (pages, style
// sheets) by file name, pictures named by icon id ("icon158.png"), and the
// string table "strings.ini" (section [Strings], "id=text"; a value in quotes
// keeps its outer blanks, an empty value is no string).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "include/IniFile.h"
#include "platform/types/WinTypes.h"

#pragma GCC visibility push(hidden)

// The product's localized resource module.
inline constexpr const WCHAR* kProductResourceModule = u"tarvoRes.loc";
inline constexpr const WCHAR* kResourceStringTable = u"strings.ini";

// The user's interface languages, most specific first ("de-DE", "de"), from
// the locale (LC_ALL, LC_MESSAGES, LANG); none for the C locale.
std::vector<std::u16string> UserInterfaceLanguages();

// The file of that name in folder: the one of the user's language (in the
// language's subfolder) first, then the neutral one in folder itself. True
// with its full path and its language (empty for the neutral one).
bool FindLocalizedFile(const std::u16string& folder, const WCHAR* fileName, std::u16string& path,
                       std::u16string& language);

class CResourceModule {
public:
    // The module at path, its string table read; null when path is no
    // folder.
    static std::unique_ptr<CResourceModule> Load(const std::u16string& path);

    const std::u16string& Path() const { return m_path; }
    // False (out emptied) for a string the table lacks or holds empty.
    bool LoadString(UINT id, std::u16string& out) const;
    // The file of picture id; false when the module has none.
    bool GetPicturePath(UINT id, std::u16string& out) const;
    // The bytes of the document name. A name that is no plain file name (a
    // folder, "..") is refused with E_INVALIDARG; a missing one gives
    // HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND).
    HRESULT ReadDocument(const WCHAR* name, std::string& bytes) const;

private:
    explicit CResourceModule(std::u16string path) : m_path(std::move(path)) {}

    std::u16string m_path;
    CIniFile m_strings;
};

class CVxMUIResourceLoader {
public:
    // presetFolder, when given, is used in place of %MUIDIR%; folderSuffix is
    // appended to %MUIDIR% unchanged.
    explicit CVxMUIResourceLoader(const WCHAR* fileName, const WCHAR* presetFolder = nullptr,
                                  const WCHAR* folderSuffix = nullptr);
    CVxMUIResourceLoader(const CVxMUIResourceLoader&) = delete;
    CVxMUIResourceLoader& operator=(const CVxMUIResourceLoader&) = delete;

    // The module, loaded on the first call that finds it; null while it
    // cannot be loaded (each call tries again, the first one traces why).
    const CResourceModule* GetResourceModule();
    // The full path of the loaded module; empty before.
    std::u16string LoadedPath();

private:
    bool LoadResourceModule();

    std::mutex m_lock;
    std::unique_ptr<CResourceModule> m_module;
    std::u16string m_folderSuffix;
    std::u16string m_presetFolder;
    std::u16string m_fileName;
    bool m_missingTraced = false;
};

// The module-wide loader of the product's resource module.
CVxMUIResourceLoader& ProductResourceLoader();

// A string of the product's resource module; false when it has none.
bool LoadProductString(UINT id, std::u16string& out);

#pragma GCC visibility pop
