// The users' transfer figures in the settings store: written at once by the
// changing thread, or by the publisher thread while the service runs, which
// always leaves the latest figures in the store, and writes again what a
// failed write left out.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "include/ModuleLoader.h"
#include "include/PathUtils.h"
#include "include/SettingsAccess.h"
#include "include/tests/RealSettingsStore.h"
#include "service/fileops/PendingTransfers.h"

namespace {

const std::u16string kSid = u"S-1-22-1-4711";
const std::u16string kKey = u"VOLATILE_DATA\\KX\\SyncState\\" + kSid;

struct Stored {
    DWORD files = 99;
    ULONGLONG bytes = 99;
    bool operator==(const Stored&) const = default;
};

Stored ReadStore(const std::u16string& sid = kSid) {
    const std::u16string key = u"VOLATILE_DATA\\KX\\SyncState\\" + sid;
    Stored stored;
    CSettingsAccess settings;
    settings.GetDword(key.c_str(), u"FileCount", stored.files);
    settings.GetQword(key.c_str(), u"BytesTotal", stored.bytes);
    return stored;
}

Stored Held() {
    uint32_t files = 0;
    uint64_t bytes = 0;
    CPendingTransfers::Get().Read(kSid, files, bytes);
    return {files, bytes};
}

// No settings manager can be had: every write fails.
HRESULT NoSettingsManager(ISettingsManager** out) {
    *out = nullptr;
    return E_FAIL;
}

TEST(PendingTransfersTest, TheStoreEndsWithTheLatestFiguresWithOrWithoutThePublisher) {
    CRealSettingsStore store;
    ASSERT_TRUE(store.Ok());
    CPendingTransfers& counters = CPendingTransfers::Get();

    // Without a publisher the changing thread writes.
    counters.Add(kSid, 7);
    EXPECT_EQ(ReadStore(), (Stored{1, 7}));

    // With one, changes of many threads end in the store with the last figures.
    counters.StartPublishing();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&counters, t] {
            for (int i = 0; i < 50; ++i) {
                counters.Add(kSid, uint64_t(t + 1));
                if (i % 2 == 1) {
                    counters.Remove(kSid, uint64_t(t + 1));
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(counters.WaitPublished(), S_OK);
    EXPECT_EQ(Held(), (Stored{101, 7 + 25 * (1 + 2 + 3 + 4)}));
    EXPECT_EQ(ReadStore(), Held());

    // What changed just before the stop is written by it.
    counters.Remove(kSid, 7);
    counters.StopPublishing();
    EXPECT_EQ(ReadStore(), (Stored{100, 25 * (1 + 2 + 3 + 4)}));

    // After the stop the changing thread writes again.
    counters.Remove(kSid, 1);
    EXPECT_EQ(ReadStore(), (Stored{99, 25 * (1 + 2 + 3 + 4) - 1}));
}

TEST(PendingTransfersTest, AFailedWriteIsToldByTheFlushAndWrittenAgainLater) {
    const std::u16string sid = u"S-1-22-1-4712";
    CPendingTransfers& counters = CPendingTransfers::Get();
    for (const bool publisher : {false, true}) {
        SCOPED_TRACE(publisher ? "publisher" : "changing thread");
        {
            CRealSettingsStore store;
            ASSERT_TRUE(store.Ok());
            if (publisher) {
                counters.StartPublishing();
            }
            CSettingsManagerRef::SetSource(&NoSettingsManager);
            counters.Add(sid, 5);
            EXPECT_TRUE(FAILED(counters.WaitPublished()));
        }
        // A store that works again gets the figures without a further change.
        CRealSettingsStore store;
        ASSERT_TRUE(store.Ok());
        EXPECT_EQ(counters.WaitPublished(), S_OK);
        EXPECT_EQ(ReadStore(sid), (Stored{1, 5}));
        counters.StopPublishing();
        counters.Remove(sid, 5);
        EXPECT_EQ(ReadStore(sid), (Stored{0, 0}));
    }
}

// What the transfers count: summed in the process while the publisher runs,
// all of it in the store after a flush; a clear leaves none of it behind,
// also when sums were still waiting for their round.
TEST(PendingTransfersTest, TransferredBytesAndTimesAreSummedAndAClearDropsTheRest) {
    CRealSettingsStore store;
    ASSERT_TRUE(store.Ok());
    const std::u16string sid = u"S-1-22-1-4713";
    const std::u16string key = u"VOLATILE_DATA\\KX\\SyncState\\" + sid;
    auto stored = [&](const WCHAR* name) {
        ULONGLONG value = 0;
        const HRESULT hr = CSettingsAccess().GetQword(key.c_str(), name, value);
        return FAILED(hr) ? -1 : int64_t(value);
    };
    auto storedTime = [&] {
        DWORD value = 0;
        const HRESULT hr = CSettingsAccess().GetDword(key.c_str(), u"TransferTimeInMS", value);
        return FAILED(hr) ? -1 : int64_t(value);
    };
    CPendingTransfers& counters = CPendingTransfers::Get();
    const CTransferCounters transfer(sid.c_str(), u"", u"");
    CPendingTransfers::Get().StartPublishing();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 25; ++i) {
                ASSERT_TRUE(counters.AddTransferred(sid, 10, 2));
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    ASSERT_EQ(counters.WaitPublished(), S_OK);
    EXPECT_EQ(stored(u"BytesTransferred"), 1000);
    EXPECT_EQ(storedTime(), 200);

    ASSERT_TRUE(counters.AddTransferred(sid, 5, 1));
    ASSERT_EQ(counters.ClearCounters(sid), S_OK);
    ASSERT_EQ(counters.WaitPublished(), S_OK);
    EXPECT_EQ(stored(u"BytesTransferred"), -1);
    EXPECT_EQ(storedTime(), -1);

    // Without the publisher a transfer counts at once.
    counters.StopPublishing();
    EXPECT_FALSE(counters.AddTransferred(sid, 5, 1));
    transfer.Add(7, 3);
    EXPECT_EQ(stored(u"BytesTransferred"), 7);
}

}  // namespace
