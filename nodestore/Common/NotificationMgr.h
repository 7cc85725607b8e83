// The process's change notifications: a registry of watchers, each with a
// path filter, the timing it wants and a mask of change kinds. Changes raised
// before they are applied go to the matching watchers at once, on the posting
// thread, and may be vetoed; changes raised after are queued and handed out in
// order by one dispatch thread (sync rounds ahead of the rest).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "nodestore/Common/ChangeInfo.h"

namespace Nimbol {

inline constexpr HRESULT NB_E_CANCELLED = HRESULT(0x800704C7u);

enum FilterKind : uint32_t { FilterWildcard = 0, FilterRegex = 1 };

class CNotificationMgr {
public:
    static CNotificationMgr& GetInstance();
    CNotificationMgr();
    ~CNotificationMgr();

    HRESULT RegisterSink(std::u16string_view filter, uint32_t kind, uint32_t timing,
                         uint32_t typeMask, std::shared_ptr<INodeBankSinkLink> sink,
                         uint64_t* cookie);
    HRESULT UnregisterSink(uint64_t cookie);
    HRESULT UnregisterAll();
    // Whether any watcher was ever registered and not cleared (a post
    // without one answers 1 at once; posters skip building their records).
    bool HasRegistrations();
    // Stops the dispatch thread; queued changes are dropped.
    void Stop();
    // Waits until every queued change has been handed out (tests, shutdown).
    void Drain();

    HRESULT PostNodeCreate(CNodeBankMgr* manager, uint32_t timing, const std::u16string* user,
                           std::u16string_view path, std::shared_ptr<CNode> node);
    HRESULT PostNodeUpdate(CNodeBankMgr* manager, uint32_t timing, const std::u16string* user,
                           std::u16string_view path, std::shared_ptr<CNode> node);
    HRESULT PostNodeDelete(CNodeBankMgr* manager, uint32_t timing, const std::u16string* user,
                           std::u16string_view path);
    HRESULT PostNodeMove(CNodeBankMgr* manager, uint32_t timing, const std::u16string* user,
                         std::u16string_view oldPath, std::u16string_view newPath);
    HRESULT PostValue(CNodeBankMgr* manager, uint32_t type, uint32_t timing,
                      const std::u16string* user, std::u16string_view path,
                      std::u16string_view valueName, std::u16string_view oldName,
                      std::shared_ptr<CNode> node);
    HRESULT PostRootNodeLoaded(CNodeBankMgr* manager, uint32_t timing, const std::u16string* user,
                               std::u16string_view path);
    // A node written from the server; queued even before the change.
    HRESULT PostNodeSync(CNodeBankMgr* manager, uint32_t timing, const std::u16string* user,
                         std::u16string_view path, std::shared_ptr<CNode> node);
    // A server value that conflicts with a local one: the local node at the
    // path, the server's at the second path.
    HRESULT PostValueSyncConflict(CNodeBankMgr* manager, uint32_t timing,
                                  const std::u16string* user, std::u16string_view path,
                                  std::u16string_view secondPath, std::shared_ptr<CNode> node,
                                  std::shared_ptr<CNode> otherNode);
    // A sync round of an account starts (no values) or ends (its counts).
    HRESULT PostSyncNotification(CNodeBankMgr* manager, uint32_t timing, const std::u16string* user,
                                 std::shared_ptr<const ChangeInfoValues> values = nullptr);
    // The service's start-up is over; no user.
    HRESULT PostServiceStarted(CNodeBankMgr* manager);

private:
    struct Item {
        std::u16string filter;
        uint32_t kind = FilterWildcard;
        uint32_t timing = TimingAny;
        uint32_t typeMask = 0xFFFFFFFFu;
        std::shared_ptr<INodeBankSinkLink> sink;
        std::shared_ptr<std::regex> compiled;

        HRESULT Init(std::u16string_view text, uint32_t filterKind, uint32_t timingFilter,
                     uint32_t mask, std::shared_ptr<INodeBankSinkLink> target);
        // S_FALSE when the record is not for this watcher; S_OK once delivered,
        // a failure of the watcher itself.
        HRESULT DeliverIfMatching(CChangeInfo* change) const;
        // The spy log's line of a delivered after-change record.
        void TraceChange(CChangeInfo* change) const;
    };

    HRESULT Post(std::shared_ptr<CChangeInfo> change, const std::u16string* user);
    HRESULT Notify(const std::shared_ptr<CChangeInfo>& change);
    HRESULT Dispatch(CChangeInfo* change, bool checkStop);
    void Run();

    std::shared_mutex m_lockItems;
    std::vector<Item> m_vecItems;
    uint64_t m_nLastCookie = 0;
    std::map<uint64_t, size_t> m_mapCookies;
    std::mutex m_lockQueue;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    std::deque<std::shared_ptr<CChangeInfo>> m_lstQueue;
    bool m_busy = false;
    bool m_stop = false;
    std::mutex m_lockClearing;
    bool m_bClearing = false;
    std::thread m_worker;
};

}  // namespace Nimbol
