// The users' transfer figures in the settings store: written at once by the
// changing thread, or by the publisher thread while the service runs, which
// always leaves the latest figures in the store, and writes again what a
// failed write left out.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "include/ModuleLoader.h"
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

}  // namespace
