// Scopes for the process-wide state that the client-code tests change: the
// runtime's object manager together with this module's hold on it, the
// path-token hook and environment variables. Each puts back what it found, so
// that the tests of one process run as they would one per process.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include "include/ObjectManager.h"
#include "vxlib/Runtime/vxObjectManager.h"
#include "vxlib/Include/VorObjectManager.h"
#include "vxlib/Source/vxPathExpansion.h"
#include "vxlib/tests/support/FakeObjectManager.h"

namespace teststate {

// While it lives, manager (null: none) is the runtime's object manager and
// the one GetObjectManager of this module finds; the one before comes back.
class CRuntimeManagerScope {
public:
    explicit CRuntimeManagerScope(IVorObjectManager* manager)
        : m_previous(vxLib::AcquireRuntimeObjectManager()) {
        vxLib::SetRuntimeObjectManager(manager);
        objectmanager::testing::ForgetObjectManager();
    }
    ~CRuntimeManagerScope() {
        vxLib::SetRuntimeObjectManager(m_previous);
        if (m_previous) {
            m_previous->Release();
        }
        objectmanager::testing::ForgetObjectManager();
    }
    CRuntimeManagerScope(const CRuntimeManagerScope&) = delete;
    CRuntimeManagerScope& operator=(const CRuntimeManagerScope&) = delete;

private:
    IVorObjectManager* const m_previous;
};

// One reference on an object, dropped at the end of the scope.
template <class T>
class CHeld {
public:
    explicit CHeld(T* object) : m_object(object) {}
    ~CHeld() {
        if (m_object) {
            m_object->Release();
        }
    }
    CHeld(const CHeld&) = delete;
    CHeld& operator=(const CHeld&) = delete;
    T* Get() const { return m_object; }

private:
    T* const m_object;
};

// A recording manager of the test's own, the runtime's while it lives.
class CFakeRuntimeManager {
public:
    CFakeRuntimeManager() = default;
    vxfake::CFakeObjectManager& operator*() const { return *m_manager.Get(); }
    vxfake::CFakeObjectManager* operator->() const { return m_manager.Get(); }
    vxfake::CFakeObjectManager* Get() const { return m_manager.Get(); }

private:
    CHeld<vxfake::CFakeObjectManager> m_manager{new vxfake::CFakeObjectManager()};
    CRuntimeManagerScope m_scope{m_manager.Get()};
};

// A new manager of the runtime's own kind, the runtime's while it lives; the
// objects it created keep it alive after.
class CRealRuntimeManager {
public:
    CRealRuntimeManager() = default;
    IVorObjectManager* Get() const { return m_manager.Get(); }

private:
    CHeld<IVorObjectManager> m_manager{vxLib::CreateObjectManager()};
    CRuntimeManagerScope m_scope{m_manager.Get()};
};

// The path-token hook of the runtime library while it lives.
class CTokenHookScope {
public:
    explicit CTokenHookScope(vxLib::CPathExpansion::TokenHook hook)
        : m_previous(vxLib::CPathExpansion::GetTokenHook()) {
        vxLib::CPathExpansion::SetTokenHook(hook);
    }
    ~CTokenHookScope() { vxLib::CPathExpansion::SetTokenHook(m_previous); }
    CTokenHookScope(const CTokenHookScope&) = delete;
    CTokenHookScope& operator=(const CTokenHookScope&) = delete;

private:
    const vxLib::CPathExpansion::TokenHook m_previous;
};

// %MUIDIR% answered with a folder of the test's while it lives; an empty
// folder leaves the token unknown.
class CMuiFolderScope {
public:
    explicit CMuiFolderScope(std::u16string folder) { Folder() = std::move(folder); }
    ~CMuiFolderScope() { Folder().clear(); }
    CMuiFolderScope(const CMuiFolderScope&) = delete;
    CMuiFolderScope& operator=(const CMuiFolderScope&) = delete;
    void Set(std::u16string folder) { Folder() = std::move(folder); }

private:
    static std::u16string& Folder() {
        static std::u16string folder;
        return folder;
    }
    static BOOL Hook(const WCHAR* name, CStringW& value) {
        if (std::u16string_view(name) != u"muidir" || Folder().empty()) {
            return FALSE;
        }
        value = Folder().c_str();
        return TRUE;
    }
    CTokenHookScope m_hook{&Hook};
};

// The runtime library's isolation (silo, hive, key root) as a new process
// has it, not yet initialised: on entry and again on the way out.
class CFreshIsolation {
public:
    CFreshIsolation() { vxLib::testing::ResetIsolation(); }
    ~CFreshIsolation() { vxLib::testing::ResetIsolation(); }
    CFreshIsolation(const CFreshIsolation&) = delete;
    CFreshIsolation& operator=(const CFreshIsolation&) = delete;
};

// An environment variable set (or, with a null value, removed) while it lives.
class CEnvironmentScope {
public:
    CEnvironmentScope(const char* name, const char* value) : m_name(name) {
        if (const char* before = std::getenv(name)) {
            m_previous = before;
        }
        if (value) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~CEnvironmentScope() {
        if (m_previous) {
            setenv(m_name.c_str(), m_previous->c_str(), 1);
        } else {
            unsetenv(m_name.c_str());
        }
    }
    CEnvironmentScope(const CEnvironmentScope&) = delete;
    CEnvironmentScope& operator=(const CEnvironmentScope&) = delete;

private:
    const std::string m_name;
    std::optional<std::string> m_previous;
};

}  // namespace teststate
