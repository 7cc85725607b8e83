// The object through which the session opens the sign-in window: it keeps
// one window of class "KX.KXLogin" at a time, running each sign-in document
// on a window thread of its own that pumps the window's messages until it
// closes. Starting it starts the embedded browser of the process.
#pragma once

#include <atomic>

#include "include/VorBaseImpl.h"
#include "vxlib/Include/SignInLauncher.h"
#include "vxlib/Runtime/vxThread.h"
#include "vxlib/Source/vxVorPtr.h"

#pragma GCC visibility push(hidden)

// What Start starts besides the window thread; tests give their own.
using SignInBrowserStarter = bool (*)();
void SetSignInBrowserStarter(SignInBrowserStarter starter);

// A sign-in window that is closing for good takes no more launches: its
// document marks it on its way out, Show and ShowWithData then queue a launch
// that runs after it, and the document hands back, through
// RelaunchSignIn, each request that still reached it.
void MarkSignInWindowClosing(HWND window);
// On a launch's window thread: queues the request as a launch of its own.
// False when nothing will run it (the launcher is stopping).
bool RelaunchSignIn(IVorDataObject* request);

class CSignInLauncher final : public ISignInLauncher, public IVorBaseImpl {
public:
    ~CSignInLauncher() override;

    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }

    HRESULT Start() override;
    void Stop() override;
    HRESULT Show(IVorDataObject* request) override;
    HRESULT ShowWithData(IVorDataObject* request) override;

private:
    HRESULT QueueLaunch(IVorDataObject* request);

    vxLib::CWorkerQueueThread m_windowThread;
    std::atomic<bool> m_started{false};
};

// One launch on the window thread: the document, its window and the loop
// that pumps it until the window is closed for good.
class CSignInLaunchItem final : public vxLib::CWorkItem {
public:
    CSignInLaunchItem(IVorDataObject* request, vxLib::CWorkerQueueThread& queue)
        : m_request(request), m_queue(queue) {}
    void Run(HANDLE stopSignal) override;

private:
    vxLib::CVorPtr<IVorDataObject> m_request;
    vxLib::CWorkerQueueThread& m_queue;  // the window thread's, which runs this item
};

#pragma GCC visibility pop
