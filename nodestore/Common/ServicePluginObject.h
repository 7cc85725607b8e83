// The protected key container: a secret byte string (a database key) that is
// staged once and then kept sealed, opened only through a short-lived view.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "nodestore/utils/SecureData.h"

namespace Nimbol {

class CServicePluginObject;

// One access to the container's bytes: a read view shows them; a writable
// view's bytes are sealed back into the container when the view ends.
class CServicePluginObjectView {
public:
    ~CServicePluginObjectView() = default;
    uint8_t* Allocate(size_t size) { return m_access.Allocate(size); }
    bool Resize(size_t size) { return m_access.Resize(size); }
    void Wipe() { m_access.Wipe(); }
    size_t GetSize() const { return m_access.GetSize(); }
    const uint8_t* GetData() { return m_access.GetData(); }
    void SetBytes(const uint8_t* bytes, size_t size) { m_access.SetBytes(bytes, size); }

private:
    friend class CServicePluginObject;
    CServicePluginObjectView(std::shared_ptr<CSecureData> blob, bool writable)
        : m_blob(std::move(blob)), m_access(m_blob.get(), writable) {}

    std::shared_ptr<CSecureData> m_blob;
    CSecureDataAccess m_access;
};

class CServicePluginObject {
public:
    CServicePluginObject() = default;
    CServicePluginObject(const CServicePluginObject&) = delete;
    CServicePluginObject& operator=(const CServicePluginObject&) = delete;

    void Clear();
    // Ignored once sealed.
    void SetBytes(const uint8_t* bytes, size_t size);
    void SetMode(uint8_t mode);
    uint8_t GetMode() const;
    // Seals the container on first use and opens a view over its bytes.
    HRESULT OpenView(std::unique_ptr<CServicePluginObjectView>* out, bool writable);

private:
    mutable std::mutex m_lock;
    bool m_sealed = false;
    std::shared_ptr<CSecureData> m_blob;
    uint8_t m_mode = 1;
    CSecureBuffer m_staging;
};

}  // namespace Nimbol
