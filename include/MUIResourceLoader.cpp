/*
 * Finds a folder of localized resources for the user's language and hands out strings, picture
 * paths and documents from it. GetResourceModule takes the lock and calls LoadResourceModule,
 * which picks the base folder, lets FindLocalizedFile try the language subfolders before the
 * folder itself, and has CResourceModule::Load read the string table. A loaded module is kept and
 * not replaced, so the pointer handed out stays good for as long as its loader lives. A failed
 * attempt stores nothing, and the next call searches again.
 */
#include "include/MUIResourceLoader.h"

#include <cstdlib>
#include <optional>
#include <utility>

#include "include/CatchConvention.h"
#include "include/UIUtils.h"
#include "platform/files/Files.h"
#include "platform/text/Utf.h"
#include "platform/trace/Trace.h"
#include "vxlib/Runtime/vxFile.h"
#include "vxlib/Source/vxPathExpansion.h"

namespace {

const TraceSource kTrace = RegisterTraceSource("vxMUIResourceLoader");

// Larger documents are no resource of ours.
constexpr uint64_t kMaxDocumentBytes = 64u << 20;

// An empty folder gets no backslash, so the name stays relative instead of landing in the root.
std::u16string JoinPath(std::u16string folder, const std::u16string& name) {
    if (!folder.empty() && folder.back() != u'\\') {
        folder += u'\\';
    }
    return folder + name;
}

// True for folders too, which FindLocalizedFile relies on: a resource module is itself a folder.
bool Exists(const std::u16string& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Keeps a name to one component of the folder it is joined to: "a\b", "C:x" and ".." are refused.
// An embedded NUL would cut the path short once it is passed on as a C string.
bool IsPlainFileName(std::u16string_view name) {
    return !name.empty() && name != u"." && name != u".." &&
           name.find_first_of(u"\\/:") == std::u16string_view::npos &&
           name.find(u'\0') == std::u16string_view::npos;
}

}  // namespace

std::vector<std::u16string> UserInterfaceLanguages() {
    const char* locale = nullptr;
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        locale = std::getenv(name);
        if (locale && *locale) {
            break;
        }
    }
    // With no variable set, locale holds the null of the last getenv, and a std::string must not
    // be built from null.
    std::string tag = locale ? locale : "";
    // "de_DE.UTF-8@euro" becomes "de_DE" here and "de-DE" in the loop below.
    tag = tag.substr(0, tag.find_first_of(".@"));
    if (tag.empty() || tag == "C" || tag == "POSIX") {
        return {};
    }
    for (char& c : tag) {
        c = c == '_' ? '-' : c;
    }
    const std::optional<std::u16string> full = Utf8ToUtf16(tag);
    // The tag becomes a folder name in FindLocalizedFile, so one with a separator in it yields no
    // languages.
    if (!full || !IsPlainFileName(*full)) {
        return {};
    }
    std::vector<std::u16string> languages{*full};
    const size_t dash = full->find(u'-');
    // Cut at the first dash: "zh-Hant-TW" adds "zh" but not "zh-Hant". A leading dash would add an
    // empty language, whose path is that of the neutral file.
    if (dash != std::u16string::npos && dash > 0) {
        languages.push_back(full->substr(0, dash));
    }
    return languages;
}

bool FindLocalizedFile(const std::u16string& folder, const WCHAR* fileName, std::u16string& path,
                       std::u16string& language) {
    path.clear();
    language.clear();
    if (folder.empty() || !fileName || !*fileName) {
        return false;
    }
    for (const std::u16string& candidate : UserInterfaceLanguages()) {
        const std::u16string file = JoinPath(JoinPath(folder, candidate), fileName);
        if (Exists(file)) {
            path = file;
            language = candidate;
            return true;
        }
    }
    const std::u16string neutral = JoinPath(folder, fileName);
    if (!Exists(neutral)) {
        return false;
    }
    path = neutral;
    return true;
}

std::unique_ptr<CResourceModule> CResourceModule::Load(const std::u16string& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        return nullptr;
    }
    // The constructor is private, so std::make_unique cannot reach it.
    std::unique_ptr<CResourceModule> module(new CResourceModule(path));
    const std::u16string table = JoinPath(path, kResourceStringTable);
    if (Exists(table)) {
        const HRESULT hr = module->m_strings.LoadFromFile(table.c_str());
        if (FAILED(hr)) {
            // The pictures and documents are still there to read.
            TraceError(kTrace, u"string table %s not read: 0x%08X", table, uint32_t(hr));
        }
    }
    return module;
}

