// A holder of one reference on an interface of the object scheme.
#pragma once

#include <utility>

namespace vxLib {

template <class T>
class CVorPtr {
public:
    CVorPtr() = default;
    CVorPtr(T* p) : m_p(p) {
        if (m_p) {
            m_p->AddRef();
        }
    }
    CVorPtr(const CVorPtr& other) : CVorPtr(other.m_p) {}
    CVorPtr(CVorPtr&& other) noexcept : m_p(std::exchange(other.m_p, nullptr)) {}
    ~CVorPtr() { Release(); }
    CVorPtr& operator=(const CVorPtr& other) {
        CVorPtr(other).Swap(*this);
        return *this;
    }
    CVorPtr& operator=(CVorPtr&& other) noexcept {
        CVorPtr(std::move(other)).Swap(*this);
        return *this;
    }
    CVorPtr& operator=(T* p) {
        CVorPtr(p).Swap(*this);
        return *this;
    }
    void Release() {
        if (T* p = std::exchange(m_p, nullptr)) {
            p->Release();
        }
    }
    // Takes over a reference the caller already holds.
    void Attach(T* p) {
        Release();
        m_p = p;
    }
    T* Detach() { return std::exchange(m_p, nullptr); }
    T* Get() const { return m_p; }
    T* operator->() const { return m_p; }
    operator T*() const { return m_p; }
    // For out parameters: releases what is held first.
    T** operator&() {
        Release();
        return &m_p;
    }
    void Swap(CVorPtr& other) noexcept { std::swap(m_p, other.m_p); }

private:
    T* m_p = nullptr;
};

// QueryInterface into a typed holder.
template <class T, class S>
bool QueryInto(S* source, const IID& iid, CVorPtr<T>& out) {
    out.Release();
    if (!source) {
        return false;
    }
    T* p = nullptr;
    if (FAILED(source->QueryInterface(iid, reinterpret_cast<void**>(&p))) || !p) {
        return false;
    }
    out.Attach(p);
    return true;
}

}  // namespace vxLib
