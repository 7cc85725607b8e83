/*
 * Stages a secret byte string in a buffer and, at the first OpenView, moves it into a protected
 * blob that later views share. One mutex guards the staged bytes, the mode and the sealed flag;
 * after sealing, both setters are silently ignored until Clear.
 */
#include "nodestore/Common/ServicePluginObject.h"

#include <new>

namespace Nimbol {

void CServicePluginObject::Clear() {
    std::lock_guard guard(m_lock);
    m_blob.reset();
    m_staging.Wipe();
    m_sealed = false;
    m_mode = 1;
}

void CServicePluginObject::SetBytes(const uint8_t* bytes, size_t size) {
    std::lock_guard guard(m_lock);
    if (m_sealed) {
        return;
    }
    m_staging.Wipe();
    if (bytes && size) {
        m_staging.Assign(bytes, size);
    }
}

void CServicePluginObject::SetMode(uint8_t mode) {
    std::lock_guard guard(m_lock);
    if (!m_sealed) {
        m_mode = mode;
    }
}

uint8_t CServicePluginObject::GetMode() const {
    std::lock_guard guard(m_lock);
    return m_mode;
}

HRESULT CServicePluginObject::OpenView(std::unique_ptr<CServicePluginObjectView>* out,
                                       bool writable) {
    if (!out) {
        return E_INVALIDARG;
    }
    std::shared_ptr<CSecureData> blob;
    {
        std::lock_guard guard(m_lock);
        if (!m_sealed) {
            m_blob = std::make_shared<CSecureData>(2);
            if (m_staging.Size()) {
                CSecureDataAccess seal(m_blob.get(), false);
                seal.SetBytes(m_staging.Data(), m_staging.Size());
                // On failure m_sealed stays false and the staged bytes are kept, so a later
                // OpenView tries again.
                if (!seal.Protect()) {
                    m_blob.reset();
                    return E_FAIL;
                }
            }
            m_staging.Wipe();
            m_sealed = true;
        }
        blob = m_blob;
    }
    // The view holds its own reference to the blob, so Clear can drop the container's while a view
    // is open.
    out->reset(new (std::nothrow) CServicePluginObjectView(blob, writable));
    return *out ? S_OK : E_OUTOFMEMORY;
}

}  // namespace Nimbol
