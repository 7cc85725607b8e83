// A selection or a drop as file names: what a file manager hands the
// extensions. hasData false stands for an object without file-drop data.
#pragma once

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "vxlib/Include/ShellExtension.h"

#pragma GCC visibility push(hidden)

class CShellFileList final : public IShellDropFiles {
public:
    explicit CShellFileList(std::vector<std::u16string> names, bool hasData = true)
        : m_names(std::move(names)), m_hasData(hasData) {}
    // Lives on its user's stack: references are not counted.
    HRESULT QueryInterface(REFIID, void** out) override {
        *out = this;
        return S_OK;
    }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT GetFileCount(UINT* count) override {
        if (!m_hasData) {
            return E_FAIL;
        }
        *count = UINT(m_names.size());
        return S_OK;
    }
    HRESULT GetFileName(UINT index, WCHAR* buffer, UINT capacity) override {
        if (index >= m_names.size() || m_names[index].size() + 1 > capacity) {
            return E_FAIL;
        }
        std::copy(m_names[index].begin(), m_names[index].end(), buffer);
        buffer[m_names[index].size()] = 0;
        return S_OK;
    }

private:
    std::vector<std::u16string> m_names;
    bool m_hasData;
};

#pragma GCC visibility pop
