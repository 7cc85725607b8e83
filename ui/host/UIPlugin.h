// The session plug-in's objects that the session host drives: CUIPlugin
// (the UI thread, the shell refresh listener and the installer's close
// watcher), and the progress and shortcut plug-ins that do their work in
// Initialize.
#pragma once

#include <memory>
#include <mutex>

#include "include/VorBaseImpl.h"
#include "ui/host/Notifier.h"
#include "ui/host/SingleInstance.h"
#include "ui/host/UIAppThread.h"
#include "vxlib/Include/VorServicePlugin.h"
#include "vxlib/Runtime/vxThread.h"
#include "vxlib/Source/vxVorPtr.h"

#pragma GCC visibility push(hidden)

inline constexpr CLSID CLSID_UIPlugin = MakeGuid("{43D83996-0F0B-4AA9-BE07-CB572FDFBD2C}");
inline constexpr CLSID CLSID_ProgressPlugin = MakeGuid("{4701BA03-D379-4D8B-9B88-C3C272D4FF56}");
inline constexpr CLSID CLSID_ShortcutPlugin = MakeGuid("{6AFEDB27-41A3-4307-8962-B5C7429976D1}");

// A success code, as its top bit is clear, but not S_OK: callers must test it with SUCCEEDED or
// FAILED and not compare with zero.
inline constexpr HRESULT kPluginInitialized = HRESULT(0x00040400);

// Closes every window of the process once when the installer signals.
class CCloseWindowsThread final : public vxLib::CThread {
public:
    ~CCloseWindowsThread() override;
    // Takes the event.
    bool Start(HANDLE closeEvent);

protected:
    DWORD Run() override;

private:
    // Written by Start before the thread runs and only read by Run, which is why it needs no lock.
    HANDLE m_closeEvent = nullptr;
};

// Reference counted, with AddRef and Release passed on to IVorBaseImpl. The destructor calls
// Shutdown, so dropping the last reference also ends the threads.
class CUIPlugin final : public IVorServicePlugin, public IVorBaseImpl {
public:
    CUIPlugin() = default;
    ~CUIPlugin() override;
    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }
    HRESULT Initialize(IVorServiceHost* host) override;
    HRESULT Stop(DWORD reason) override;
    HRESULT Shutdown() override;

    // What tests look at.
    UIAppThread* Thread();

private:
    bool StartCloseWatcher();

    // Guards m_thread and is not to be held while waiting for a thread to end.
    std::recursive_mutex m_lock;
    vxLib::CVorPtr<IVorServiceHost> m_host;
    // Empty before Initialize, in a dormant plug-in and after Shutdown; Stop and Shutdown take
    // that to mean there is no UI to end.
    vxLib::CVorPtr<UIAppThread> m_thread;
    CSingleInstance m_instance;
    CShellRefreshListener m_listener;
    // Ended by Shutdown and not by Stop, so the installer's signal is still heard between the two.
    CCloseWindowsThread m_closeWatcher;
};

// Starts no thread of its own, which is why Stop and Shutdown have nothing to undo and there is no
// lock.
class CProgressPlugin final : public IVorServicePlugin, public IVorBaseImpl {
public:
    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }
    HRESULT Initialize(IVorServiceHost* host) override;
    HRESULT Stop(DWORD reason) override;
    HRESULT Shutdown() override;
    HRESULT LaunchSignIn();

private:
    vxLib::CVorPtr<IVorServiceHost> m_host;
    CSingleInstance m_instance;
};

// Differs from the progress plug-in in that Initialize returns the result of opening the main
// window, so a failed launch reaches the host.
class CShortcutPlugin final : public IVorServicePlugin, public IVorBaseImpl {
public:
    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }
    HRESULT Initialize(IVorServiceHost* host) override;
    HRESULT Stop(DWORD reason) override;
    HRESULT Shutdown() override;

private:
    vxLib::CVorPtr<IVorServiceHost> m_host;
    CSingleInstance m_instance;
    bool m_inService = false;
};

#pragma GCC visibility pop
