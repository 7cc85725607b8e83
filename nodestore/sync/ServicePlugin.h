// The platform's service plug-in: the service host creates it by the common
// plug-in id and drives it through Initialize, Stop and Shutdown. Initialize
// builds the process's database set and sync agent and hands the start-up
// (migration, the main database's restore or backup, the manager, sync and
// the remote tasks) to a thread of its own, so that the host is not held
// while databases are opened; presence is announced when it is done.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "include/VorBaseImpl.h"
#include "nodestore/Common/NodeBankLinks.h"
#include "nodestore/sync/SyncMgr.h"
#include "vxlib/Include/NodeBankProxy.h"
#include "vxlib/Include/VorServicePlugin.h"

#pragma GCC visibility push(hidden)

namespace Nimbol {

// What the platform reaches outside itself in this process: its folders, and
// the communication side's key provider, identities and push client. The
// process installs it before the host initialises the plug-in.
struct NodeBankPlatformEnvironment {
    std::string dataFolder;
    std::string commonAppDataFolder;
    IKeyProvider* keyProvider = nullptr;
    ISyncAccounts* accounts = nullptr;
    IPushClientLink* pushClient = nullptr;
    // Empty: the transport reads the service's address from the settings.
    std::u16string serviceUrl;
    std::u16string origin;
    ExportFileReader readExportFile;
};
void SetPlatformEnvironment(std::shared_ptr<const NodeBankPlatformEnvironment> environment);

// The settings store's keys of the start-up.
inline constexpr char16_t kKeyAgent[] = u"\\nimbol\\agent";
inline constexpr char16_t kKeyAgentTasks[] = u"\\nimbol\\agent\\tasks";

class CNodeBankServicePlugin final : public IVorServicePlugin, public IVorBaseImpl {
public:
    ~CNodeBankServicePlugin() override;
    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }

    HRESULT Initialize(IVorServiceHost* host) override;
    HRESULT Stop(DWORD reason) override;
    HRESULT Shutdown() override;

    // Blocks until the start-up has run or was skipped (tests): the start-up's
    // result, S_FALSE when it did not run.
    HRESULT WaitForStartUp();
    // The running sync agent, or null.
    CSyncMgr* SyncManager();

private:
    HRESULT StartPlatform();
    void SetPresence(bool on);
    // Serves the manager to the other processes.
    void StartManagerServer();

    std::mutex m_lock;
    std::shared_ptr<const NodeBankPlatformEnvironment> m_environment;
    std::shared_ptr<CNodeBankDB> m_spDB;
    std::unique_ptr<CSyncMgr> m_spSyncMgr;
    IInterfaceProxyServer* m_pMgrServer = nullptr;
    std::thread m_startUp;
    HANDLE m_hStopping = nullptr;
    HANDLE m_hPresence = nullptr;
    HANDLE m_hCommReady = nullptr;
    bool m_announceComm = false;
    bool m_initialized = false;
    HRESULT m_startUpResult = S_FALSE;
};

}  // namespace Nimbol

#pragma GCC visibility pop
