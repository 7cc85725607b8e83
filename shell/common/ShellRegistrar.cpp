/*
 * Turns registration scripts into registry writes and deletes. Both passes send each key through
 * Placed, which fills in the %NAME% tokens of its path and picks the root, so a key is removed
 * where it was written only when the per-user flag and the replacements match those of the
 * registration. The flag is shared by the whole process and read again for each key, so set it
 * before running a script.
 */
#include "shell/common/ShellRegistrar.h"

#include <atomic>

namespace {

std::atomic<bool> g_perUser{false};

std::u16string Replace(std::u16string text, const RegReplacements& replacements) {
    for (const auto& [name, value] : replacements) {
        const std::u16string token = u"%" + name + u"%";
        // The search goes on behind the inserted value, so a value that contains its own token
        // cannot loop forever. A later name is still replaced inside an earlier value: with A =
        // x%B% and then B = y, "%A%" becomes "xy".
        for (size_t at = text.find(token); at != std::u16string::npos;
             at = text.find(token, at + value.size())) {
            text.replace(at, token.size(), value);
        }
    }
    return text;
}

// The root and path the key is written at in this mode.
std::pair<HKEY, std::u16string> Placed(const RegScriptKey& key, const RegReplacements& map) {
    std::u16string path = Replace(key.path, map);
    if (key.root == HKEY_CLASSES_ROOT && g_perUser) {
        return {HKEY_CURRENT_USER, u"Software\\Classes\\" + path};
    }
    return {key.root, std::move(path)};
}

HRESULT SetString(HKEY key, const WCHAR* name, const std::u16string& value) {
    // The registry counts REG_SZ data in bytes, with the terminating null: "ab" gives (2 + 1) * 2
    // = 6.
    const DWORD bytes = DWORD((value.size() + 1) * sizeof(WCHAR));
    const LSTATUS status =
        RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()), bytes);
    return status == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(DWORD(status));
}

}  // namespace

void SetPerUserRegistration(bool perUser) {
    g_perUser = perUser;
}

bool IsPerUserRegistration() {
    return g_perUser;
}

HRESULT ApplyRegScript(const RegScript& script, const RegReplacements& replacements) {
    for (const RegScriptKey& entry : script) {
        const auto [root, path] = Placed(entry, replacements);
        if (entry.kind == RegKeyKind::ForceRemove) {
            const LSTATUS status = RegDeleteTreeW(root, path.c_str());
            // A key that was not there is no error, as on a first registration.
            if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
                return HRESULT_FROM_WIN32(DWORD(status));
            }
        }
        HKEY key = nullptr;
        LSTATUS status = RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                         &key, nullptr);
        if (status != ERROR_SUCCESS) {
            return HRESULT_FROM_WIN32(DWORD(status));
        }
        HRESULT hr = S_OK;
        if (entry.hasDefault) {
            hr = SetString(key, nullptr, Replace(entry.defaultValue, replacements));
        }
        for (size_t i = 0; SUCCEEDED(hr) && i < entry.values.size(); ++i) {
            hr = SetString(key, entry.values[i].first.c_str(),
                           Replace(entry.values[i].second, replacements));
        }
        // Closed before hr is tested, so a failed write does not leak the handle.
        RegCloseKey(key);
        if (FAILED(hr)) {
            return hr;
        }
    }
    return S_OK;
}

HRESULT RemoveRegScript(const RegScript& script, const RegReplacements& replacements) {
    // Backwards, so keys listed after their parents go before them.
    for (auto entry = script.rbegin(); entry != script.rend(); ++entry) {
        const auto [root, path] = Placed(*entry, replacements);
        // Owned and ForceRemove are treated alike here; they differ only in ApplyRegScript.
        if (entry->kind != RegKeyKind::NoRemove) {
            const LSTATUS status = RegDeleteTreeW(root, path.c_str());
            if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
                return HRESULT_FROM_WIN32(DWORD(status));
            }
            continue;
        }
        if (entry->values.empty()) {
            continue;
        }
        HKEY key = nullptr;
        // A shared key that cannot be opened is passed over, and removal goes on with the rest.
        if (RegOpenKeyExW(root, path.c_str(), 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) {
            continue;
        }
        for (const auto& value : entry->values) {
            RegDeleteValueW(key, Replace(value.first, replacements).c_str());
        }
        RegCloseKey(key);
    }
    return S_OK;
}
