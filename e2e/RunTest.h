// The fixture of the end-to-end tests: the whole system up before each test
// (a failed start fails it with the processes' traces), and stopped after
// it, every host ending cleanly, with the traces printed when it failed.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>

#include "e2e/SyncHarness.h"

namespace e2e {

class RunTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_run.Start()) << m_run.Error() << "\n" << m_run.Logs(); }
    void TearDown() override {
        const bool failed = HasFailure();
        EXPECT_TRUE(m_run.Stop()) << "a host did not stop cleanly";
        if (failed || HasFailure()) {
            std::fprintf(stderr, "%s\n", m_run.Logs().c_str());
        }
    }

    CSyncRun m_run;
};

}  // namespace e2e
