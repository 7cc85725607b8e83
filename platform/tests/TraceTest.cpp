/*
 * Checks the trace facility through two outlets: a capture callback that collects lines in
 * m_lines, and a log file named by an environment variable. The fixture installs the capture
 * before a test and afterwards clears both variables and reloads, because these settings belong to
 * the process and would leak into the next test. Tests pick a threshold with SetLevel, emit lines,
 * then split them with Parse to compare single fields. The file test drops the capture first and
 * reads its lines back from disk.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/text/CString.h"
#include "platform/trace/Trace.h"

namespace {

const TraceSource kSource = RegisterTraceSource("TraceTest");

// The fields of a line: "time pid tid source level text".
struct Line {
    std::string time;
    int64_t pid = -1;
    int64_t tid = -1;
    std::string source;
    std::string level;
    std::string text;
};

// The first five fields may be separated by any run of whitespace, but exactly one space is
// consumed before the text. Further spaces belong to the text, which may also be empty.
bool Parse(const std::string& text, Line& line) {
    std::istringstream in(text);
    if (!(in >> line.time >> line.pid >> line.tid >> line.source >> line.level) ||
        in.get() != ' ') {
        return false;
    }
    std::getline(in, line.text);
    return true;
}

// "2026-12-12T04:05:06.123Z"
bool IsUtcTime(const std::string& time) {
    // In the shape, 'd' stands for any digit and other characters for themselves. Ranges are not
    // checked: month 99 would pass.
    const std::string shape = "dddd-dd-ddTdd:dd:dd.dddZ";
    if (time.size() != shape.size()) {
        return false;
    }
    for (size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == 'd' ? !isdigit(uint8_t(time[i])) : time[i] != shape[i]) {
            return false;
        }
    }
    return true;
}

// Captures the lines written; restores the environment's settings afterwards.
class TraceTest : public testing::Test {
protected:
    void SetUp() override {
        SetTraceCapture([this](std::string_view line) { m_lines.emplace_back(line); });
    }
    void TearDown() override {
        // The capture holds this fixture's address, so it has to go before the fixture is
        // destroyed.
        SetTraceCapture({});
        unsetenv("VX_TRACE_LEVEL");
        unsetenv("VX_TRACE_FILE");
        ReloadTraceConfig();
    }
    static void SetLevel(const char* level) {
        // Null removes the variable, which is a different case from setting it to an empty string.
        if (level == nullptr) {
            unsetenv("VX_TRACE_LEVEL");
        } else {
            setenv("VX_TRACE_LEVEL", level, 1);
        }
        ReloadTraceConfig();
    }
    std::string TextOf(size_t index) const {
        Line line;
        // EXPECT, since a fatal assertion cannot be used in a function that returns a value.
        EXPECT_TRUE(Parse(m_lines.at(index), line)) << m_lines.at(index);
        return line.text;
    }

    std::vector<std::string> m_lines;
};

TEST_F(TraceTest, LineCarriesTimePidTidSourceLevelAndText) {
    SetLevel("verbose");
    TraceError(kSource, u"failed with 0x%08X", DWORD(0x80004005));
    ASSERT_EQ(m_lines.size(), 1u);
    Line line;
    ASSERT_TRUE(Parse(m_lines[0], line)) << m_lines[0];
    EXPECT_TRUE(IsUtcTime(line.time)) << line.time;
    EXPECT_EQ(line.pid, getpid());
    EXPECT_EQ(line.tid, gettid());
    EXPECT_EQ(line.source, "TraceTest");
    EXPECT_EQ(line.level, "ERROR");
    EXPECT_EQ(line.text, "failed with 0x80004005");
    EXPECT_EQ(RegisterTraceSource("TraceTest"), kSource);
    EXPECT_EQ(TraceSourceName(kSource), "TraceTest");
}

TEST_F(TraceTest, ThresholdFromTheEnvironment) {
    struct Case {
        const char* level;
        int lines;  // of one line at each of the four levels
    };
    // Unset, empty, unknown and out-of-range levels behave like "warning" and let two lines
    // through. The numbers 0 and 3 match "off" and "info".
    const Case cases[] = {{nullptr, 2}, {"", 2},        {"error", 1}, {"warning", 2},
                          {"info", 3},  {"verbose", 4}, {"0", 0},     {"off", 0},
                          {"3", 3},     {"9", 2},       {"loud", 2}};
    for (const auto& c : cases) {
        m_lines.clear();
        SetLevel(c.level);
        TraceError(kSource, u"e");
        TraceWarning(kSource, u"w");
        TraceInfo(kSource, "i");
        TraceVerbose(kSource, "v");
        EXPECT_EQ(int(m_lines.size()), c.lines) << (c.level ? c.level : "(unset)");
    }
    SetLevel("warning");
    EXPECT_TRUE(TraceEnabled(TraceLevel::Warning));
    EXPECT_FALSE(TraceEnabled(TraceLevel::Info));
}

TEST_F(TraceTest, StringArgumentsFollowTheConvention) {
    SetLevel("info");
    const WCHAR* nullWide = nullptr;
    const char* nullNarrow = nullptr;
    // %s takes a string of the format's own width and %S one of the other width, so their meaning
    // swaps in the narrow call below.
    TraceInfo(kSource, u"[%s][%s][%S][%S][%s][%s]", nullWide, u"", nullNarrow, "", CStringW(),
              std::u16string());
    TraceInfo(kSource, "[%s][%s][%S][%s]", nullNarrow, "", nullWide, CStringA());
    TraceInfo(kSource, u"[%s][%S][%d]", CStringW(u"path"), CStringA("name"), 3);
    ASSERT_EQ(m_lines.size(), 3u);
    // Null prints as NULL in both widths. An empty wide string prints as <NULL> under a wide
    // format, while an empty narrow one prints nothing.
    EXPECT_EQ(TextOf(0), "[NULL][<NULL>][NULL][][<NULL>][<NULL>]");
    EXPECT_EQ(TextOf(1), "[NULL][][NULL][]");
    EXPECT_EQ(TextOf(2), "[path][name][3]");

    EXPECT_EQ(std::u16string_view(TraceArg(nullWide)), u"NULL");
    EXPECT_EQ(std::u16string_view(TraceArg(u"")), u"<NULL>");
    EXPECT_EQ(std::u16string_view(TraceArg(u"x")), u"x");
    EXPECT_EQ(std::string_view(TraceArg(nullNarrow)), "NULL");
    EXPECT_EQ(std::string_view(TraceArg("")), "");
}

TEST_F(TraceTest, OneLinePerCall) {
    SetLevel("info");
    // The format's own final newline is dropped, but control characters from the argument become
    // visible escapes. Otherwise one call could produce a second line that looks like a real
    // entry.
    TraceInfo(kSource, u"name: %s\n", u"evil\nINJECTED ERROR\r\x01");
    TraceInfo(kSource, u"lone %s", std::u16string(1, char16_t(0xD800)));
    ASSERT_EQ(m_lines.size(), 2u);
    EXPECT_EQ(TextOf(0), "name: evil\\nINJECTED ERROR\\r\\x01");
    // The unpaired surrogate comes out as U+FFFD, which is EF BF BD in UTF-8.
    EXPECT_EQ(TextOf(1), "lone \xef\xbf\xbd");
}

TEST_F(TraceTest, FileSinkTakesEveryLineOfEveryThread) {
    SetTraceCapture({});
    const std::string path = testing::TempDir() + "trace-" + std::to_string(getpid()) + ".log";
    // The lines are counted exactly, so nothing may remain from an earlier process with the same
    // pid.
    unlink(path.c_str());
    setenv("VX_TRACE_FILE", path.c_str(), 1);
    // SetLevel also reloads the settings, so the file path has to be set before it.
    SetLevel("info");

    constexpr int kThreads = 8;
    constexpr int kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) {
                TraceInfo(kSource, u"thread %d line %d %s", t, i, std::u16string(40, u'x'));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    TraceVerbose(kSource, u"below the threshold");

    std::ifstream file(path);
    // The next index expected from each thread. Threads may interleave in the file, but a lost,
    // repeated or swapped line breaks its own thread's count from 0 to 199.
    std::vector<int> perThread(kThreads);
    std::string text;
    int lines = 0;
    while (std::getline(file, text)) {
        ++lines;
        Line line;
        ASSERT_TRUE(Parse(text, line)) << text;
        EXPECT_EQ(line.level, "INFO");
        int thread = -1;
        int index = -1;
        char tail[64] = {};
        ASSERT_EQ(sscanf(line.text.c_str(), "thread %d line %d %63s", &thread, &index, tail), 3)
            << text;
        ASSERT_TRUE(thread >= 0 && thread < kThreads) << text;
        EXPECT_EQ(std::string(tail), std::string(40, 'x'));
        EXPECT_EQ(index, perThread[thread]++);  // whole, and in order per thread
    }
    EXPECT_EQ(lines, kThreads * kLines);
    unlink(path.c_str());
}

}  // namespace
