// Two modules built from one source keep their own statics (what makes each
// module's live-object count its own), while both share the one platform
// library's state.
#include <gtest/gtest.h>

#include <thread>

#include "platform/error/LastError.h"
#include "platform/modules/Modules.h"

namespace {

// Holds one loaded module and typed pointers to its exports. The pointers come from
// GetProcAddress, so they may be called only between Load and FreeLibrary.
struct Fixture {
    HMODULE module = nullptr;
    LONG (*bump)() = nullptr;
    LONG (*count)() = nullptr;
    void (*setLastError)(DWORD) = nullptr;
    DWORD (*getLastError)() = nullptr;
    int (*bits)() = nullptr;
};

// A failed ASSERT_NE returns from Bind alone, so after a missing export Load goes on to the next
// name. The failure still reaches the test through ASSERT_NO_FATAL_FAILURE around Load, which
// stops it before a null pointer is called.
template <typename Fn>
void Bind(HMODULE module, const char* name, Fn& out) {
    out = reinterpret_cast<Fn>(GetProcAddress(module, name));
    ASSERT_NE(out, nullptr) << name;
}

void Load(const char16_t* name, Fixture& fixture) {
    fixture.module = LoadLibraryW(name);
    ASSERT_NE(fixture.module, nullptr) << GetLastError();
    Bind(fixture.module, "FixtureBump", fixture.bump);
    Bind(fixture.module, "FixtureCount", fixture.count);
    Bind(fixture.module, "FixtureSetLastError", fixture.setLastError);
    Bind(fixture.module, "FixtureGetLastError", fixture.getLastError);
    Bind(fixture.module, "FixtureBits", fixture.bits);
}

TEST(ModuleStatics, OwnCountersSharedPlatform) {
    Fixture a;
    Fixture b;
    ASSERT_NO_FATAL_FAILURE(Load(u"FixtureA.dll", a));
    ASSERT_NO_FATAL_FAILURE(Load(u"FixtureB.dll", b));
    ASSERT_NE(a.module, b.module);
    EXPECT_EQ(a.bits(), 32);

    // Later counts are compared with these, so earlier counting in a module does no harm.
    const LONG startA = a.count();
    const LONG startB = b.count();
    a.bump();
    a.bump();
    b.bump();
    EXPECT_EQ(a.count(), startA + 2);
    EXPECT_EQ(b.count(), startB + 1);

    // The last error lives once per thread in the platform library.
    a.setLastError(ERROR_ACCESS_DENIED);
    EXPECT_EQ(b.getLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    b.setLastError(ERROR_SHARING_VIOLATION);
    EXPECT_EQ(a.getLastError(), ERROR_SHARING_VIOLATION);
    // Starts at 1 so that the final check passes only if the new thread stored its own, still
    // clear, last error here.
    DWORD onOtherThread = 1;
    std::thread([&] { onOtherThread = b.getLastError(); }).join();
    EXPECT_EQ(onOtherThread, ERROR_SUCCESS);

    EXPECT_TRUE(FreeLibrary(a.module));
    EXPECT_TRUE(FreeLibrary(b.module));
}

}  // namespace
