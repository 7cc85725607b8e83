/*
 * Reads typed values from the runtime's settings store through a wrapper that holds one manager
 * and one open key. Init has to come first, then OpenKey, then the getters; with valid arguments,
 * a call made too early returns NB_E_NOT_OPEN. The class passes failed runtime results through
 * MapVxResultToHResult, while OpenSettingsStore hands its results back unmapped.
 */
#include "nodestore/utils/vxSettingsUtils.h"

#include <new>

#include "nodestore/utils/ResultCodes.h"
#include "platform/text/CaseMap.h"
#include "platform/trace/Trace.h"

namespace Nimbol {

namespace {

TraceSource Source() {
    static TraceSource source = RegisterTraceSource("vxSettingsUtils");
    return source;
}

}  // namespace

HRESULT OpenSettingsStore(ISettingsManager** out) {
    if (!out) {
        return VOR_E_INVALIDARG;
    }
    *out = nullptr;
    // The reference keeps vxSet.dll loaded for as long as the process lives,
    // so that a manager handed out never outlives its module.
    static CSettingsManagerRef* loader = new CSettingsManagerRef();
    return loader->Acquire(out);
}

CVxSettingsUtils::~CVxSettingsUtils() {
    Close();
}

HRESULT CVxSettingsUtils::Init() {
    // A repeated Init gives back the earlier references first, so none is leaked.
    Close();
    const HRESULT hr = m_loader.Acquire(&m_manager);
    // Success without a manager also counts as a failure and gives E_POINTER.
    if (FAILED(hr) || !m_manager) {
        TraceError(Source(), "the settings store cannot be opened: 0x%08X", uint32_t(hr));
        m_manager = nullptr;
        return FAILED(hr) ? MapVxResultToHResult(hr) : E_POINTER;
    }
    return S_OK;
}

HRESULT CVxSettingsUtils::Close() {
    // The key is released before the manager that produced it. m_keyPath keeps its text, but with
    // m_keyOpen false OpenKey ignores it.
    if (m_key) {
        m_key->Release();
        m_key = nullptr;
    }
    if (m_manager) {
        m_manager->Release();
        m_manager = nullptr;
    }
    m_keyOpen = false;
    return S_OK;
}

HRESULT CVxSettingsUtils::OpenKey(const WCHAR* path, bool create) {
    if (!path) {
        return E_INVALIDARG;
    }
    if (!m_manager) {
        return NB_E_NOT_OPEN;
    }
    try {
        // Case is ignored, so asking for the same path in other letters keeps the current key and
        // makes no store call.
        if (m_keyOpen && EqualsNoCase(m_keyPath, path)) {
            return S_OK;
        }
        if (m_key) {
            m_key->Release();
            m_key = nullptr;
        }
        // The flag drops before the path is copied: if that copy throws, the object is left with
        // no key and the next call starts afresh.
        m_keyOpen = false;
        m_keyPath = path;
        HRESULT hr = m_manager->GetKey(path, &m_key);
        if (hr == VXSET_E_NOTFOUND && create) {
            hr = m_manager->CreateKey(path, &m_key);
        }
        if (FAILED(hr) || !m_key) {
            TraceWarning(Source(), "key %s not opened: 0x%08X", path, uint32_t(hr));
            m_key = nullptr;
            return FAILED(hr) ? MapVxResultToHResult(hr) : E_POINTER;
        }
        m_keyOpen = true;
        return S_OK;
    } catch (const std::bad_alloc&) {
        TraceExceptionInfo(u"std::bad_alloc", u"vxSettingsUtils");
        return E_OUTOFMEMORY;
    }
}

HRESULT CVxSettingsUtils::GetDword(const WCHAR* name, DWORD* value) {
    if (!name || !value) {
        return E_INVALIDARG;
    }
    if (!m_key) {
        return NB_E_NOT_OPEN;
    }
    const HRESULT hr = m_key->GetDword(name, value);
    return FAILED(hr) ? MapVxResultToHResult(hr) : S_OK;
}

HRESULT CVxSettingsUtils::GetString(const WCHAR* name, std::u16string* value) {
    if (value) {
        value->clear();
    }
    if (!name || !value) {
        return E_INVALIDARG;
    }
    if (!m_key) {
        return NB_E_NOT_OPEN;
    }
    try {
        DWORD size = 0;
        // The call without a buffer is there to learn the size. The expected answer is
        // VXSET_E_BUFFERTOOSMALL; a success leaves value empty.
        HRESULT hr = m_key->GetString(name, nullptr, &size);
        if (SUCCEEDED(hr)) {
            return S_OK;
        }
        if (hr != VXSET_E_BUFFERTOOSMALL) {
            return MapVxResultToHResult(hr);
        }
        // The size asked back may or may not count the terminator: room
        // for one more, and another round if the value grew meanwhile.
        for (int round = 0; round < 3 && hr == VXSET_E_BUFFERTOOSMALL; ++round) {
            // A reported size of 5 gives a buffer of 6 characters, and room tells the store so. If
            // that is still too small, the size put in room sets the next round's buffer.
            value->assign(size_t(size) + 1, u'\0');
            DWORD room = size + 1;
            hr = m_key->GetString(name, value->data(), &room);
            size = room;
        }
        const size_t nul = value->find(u'\0');
        if (nul != std::u16string::npos) {
            value->resize(nul);
        }
        return FAILED(hr) ? MapVxResultToHResult(hr) : S_OK;
    } catch (const std::bad_alloc&) {
        TraceExceptionInfo(u"std::bad_alloc", u"vxSettingsUtils");
        return E_OUTOFMEMORY;
    }
}

// On entry *value must be null or hold a reference: on success the old object is released and
// replaced, on failure it is kept.
HRESULT CVxSettingsUtils::GetValueObject(const WCHAR* name, IVorBase** value) {
    if (!name || !value) {
        return E_INVALIDARG;
    }
    if (!m_key) {
        return NB_E_NOT_OPEN;
    }
    ISettingsKeyValues* values = nullptr;
    if (FAILED(m_key->QueryInterface(IID_ISettingsKeyValues, reinterpret_cast<void**>(&values))) ||
        !values) {
        return E_POINTER;
    }
    IVorBase* object = nullptr;
    const HRESULT hr = values->GetValue(name, &object);
    values->Release();
    if (FAILED(hr)) {
        return MapVxResultToHResult(hr);
    }
    if (!object) {
        return E_POINTER;
    }
    if (*value) {
        (*value)->Release();
    }
    *value = object;
    return S_OK;
}

}  // namespace Nimbol