bool CResourceModule::LoadString(UINT id, std::u16string& out) const {
    out.clear();
    const std::u16string key = Utf8ToUtf16(std::to_string(id)).value_or(u"");
    CWideText text;
    // Compared with S_OK because S_FALSE is a success code as well and would pass a SUCCEEDED
    // test.
    if (m_strings.GetValue(u"Strings", key.c_str(), text, S_FALSE) != S_OK || !text) {
        return false;
    }
    out = text.get();
    return !out.empty();
}

bool CResourceModule::GetPicturePath(UINT id, std::u16string& out) const {
    out = NS_TARVO_UTILS::IconResourceFile(m_path, id);
    const DWORD attributes = GetFileAttributesW(out.c_str());
    // A folder with the picture's name does not count as a picture, and out must not keep the path
    // that was tried.
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        out.clear();
        return false;
    }
    return true;
}

HRESULT CResourceModule::ReadDocument(const WCHAR* name, std::string& bytes) const {
    bytes.clear();
    if (!name || !IsPlainFileName(name)) {
        return E_INVALIDARG;
    }
    vxLib::CFile file;
    uint64_t size = 0;
    if (!file.Open(JoinPath(m_path, name).c_str(), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING) ||
        !file.GetSize(size)) {
        const DWORD error = file.GetLastError();
        // Both codes become one, so that callers can test for a missing document with a single
        // value.
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND
                   ? HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)
                   : HRESULT_FROM_WIN32(error);
    }
    // Checked before the buffer grows. The limit of 67108864 bytes also makes the size fit the
    // DWORD that ReadAt takes below.
    if (size > kMaxDocumentBytes) {
        return HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE);
    }
    bytes.resize(size_t(size));
    // An empty document skips the read and succeeds with no bytes; a failed read leaves no partial
    // content behind.
    if (size != 0 && !file.ReadAt(0, bytes.data(), DWORD(size))) {
        bytes.clear();
        return HRESULT_FROM_WIN32(file.GetLastError());
    }
    return S_OK;
}

CVxMUIResourceLoader::CVxMUIResourceLoader(const WCHAR* fileName, const WCHAR* presetFolder,
                                           const WCHAR* folderSuffix) {
    // Without its file name the loader never loads.
    CallRecordingFailures(kTrace, u"vxMUIResourceLoader", __LINE__, false, [&] {
        m_fileName = fileName ? fileName : u"";
        m_presetFolder = presetFolder ? presetFolder : u"";
        m_folderSuffix = folderSuffix ? folderSuffix : u"";
        return true;
    });
}

// The lock is held through the whole load, so two first callers cannot both load. The pointer is
// used after the lock is gone, which works only because m_module is not reset once set.
const CResourceModule* CVxMUIResourceLoader::GetResourceModule() {
    std::lock_guard<std::mutex> guard(m_lock);
    return LoadResourceModule() ? m_module.get() : nullptr;
}

std::u16string CVxMUIResourceLoader::LoadedPath() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_module ? m_module->Path() : u"";
}

// The caller must hold m_lock: m_module and m_missingTraced are read and changed here without
// further locking.
bool CVxMUIResourceLoader::LoadResourceModule() {
    if (m_module) {
        return true;
    }
    if (m_fileName.empty()) {
        return false;
    }
    // Strings are looked up one by one: a missing module is traced once.
    const bool trace = !std::exchange(m_missingTraced, true);
    return CallRecordingFailures(kTrace, u"vxMUIResourceLoader", __LINE__, false, [&] {
        std::u16string folder = m_presetFolder;
        if (folder.empty()) {
            CStringW expanded;
            if (!vxLib::ExpandPath(u"%MUIDIR%", expanded)) {
                if (trace) {
                    TraceError(kTrace, u"%%MUIDIR%% cannot be expanded");
                }
                return false;
            }
            // The suffix must bring its own backslash: "C:\mui" and "\app" give "C:\mui\app",
            // while "app" would give "C:\muiapp". A preset folder takes no suffix.
            folder = std::u16string(expanded.GetString()) + m_folderSuffix;
        }
        std::u16string path;
        std::u16string language;
        if (!FindLocalizedFile(folder, m_fileName.c_str(), path, language)) {
            if (trace) {
                TraceError(kTrace, u"%s not found in %s", m_fileName, folder);
            }
            return false;
        }
        std::unique_ptr<CResourceModule> module = CResourceModule::Load(path);
        if (!module) {
            return false;
        }
        // Set only after a complete load, so a failure on the way leaves it null and the next call
        // tries again.
        m_module = std::move(module);
        return true;
    });
}

CVxMUIResourceLoader& ProductResourceLoader() {
    // Built on the first call, and by one thread only, as the language guarantees for a local
    // static.
    static CVxMUIResourceLoader loader(kProductResourceModule);
    return loader;
}

bool LoadProductString(UINT id, std::u16string& out) {
    out.clear();
    const CResourceModule* module = ProductResourceLoader().GetResourceModule();
    return module && module->LoadString(id, out);
}
