/*
 * Checks where the special folders, the temporary folder and the system folders lie, for a process
 * with a root folder set in its environment and for one without. The fixture points VX_ROOT at a
 * folder of the test's own and puts the old value back at the end; further variables are changed
 * by scoped objects inside a test, which undo themselves before the fixture's TearDown runs.
 * Expected paths are built from the Windows form of that root, or written out where no root is
 * set.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "platform/error/LastError.h"
#include "platform/paths/PathMap.h"
#include "platform/paths/ShellFolders.h"
#include "platform/text/Utf.h"

namespace {

std::string Narrow(std::u16string_view text) {
    return Utf16ToUtf8(text).value_or("<bad UTF-16>");
}

// Sets or clears an environment variable for one test and puts it back.
class ScopedVariable {
public:
    // Keeps the pointer to the name, not a copy, so the name must outlive the object; the callers
    // pass literals.
    ScopedVariable(const char* name, const char* value) : m_name(name) {
        // The old value is copied at once, since setenv may change or free what getenv points to.
        if (const char* old = getenv(name)) {
            m_old = old;
        }
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedVariable() {
        // A variable that was not set is removed again, not left empty.
        if (m_old) {
            setenv(m_name, m_old->c_str(), 1);
        } else {
            unsetenv(m_name);
        }
    }

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

// On failure gives a text that matches no expected path, so a comparison fails visibly rather than
// reading an unset buffer.
std::u16string Folder(int csidl) {
    WCHAR path[MAX_PATH];
    HRESULT hr = SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, path);
    return SUCCEEDED(hr) ? std::u16string(path) : u"<failed>";
}

class ShellFolders : public ::testing::Test {
protected:
    void SetUp() override {
        const char* root = getenv("VX_ROOT");
        ASSERT_NE(root, nullptr) << "run through ctest, which sets VX_ROOT";
        // One root per test: ctest runs the tests side by side.
        m_root = std::string(root) + "/special-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::filesystem::remove_all(m_root);
        m_rootVariable.emplace("VX_ROOT", m_root.c_str());
        m_rootWindows = HostPathToWindows(m_root).windowsPath;
    }
    void TearDown() override {
        m_rootVariable.reset();
        std::filesystem::remove_all(m_root);
    }
    std::string m_root;
    std::u16string m_rootWindows;
    std::optional<ScopedVariable> m_rootVariable;
};

// Everything lies below VX_ROOT, whatever the XDG variables and HOME say.
TEST_F(ShellFolders, AllBelowRoot) {
    ScopedVariable config("XDG_CONFIG_HOME", "/elsewhere/config");
    ScopedVariable home("HOME", "/elsewhere/home");
    // CSIDL_FLAG_CREATE is a bit added to the folder's number, so it must leave the path the same.
    struct Case {
        int csidl;
        std::u16string below;
    } cases[] = {
        {CSIDL_PROFILE, u"\\home"},
        {CSIDL_APPDATA, u"\\home\\.config"},
        {CSIDL_APPDATA | CSIDL_FLAG_CREATE, u"\\home\\.config"},
        {CSIDL_LOCAL_APPDATA, u"\\home\\.local\\share"},
        {CSIDL_PERSONAL, u"\\home\\Documents"},
        {CSIDL_DESKTOP, u"\\home\\Desktop"},
        {CSIDL_DESKTOPDIRECTORY, u"\\home\\Desktop"},
        {CSIDL_MYPICTURES, u"\\home\\Pictures"},
        {CSIDL_STARTMENU, u"\\home\\.config\\Start Menu"},
        {CSIDL_COMMON_APPDATA, u"\\var\\lib"},
        {CSIDL_PROGRAM_FILES, u"\\opt"},
        {CSIDL_PROGRAM_FILESX86, u"\\opt"},
        {CSIDL_PROGRAM_FILES_COMMON, u"\\opt\\Common Files"},
        {CSIDL_WINDOWS, u"\\Windows"},
        {CSIDL_SYSTEM, u"\\Windows\\System32"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Narrow(Folder(c.csidl)), Narrow(m_rootWindows + c.below)) << c.csidl;
    }

    WCHAR buffer[MAX_PATH];
    DWORD length = GetTempPathW(MAX_PATH, buffer);
    EXPECT_EQ(std::u16string(buffer, length), m_rootWindows + u"\\tmp\\");
    EXPECT_EQ(GetTempPathW(length, buffer), length + 1);  // no room for the terminator
    // The buffer and its size come in the opposite order from GetTempPathW.
    length = GetSystemDirectoryW(buffer, MAX_PATH);
    EXPECT_EQ(std::u16string(buffer, length), m_rootWindows + u"\\Windows\\System32");
    length = GetWindowsDirectoryW(buffer, MAX_PATH);
    EXPECT_EQ(std::u16string(buffer, length), m_rootWindows + u"\\Windows");
}

TEST_F(ShellFolders, CreateOnlyWhenAsked) {
    WCHAR path[MAX_PATH];
    ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_DEFAULT, path),
              S_OK);
    // S_OK says that the path is known, not that the folder exists.
    EXPECT_FALSE(std::filesystem::exists(m_root + "/home/.local/share"));
    ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA | CSIDL_FLAG_CREATE, nullptr,
                               SHGFP_TYPE_DEFAULT, path),
              S_OK);
    EXPECT_TRUE(std::filesystem::is_directory(m_root + "/home/.local/share"));

    EXPECT_TRUE(SHGetSpecialFolderPathW(nullptr, path, CSIDL_PERSONAL, FALSE));
    EXPECT_FALSE(std::filesystem::exists(m_root + "/home/Documents"));
    EXPECT_TRUE(SHGetSpecialFolderPathW(nullptr, path, CSIDL_PERSONAL, TRUE));
    EXPECT_TRUE(std::filesystem::is_directory(m_root + "/home/Documents"));
}

TEST_F(ShellFolders, FoldersWithoutPath) {
    // Filled beforehand, so the empty text after the refusal shows that the call cleared the
    // buffer.
    WCHAR path[MAX_PATH] = u"stale";
    EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_DRIVES, nullptr, SHGFP_TYPE_CURRENT, path),
              E_INVALIDARG);
    EXPECT_EQ(path[0], u'\0');
    EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, 0, nullptr), E_INVALIDARG);
    SetLastError(ERROR_SUCCESS);
    // This form returns a BOOL, so the reason for a refusal is read from the last error.
    EXPECT_FALSE(SHGetSpecialFolderPathW(nullptr, path, 0x7F, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// Without VX_ROOT: the XDG variables when absolute, else below HOME.
TEST_F(ShellFolders, XdgAndHomeWithoutRoot) {
    // Hides the root set by the fixture. Locals are undone in reverse order, so this one goes last
    // and brings the fixture's value back.
    ScopedVariable root("VX_ROOT", nullptr);
    ScopedVariable home("HOME", "/h/ann");
    // A relative value is passed over, so the local data folder below comes from HOME.
    ScopedVariable data("XDG_DATA_HOME", "relative/ignored");
    {
        // Scoped to this block: XDG_CONFIG_HOME is back to its old value before the next object
        // clears it.
        ScopedVariable config("XDG_CONFIG_HOME", "/x/cfg");
        EXPECT_EQ(Folder(CSIDL_APPDATA), u"C:\\x\\cfg");
    }
    ScopedVariable config("XDG_CONFIG_HOME", nullptr);
    ScopedVariable temp("TMPDIR", "/var/tmp");
    EXPECT_EQ(Folder(CSIDL_APPDATA), u"C:\\h\\ann\\.config");
    EXPECT_EQ(Folder(CSIDL_LOCAL_APPDATA), u"C:\\h\\ann\\.local\\share");
    EXPECT_EQ(Folder(CSIDL_PROFILE), u"C:\\h\\ann");
    EXPECT_EQ(Folder(CSIDL_COMMON_APPDATA), u"C:\\var\\lib");
    EXPECT_EQ(Folder(CSIDL_PROGRAM_FILES), u"C:\\opt");
    EXPECT_EQ(Folder(CSIDL_SYSTEM), u"C:\\Windows\\System32");
    WCHAR buffer[MAX_PATH];
    DWORD length = GetTempPathW(MAX_PATH, buffer);
    // TMPDIR has no closing slash here; the Windows form adds its backslash.
    EXPECT_EQ(std::u16string(buffer, length), u"C:\\var\\tmp\\");
}

}  // namespace
