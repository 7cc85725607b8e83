// The window thread's message loop: idle handlers, pre-translate filters,
// the quit code, a stop, and the module's table of the threads' loops.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/handles/Handles.h"
#include "platform/messages/Messages.h"
#include "signin/MessageLoop.h"

namespace {

constexpr UINT kProbe = WM_APP + 7;

// Which messages let the idle handlers run again: the loop is stopped from a
// filter on the message, so the idle handlers run a second time only when the
// message armed them.
TEST(MessageLoop, IdleHandlersRunAgainAfterAnyMessageButMovesPaintsAndTheCaret) {
    const struct {
        UINT message;
        int idleRuns;
    } cases[] = {
        {WM_USER, 2}, {WM_TIMER, 2}, {0x0200, 1}, {0x00A0, 1}, {0x000F, 1}, {0x0118, 1},
    };
    for (const auto& c : cases) {
        HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        CMessageLoop loop;
        int idleRuns = 0;
        std::vector<std::string> order;
        loop.AddIdleHandler([&] {
            order.push_back("first");
            if (++idleRuns == 1) {
                PostThreadMessageW(GetCurrentThreadId(), c.message, 0, 0);
            }
        });
        loop.AddIdleHandler([&] { order.push_back("second"); });
        loop.AddFilter([&](MSG& msg) {
            if (msg.message == c.message) {
                SetEvent(stop);
            }
            return true;
        });
        EXPECT_EQ(loop.Run(stop, nullptr), 0);
        EXPECT_EQ(idleRuns, c.idleRuns) << std::hex << c.message;
        ASSERT_EQ(order.size(), size_t(2 * idleRuns));
        EXPECT_EQ(order[0], "first");
        EXPECT_EQ(order[1], "second");
        CloseHandle(stop);
    }
}

// Filters see a message from the last added to the first; one that consumes
// it hides it from the earlier ones and from its window. WM_QUIT ends the
// loop with its code, filters unasked.
TEST(MessageLoop, FiltersFromTheLastAndTheQuitCode) {
    CMessageLoop loop;
    std::vector<std::string> seen;
    loop.AddFilter([&](MSG& msg) {
        seen.push_back("early " + std::to_string(msg.wParam));
        return false;
    });
    loop.AddFilter([&](MSG& msg) {
        seen.push_back("late " + std::to_string(msg.wParam));
        return msg.wParam == 1;
    });
    MSG first;
    PeekMessageW(&first, nullptr, 0, 0, PM_NOREMOVE);  // the thread's queue, for the posts
    PostThreadMessageW(GetCurrentThreadId(), kProbe, 1, 0);
    PostThreadMessageW(GetCurrentThreadId(), kProbe, 2, 0);
    PostThreadMessageW(GetCurrentThreadId(), WM_QUIT, 7, 0);
    PostThreadMessageW(GetCurrentThreadId(), kProbe, 3, 0);
    EXPECT_EQ(loop.Run(nullptr, nullptr), 7);
    EXPECT_EQ(seen, (std::vector<std::string>{"late 1", "late 2", "early 2"}));
    MSG left;
    EXPECT_TRUE(PeekMessageW(&left, nullptr, 0, 0, PM_REMOVE)) << "what follows WM_QUIT stays queued";
    EXPECT_EQ(left.wParam, 3u);
}

// A stop runs its clean-up, dispatches what is queued and ends the loop; a
// WM_QUIT the clean-up leaves behind still gives its code.
TEST(MessageLoop, AStopCleansUpAndDrains) {
    for (const bool quits : {false, true}) {
        HANDLE stop = CreateEventW(nullptr, TRUE, TRUE, nullptr);
        CMessageLoop loop;
        int probes = 0;
        loop.AddFilter([&](MSG& msg) {
            probes += msg.message == kProbe;
            return true;
        });
        const int code = loop.Run(stop, [&] {
            PostThreadMessageW(GetCurrentThreadId(), kProbe, 0, 0);
            if (quits) {
                PostThreadMessageW(GetCurrentThreadId(), WM_QUIT, 1, 0);
            }
        });
        EXPECT_EQ(code, quits ? 1 : 0);
        EXPECT_EQ(probes, 1);
        CloseHandle(stop);
    }
}

// The table finds the loop a thread runs while it runs it, and only for that
// thread; a thread registers one loop at a time.
TEST(WindowSupport, TheTableHoldsEachThreadsLoopWhileItRuns) {
    CWindowSupport& support = CWindowSupport::Get();
    EXPECT_EQ(support.MainThreadId(), GetCurrentThreadId()) << "the thread that loaded the module";
    DWORD worker = 0;
    CMessageLoop* foundInside = nullptr;
    CMessageLoop* seenFromHere = nullptr;
    bool secondRefused = false;
    CMessageLoop loop;
    std::thread thread([&] {
        worker = GetCurrentThreadId();
        CMessageLoop other;
        EXPECT_TRUE(support.AddLoop(&loop));
        secondRefused = !support.AddLoop(&other);
        // Code of the thread adds an idle handler through the table.
        support.GetLoop(GetCurrentThreadId())->AddIdleHandler([&] {
            foundInside = support.GetLoop(GetCurrentThreadId());
            PostQuitMessage(0);
        });
        loop.Run(nullptr, nullptr);
        support.RemoveLoop();
    });
    thread.join();
    EXPECT_EQ(foundInside, &loop);
    EXPECT_TRUE(secondRefused);
    seenFromHere = support.GetLoop(GetCurrentThreadId());
    EXPECT_EQ(seenFromHere, nullptr);
    EXPECT_EQ(support.GetLoop(worker), nullptr) << "removed when its loop ended";
}

}  // namespace
