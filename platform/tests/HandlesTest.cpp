/*
 * Exercises Win32-style events, semaphores, mutexes, threads, named objects and wrapped
 * descriptors, checking wait results together with the last error. A small holder closes
 * registered handles at scope exit, while the tests about closing, naming and duplicating close
 * theirs by hand. Waits with long deadlines run against a test clock that is advanced by hand, so
 * 300000 ms need not really pass. A zero timeout serves as a probe that never blocks, but a
 * successful probe also takes an auto-reset signal, a semaphore count or a mutex, so the order of
 * the probes matters.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock/Clock.h"
#include "platform/error/LastError.h"
#include "platform/handles/Handles.h"

namespace {

// Closes the handles a test made, whatever it asserted.
struct Handles {
    std::vector<HANDLE> held;
    // Passes the handle through so that a creation can be wrapped in place. A null is reported as
    // a failure without ending the test, and it still enters the list.
    HANDLE Add(HANDLE handle) {
        EXPECT_NE(handle, nullptr);
        held.push_back(handle);
        return handle;
    }
    // Runs on an early return from an ASSERT too. Threads that use these handles must be joined
    // before the holder leaves scope.
    ~Handles() {
        for (HANDLE handle : held) CloseHandle(handle);
    }
};

TEST(Handles, EventsManualAndAutoReset) {
    Handles h;
    HANDLE manual = h.Add(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    // The second argument selects manual reset and the third the initial state, so FALSE, TRUE
    // gives an auto-reset event that starts signalled.
    HANDLE automatic = h.Add(CreateEventW(nullptr, FALSE, TRUE, nullptr));

    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);
    ASSERT_TRUE(SetEvent(manual));
    // Waited for twice because a manual-reset event keeps its signal across waits until ResetEvent
    // clears it.
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
    ASSERT_TRUE(ResetEvent(manual));
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);

    // Initially signalled; one wait takes the signal.
    EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_TIMEOUT);
}

TEST(Handles, SetEventWakesAWaitingThread) {
    Handles h;
    HANDLE event = h.Add(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    DWORD result = 0;
    // No handshake is needed: if SetEvent runs before the thread waits, the auto-reset event holds
    // the signal until this wait takes it.
    std::thread waiter([&] { result = WaitForSingleObject(event, INFINITE); });
    SetEvent(event);
    waiter.join();
    EXPECT_EQ(result, WAIT_OBJECT_0);
}

// Each waiter of a pulse must be waiting when the pulse comes: the test clock
// tells when they are, since their waits have deadlines.
void PulseWithWaiters(BOOL manualReset, int waiters, int expectReleased) {
    vxplat::CTestClock clock;
    Handles h;
    HANDLE event = h.Add(CreateEventW(nullptr, manualReset, FALSE, nullptr));
    // Sized up front, so each thread writes to its own element and nothing reallocates under them.
    std::vector<DWORD> results(waiters, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < waiters; ++i) {
        // The index is captured by value because the loop changes i while the threads run.
        threads.emplace_back([&, i] { results[i] = WaitForSingleObject(event, 300000); });
    }
    clock.WaitForTimedWaiters(size_t(waiters));
    ASSERT_TRUE(PulseEvent(event));
    // The event is left not signalled; the waiters the pulse did not release time out.
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    // Reaches the deadline of the waiters still blocked, without which the joins would hang. With
    // three waiters on an auto-reset event, one returns WAIT_OBJECT_0 and two return WAIT_TIMEOUT.
    clock.Advance(300000);
    for (std::thread& thread : threads) thread.join();
    int released = 0;
    for (DWORD result : results) {
        EXPECT_TRUE(result == WAIT_OBJECT_0 || result == WAIT_TIMEOUT) << result;
        // The comparison adds 1 for a released waiter and 0 for one that timed out.
        released += result == WAIT_OBJECT_0;
    }
    EXPECT_EQ(released, expectReleased);
}

TEST(Handles, PulseReleasesCurrentWaitersThenResets) {
    // A manual-reset pulse frees all three waiters and an auto-reset pulse frees one. With nobody
    // waiting, the pulse still succeeds and leaves no signal behind.
    PulseWithWaiters(TRUE, 3, 3);
    PulseWithWaiters(FALSE, 3, 1);
    PulseWithWaiters(TRUE, 0, 0);
}

TEST(Handles, SemaphoreCountsAndMaximum) {
    Handles h;
    SetLastError(0);
    // An initial count of 3 exceeds the maximum of 2 and is refused; a maximum of 0 is refused
    // too.
    EXPECT_EQ(CreateSemaphoreW(nullptr, 3, 2, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(CreateSemaphoreW(nullptr, 0, 0, nullptr), nullptr);

    HANDLE semaphore = h.Add(CreateSemaphoreW(nullptr, 1, 2, nullptr));
    LONG previous = -1;
    // The count goes from 1 to its maximum of 2, and previous receives the value before the
    // release.
    ASSERT_TRUE(ReleaseSemaphore(semaphore, 1, &previous));
    EXPECT_EQ(previous, 1);
    // Beyond the maximum: refused, the count unchanged.
    EXPECT_FALSE(ReleaseSemaphore(semaphore, 1, &previous));
    EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_POSTS);
    // Releasing zero counts is an invalid argument, not a call that does nothing.
    EXPECT_FALSE(ReleaseSemaphore(semaphore, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    // The refused releases left the count at 2, so two waits succeed and the third finds 0.
    EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_TIMEOUT);
    // From 0, releasing 2 at once reaches the maximum exactly and is allowed.
    ASSERT_TRUE(ReleaseSemaphore(semaphore, 2, &previous));
    EXPECT_EQ(previous, 0);
}

TEST(Handles, WaitAnyGivesTheLowestSignalledIndex) {
    Handles h;
    HANDLE events[3];
    for (HANDLE& event : events) event = h.Add(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    // Signalled in descending order, so the result shows that the index decides and not the order
    // of the signals.
    SetEvent(events[2]);
    SetEvent(events[1]);
    EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_OBJECT_0 + 1);
    // The wait before took events[1] alone, so events[2] is still signalled. Once it is taken as
    // well, the last wait times out.
    EXPECT_EQ(WaitForMultipleObjectsEx(3, events, FALSE, 0, TRUE), WAIT_OBJECT_0 + 2);
    EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_TIMEOUT);
}

TEST(Handles, WaitAllTakesNothingUntilAllAreSignalled) {
    Handles h;
    HANDLE event = h.Add(CreateEventW(nullptr, FALSE, TRUE, nullptr));
    HANDLE semaphore = h.Add(CreateSemaphoreW(nullptr, 0, 1, nullptr));
    HANDLE both[] = {event, semaphore};
    // The semaphore starts at 0, so the wait for all fails although the event is signalled.
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), WAIT_TIMEOUT);
    // The auto-reset event kept its signal.
    DWORD result = 0;
    // This endless wait can finish only if the failed wait above left the event signalled, since
    // nothing sets it again.
    std::thread waiter([&] { result = WaitForMultipleObjects(2, both, TRUE, INFINITE); });
    ReleaseSemaphore(semaphore, 1, nullptr);
    waiter.join();
    EXPECT_EQ(result, WAIT_OBJECT_0);
    // The successful wait for all took both: the event was reset and the count went back to 0.
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_TIMEOUT);
}

TEST(Handles, MutexOfAnEndedThreadIsAbandoned) {
    Handles h;
    HANDLE event = h.Add(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    HANDLE mutex = h.Add(CreateMutexW(nullptr, FALSE, nullptr));
    // The thread takes the mutex and ends without releasing it. Joining at once makes sure the
    // ownership is abandoned before the next wait.
    std::thread([&] { EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0); }).join();

    HANDLE anyOf[] = {event, mutex};
    // The event is not signalled, so the mutex at index 1 satisfies the wait. An abandoned mutex
    // is still acquired; the result only reports how, with the index added to WAIT_ABANDONED_0.
    EXPECT_EQ(WaitForMultipleObjects(2, anyOf, FALSE, 0), WAIT_ABANDONED_0 + 1);
    // Taken now, and by this thread again (recursively); no longer abandoned.
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
    // Another thread can neither take nor release the mutex while this one owns it. The last error
    // is per thread, so it has to be read inside the lambda.
    std::thread([&] {
        EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_TIMEOUT);
        EXPECT_FALSE(ReleaseMutex(mutex));
        EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
    }).join();
    // Two waits took the mutex, so two releases are needed to free it. The third fails because
    // this thread no longer owns it.
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_FALSE(ReleaseMutex(mutex));

    // Abandoned within a wait for all.
    std::thread([&] { EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0); }).join();
    SetEvent(event);
    // One abandoned mutex is enough to turn the result of a wait for all from WAIT_OBJECT_0 into
    // WAIT_ABANDONED_0 plus the index of that mutex.
    EXPECT_EQ(WaitForMultipleObjects(2, anyOf, TRUE, 0), WAIT_ABANDONED_0 + 1);
    EXPECT_TRUE(ReleaseMutex(mutex));
}

TEST(Handles, AbandonmentWakesAWaitingThread) {
    Handles h;
    HANDLE mutex = h.Add(CreateMutexW(nullptr, FALSE, nullptr));
    HANDLE taken = h.Add(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    HANDLE finish = h.Add(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    // Holds the mutex until told to finish, then ends without a release, which abandons it.
    std::thread owner([&] {
        WaitForSingleObject(mutex, INFINITE);
        SetEvent(taken);
        WaitForSingleObject(finish, INFINITE);
    });
    // The owner must hold the mutex before the waiter starts. Otherwise the waiter could take it
    // first and get WAIT_OBJECT_0.
    WaitForSingleObject(taken, INFINITE);
    DWORD result = 0;
    std::thread waiter([&] {
        result = WaitForSingleObject(mutex, INFINITE);
        // The wait acquired the mutex despite the abandoned result, so this thread has to release
        // it or it would abandon it in turn.
        ReleaseMutex(mutex);
    });
    SetEvent(finish);
    owner.join();
    waiter.join();
    EXPECT_EQ(result, WAIT_ABANDONED_0);
}

TEST(Handles, DeadlinesRunOnTheTestClock) {
    vxplat::CTestClock clock;
    Handles h;
    HANDLE event = h.Add(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    DWORD result = 0;
    std::thread waiter([&] { result = WaitForSingleObject(event, 300000); });
    // The wait must be pending before the clock moves: a timeout that started after the advance
    // would lie another 300000 ms ahead, and the join would hang.
    clock.WaitForTimedWaiters(1);
    clock.Advance(300000);
    waiter.join();
    EXPECT_EQ(result, WAIT_TIMEOUT);

    // A signal before the deadline ends the wait with the object.
    std::thread second([&] { result = WaitForSingleObject(event, 300000); });
    clock.WaitForTimedWaiters(1);
    // Stops one millisecond short of the deadline, so the signal and not the timeout ends the
    // wait.
    clock.Advance(299999);
    SetEvent(event);
    second.join();
    EXPECT_EQ(result, WAIT_OBJECT_0);
}

// Blocks on the event passed as its parameter and then returns 42, so the test decides when the
// thread ends and can recognise its exit code.
DWORD ThreadRoutine(void* parameter) {
    WaitForSingleObject(static_cast<HANDLE>(parameter), INFINITE);
    return 42;
}

TEST(Handles, ThreadHandleIsSignalledWhenTheThreadEnds) {
    Handles h;
    HANDLE go = h.Add(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    DWORD threadId = 0;
    HANDLE thread = h.Add(CreateThread(nullptr, 0, ThreadRoutine, go, 0, &threadId));
    EXPECT_NE(threadId, 0u);
    EXPECT_NE(threadId, GetCurrentThreadId());
    EXPECT_EQ(GetThreadId(thread), threadId);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(thread, &code));
    // The thread cannot have ended yet, as its event is still unset; until it ends the exit code
    // reads STILL_ACTIVE.
    EXPECT_EQ(code, STILL_ACTIVE);
    EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_TIMEOUT);

    SetEvent(go);
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    // An ended thread stays signalled, so a second wait succeeds as well.
    EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0);
    ASSERT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 42u);

    // Suspended creation is refused with an error, not quietly started as a running thread.
    EXPECT_EQ(CreateThread(nullptr, 0, ThreadRoutine, go, CREATE_SUSPENDED, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
}

TEST(Handles, CurrentThreadDuplicatesToARealHandle) {
    HANDLE self = nullptr;
    DWORD threadId = 0;
    // GetCurrentThread gives a pseudo handle that means whichever thread uses it. Duplicating it
    // inside the thread ties self to that thread, so it can still be queried and waited for after
    // the join.
    std::thread([&] {
        ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(),
                                    &self, 0, FALSE, DUPLICATE_SAME_ACCESS));
        threadId = GetCurrentThreadId();
        EXPECT_EQ(WaitForSingleObject(self, 0), WAIT_TIMEOUT);
    }).join();
    EXPECT_EQ(GetThreadId(self), threadId);
    EXPECT_EQ(WaitForSingleObject(self, INFINITE), WAIT_OBJECT_0);
    CloseHandle(self);
}

TEST(Handles, BadHandlesAndArguments) {
    HANDLE event = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    // Closed at once to get a stale value. The test creates no other handle until the checks on it
    // are done, so the value is not given out again meanwhile.
    ASSERT_TRUE(CloseHandle(event));
    SetLastError(0);
    EXPECT_FALSE(CloseHandle(event));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(CloseHandle(reinterpret_cast<HANDLE>(uintptr_t(0x12345670))));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(CloseHandle(nullptr));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(SetEvent(event));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // The pseudo handle of the process may be closed without error, unlike a null or an unknown
    // value.
    EXPECT_TRUE(CloseHandle(GetCurrentProcess()));

    Handles h;
    HANDLE semaphore = h.Add(CreateSemaphoreW(nullptr, 1, 1, nullptr));
    // A valid handle to the wrong kind of object is refused with the same code as a stale one.
    EXPECT_FALSE(SetEvent(semaphore));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    // A wait takes from 1 to 64 handles, so 65 and 0 are refused and 64 is accepted below.
    std::vector<HANDLE> many(65, semaphore);
    EXPECT_EQ(WaitForMultipleObjects(65, many.data(), FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(WaitForMultipleObjects(0, many.data(), FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // One object twice: fine for a wait for any, refused for a wait for all.
    EXPECT_EQ(WaitForMultipleObjects(64, many.data(), FALSE, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForMultipleObjects(2, many.data(), TRUE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(Handles, NamedObjectsLiveWhileAHandleIsOpen) {
    const char16_t* name = u"Global\\vxSetMgr_Terminate_Locksilo7";
    SetLastError(0);
    EXPECT_EQ(OpenEventW(EVENT_MODIFY_STATE, FALSE, name), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    HANDLE created = CreateEventW(nullptr, TRUE, FALSE, name);
    ASSERT_NE(created, nullptr);
    // The failed open left ERROR_FILE_NOT_FOUND behind, so the creation itself must reset the last
    // error. That is how a caller tells a new object from an existing one, for which it also gets
    // a handle.
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    // Asks for an auto-reset, signalled event but gets the existing manual-reset one, which is not
    // signalled.
    HANDLE again = CreateEventW(nullptr, FALSE, TRUE, name);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    // The first creation's kind and state hold.
    EXPECT_EQ(WaitForSingleObject(again, 0), WAIT_TIMEOUT);

    // Opened for signalling only: it can set the event but not wait for it.
    HANDLE signalOnly = OpenEventW(EVENT_MODIFY_STATE, FALSE, name);
    ASSERT_NE(signalOnly, nullptr);
    // Access rights belong to the handle, not to the object: the signal set here is seen through
    // the first handle below.
    EXPECT_TRUE(SetEvent(signalOnly));
    EXPECT_EQ(WaitForSingleObject(signalOnly, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(WaitForSingleObject(created, 0), WAIT_OBJECT_0);

    // The local namespace is another one; another kind may not take the name.
    EXPECT_EQ(OpenEventW(EVENT_ALL_ACCESS, FALSE, u"vxSetMgr_Terminate_Locksilo7"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // Events and semaphores share one set of names, so a clash of kinds gives ERROR_INVALID_HANDLE
    // and not ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(CreateSemaphoreW(nullptr, 0, 1, name), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(OpenSemaphoreW(SEMAPHORE_ALL_ACCESS, FALSE, name), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    // All three handles keep the name alive, so it is gone only after the last one is closed.
    CloseHandle(created);
    CloseHandle(again);
    CloseHandle(signalOnly);
    EXPECT_EQ(OpenEventW(EVENT_ALL_ACCESS, FALSE, name), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    const std::u16string tooLong(MAX_PATH + 1, u'n');
    EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, tooLong.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);

    // A name with the Local prefix and the same name without a prefix mean one object: the wait
    // through opened takes the single count, and local then finds none.
    HANDLE local = CreateSemaphoreW(nullptr, 1, 1, u"Local\\counter");
    HANDLE opened = OpenSemaphoreW(SYNCHRONIZE, FALSE, u"counter");
    EXPECT_EQ(WaitForSingleObject(opened, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(local, 0), WAIT_TIMEOUT);
    // SYNCHRONIZE allows waiting but not changing the count.
    EXPECT_FALSE(ReleaseSemaphore(opened, 1, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    CloseHandle(local);
    CloseHandle(opened);
}

TEST(Handles, DuplicateOutlivesTheOriginal) {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE copy = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), event, GetCurrentProcess(), &copy, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
    EXPECT_NE(copy, event);
    // The object lives on through the copy, which can still signal it.
    CloseHandle(event);
    EXPECT_TRUE(SetEvent(copy));
    HANDLE moved = nullptr;
    // Without DUPLICATE_SAME_ACCESS the new handle gets just the rights asked for, here
    // SYNCHRONIZE. DUPLICATE_CLOSE_SOURCE closes copy within the call, so closing it again fails.
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), copy, GetCurrentProcess(), &moved, SYNCHRONIZE,
                                FALSE, DUPLICATE_CLOSE_SOURCE));
    EXPECT_FALSE(CloseHandle(copy));
    // The signal set through copy is still there, since moved refers to the same event.
    EXPECT_EQ(WaitForSingleObject(moved, 0), WAIT_OBJECT_0);
    EXPECT_FALSE(SetEvent(moved));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    CloseHandle(moved);
}

TEST(Handles, DescriptorsWaitBesideEvents) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    Handles h;
    HANDLE stop = h.Add(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    HANDLE readable = h.Add(vxplat::CreateDescriptorHandle(fds[0], true));
    HANDLE both[] = {stop, readable};
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_TIMEOUT);

    DWORD result = 0;
    std::thread waiter([&] { result = WaitForMultipleObjects(2, both, FALSE, INFINITE); });
    // The byte is never read, so the pipe stays readable for both this wait and the wait for all
    // below.
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    waiter.join();
    EXPECT_EQ(result, WAIT_OBJECT_0 + 1);

    // Readable stays signalled; a wait for all still needs the event.
    std::thread all([&] { result = WaitForMultipleObjects(2, both, TRUE, INFINITE); });
    SetEvent(stop);
    all.join();
    EXPECT_EQ(result, WAIT_OBJECT_0);
    close(fds[1]);
    // An invalid descriptor gives null, not a handle that could never be signalled.
    EXPECT_EQ(vxplat::CreateDescriptorHandle(-1, false), nullptr);
}

}  // namespace
