// The fixtures of the end-to-end tests: the whole system up (a failed start
// fails the test with the processes' traces), stopped after the test, every
// host ending cleanly, with the traces printed when it failed; and the tree
// both sides must end with.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>

#include "e2e/SyncHarness.h"

namespace e2e {

// Started by the test itself, with the options it needs.
class RunFixture : public testing::Test {
protected:
    void TearDown() override {
        const bool failed = HasFailure();
        EXPECT_TRUE(m_run.Stop()) << "a host did not stop cleanly";
        if (failed || HasFailure()) {
            std::fprintf(stderr, "%s\n", m_run.Logs().c_str());
        }
    }

    void Start(const RunOptions& options = {}) {
        ASSERT_TRUE(m_run.Start(options)) << m_run.Error() << "\n" << m_run.Logs();
    }

    // A path of the sync folder (host form).
    std::string Local(const std::string& path) const { return m_run.Folder() + path; }

    // The expected tree: a file with its folders, a folder, the move of a
    // subtree and a subtree gone.
    void ExpectFile(const std::string& path, const std::string& content) {
        for (size_t slash = path.find('/', 1); slash != std::string::npos;
             slash = path.find('/', slash + 1)) {
            m_expected[path.substr(0, slash)] = FolderEntry();
        }
        m_expected[path] = FileEntry(content);
    }
    void ExpectFolder(const std::string& path) { m_expected[path] = FolderEntry(); }
    void ExpectMoved(const std::string& from, const std::string& to) {
        Tree moved;
        for (auto& [path, entry] : m_expected) {
            const bool below = path == from || path.rfind(from + "/", 0) == 0;
            moved[below ? to + path.substr(from.size()) : path] = entry;
        }
        m_expected = std::move(moved);
    }
    void ExpectGone(const std::string& gone) {
        std::erase_if(m_expected, [&](const auto& item) {
            return item.first == gone || item.first.rfind(gone + "/", 0) == 0;
        });
    }

    CSyncRun m_run;
    Tree m_expected;
};

// Started with the default options before each test.
class RunTest : public RunFixture {
protected:
    void SetUp() override { Start(); }
};

}  // namespace e2e
