// The native file support start-up: once per process, retried after a
// failure, and never making a second caller wait.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/trace/Trace.h"
#include "service/core/NtFileSupport.h"

namespace {

std::atomic<int> g_moduleLookups{0};
std::atomic<int> g_exportLookups{0};
bool g_moduleMissing = false;
bool g_exportMissing = false;
// Set while a test holds the first caller inside the start-up.
std::promise<void>* g_entered = nullptr;
std::shared_future<void> g_release;

HMODULE FindModule(const WCHAR* name) {
    ++g_moduleLookups;
    if (g_entered) {
        g_entered->set_value();
        g_release.wait();
    }
    return g_moduleMissing ? nullptr : GetModuleHandleW(name);
}

FARPROC FindExport(HMODULE module, const char* name) {
    ++g_exportLookups;
    return g_exportMissing ? nullptr : GetProcAddress(module, name);
}

const NativeFileLookup kCounted{&FindModule, &FindExport};

class NtFileSupport : public ::testing::Test {
protected:
    void SetUp() override {
        ResetNtFileSupportForTest();
        SetNativeFileLookup(&kCounted);
        g_moduleLookups = 0;
        g_exportLookups = 0;
        g_moduleMissing = false;
        g_exportMissing = false;
        SetTraceCapture([this](std::string_view line) { m_lines.emplace_back(line); });
    }
    void TearDown() override {
        SetTraceCapture({});
        SetNativeFileLookup(nullptr);
        ResetNtFileSupportForTest();
    }
    std::vector<std::string> m_lines;
};

TEST_F(NtFileSupport, StartsOncePerProcessOverThePlatformsNativeLayer) {
    SetNativeFileLookup(nullptr);
    ASSERT_EQ(InitNtFileSupport(), NT_FILE_SUPPORT_OK);
    EXPECT_GT(NT_FILE_SUPPORT_OK, 0);
    EXPECT_EQ(NtFileSupportStartCount(), 1);
    ASSERT_NE(NtSetInformationFileEntry(), nullptr);

    // A later call neither looks the entry point up again nor counts again.
    SetNativeFileLookup(&kCounted);
    EXPECT_EQ(InitNtFileSupport(), NT_FILE_SUPPORT_OK);
    EXPECT_EQ(InitNtFileSupport(), NT_FILE_SUPPORT_OK);
    EXPECT_EQ(g_moduleLookups.load(), 0);
    EXPECT_EQ(NtFileSupportStartCount(), 1);
    EXPECT_TRUE(m_lines.empty());
}

TEST_F(NtFileSupport, AFailedStartUpIsRefusedAndRunsAgainNextTime) {
    struct Case {
        bool moduleMissing;
        bool exportMissing;
        int exportLookups;
        const char* traced;
    };
    const Case cases[] = {
        {true, false, 0, "native layer is not loaded"},
        {false, true, 1, "lacks its entry point"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.traced);
        g_moduleLookups = 0;
        g_exportLookups = 0;
        m_lines.clear();
        g_moduleMissing = c.moduleMissing;
        g_exportMissing = c.exportMissing;
        EXPECT_EQ(ResolveNtSetInformationFile(), STATUS_NOT_SUPPORTED);
        const HRESULT hr = InitNtFileSupport();
        EXPECT_EQ(hr, NT_FILE_SUPPORT_FAILED);
        // The module's entry routine tests the sign only.
        EXPECT_LT(hr, 0);
        EXPECT_EQ(NtFileSupportStartCount(), 0);
        EXPECT_EQ(NtSetInformationFileEntry(), nullptr);
        EXPECT_EQ(g_exportLookups.load(), 2 * c.exportLookups);
        // The look-up's own message, then the sequence's with the status.
        ASSERT_EQ(m_lines.size(), 3u);
        EXPECT_NE(m_lines[1].find(c.traced), std::string::npos) << m_lines[1];
        EXPECT_NE(m_lines[2].find("0xC00000BB"), std::string::npos) << m_lines[2];
    }

    // The counter went back to 0: the next call runs the whole start-up.
    g_moduleMissing = false;
    g_exportMissing = false;
    g_moduleLookups = 0;
    EXPECT_EQ(InitNtFileSupport(), NT_FILE_SUPPORT_OK);
    EXPECT_EQ(g_moduleLookups.load(), 1);
    EXPECT_EQ(NtFileSupportStartCount(), 1);
    EXPECT_NE(NtSetInformationFileEntry(), nullptr);
}

TEST_F(NtFileSupport, ASecondCallerDoesNotWaitForTheFirst) {
    std::promise<void> entered;
    std::promise<void> release;
    g_release = release.get_future().share();
    g_entered = &entered;
    std::future<HRESULT> first = std::async(std::launch::async, [] { return InitNtFileSupport(); });
    entered.get_future().wait();
    g_entered = nullptr;

    // The first caller is held inside the look-up; the second returns at once.
    EXPECT_EQ(InitNtFileSupport(), NT_FILE_SUPPORT_OK);
    EXPECT_EQ(NtSetInformationFileEntry(), nullptr);
    EXPECT_EQ(NtFileSupportStartCount(), 1);
    release.set_value();
    EXPECT_EQ(first.get(), NT_FILE_SUPPORT_OK);
    EXPECT_EQ(g_moduleLookups.load(), 1);
    EXPECT_NE(NtSetInformationFileEntry(), nullptr);
}

TEST_F(NtFileSupport, ACallerMeanwhileLeavesNoCountBehindAFailedStartUp) {
    std::promise<void> entered;
    std::promise<void> release;
    g_release = release.get_future().share();
    g_entered = &entered;
    g_moduleMissing = true;
    std::future<HRESULT> first = std::async(std::launch::async, [] { return InitNtFileSupport(); });
    entered.get_future().wait();
    g_entered = nullptr;
    EXPECT_EQ(InitNtFileSupport(), NT_FILE_SUPPORT_OK);
    release.set_value();
    EXPECT_EQ(first.get(), NT_FILE_SUPPORT_FAILED);

    // The failure took the counter back to 0, so the next call starts again
    // instead of reporting a start-up that never succeeded.
    EXPECT_EQ(NtFileSupportStartCount(), 0);
    g_moduleMissing = false;
    EXPECT_EQ(InitNtFileSupport(), NT_FILE_SUPPORT_OK);
    EXPECT_EQ(g_moduleLookups.load(), 2);
    EXPECT_NE(NtSetInformationFileEntry(), nullptr);
}

}  // namespace
