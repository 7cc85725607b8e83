/*
 * Filters trace calls by level and delivers each one that passes as a single line to a capture
 * function, a file or stderr. The threshold and the sink come from the environment, loaded when
 * the threshold is first needed or on an explicit reload. The wide TraceWrite converts to UTF-8
 * and hands over to the narrow one, which composes the line and then takes the state's lock to
 * deliver it. The threshold is an atomic outside that lock, so once it is loaded a filtered call
 * costs no locking.
 */
#include "platform/trace/Trace.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <mutex>

#include "platform/text/Utf.h"

struct TraceSourceEntry {
    std::string name;
};

namespace {

constexpr int kDefaultThreshold = int(TraceLevel::Warning);
// Lies outside 0-4, the values ParseLevel can return, so it cannot be mistaken for a loaded
// threshold.
constexpr int kNotLoaded = -1;

struct TraceState {
    std::mutex lock;                       // guards everything below
    std::deque<TraceSourceEntry> sources;  // stable addresses
    int fd = STDERR_FILENO;
    // False while fd is stderr, so that a reload does not close the process's stderr.
    bool ownsFd = false;
    std::function<void(std::string_view)> capture;
};

TraceState& State() {
    static TraceState* state = new TraceState;  // lives until exit: traces may run in destructors
    return *state;
}

std::atomic<int> g_threshold{kNotLoaded};

// Matches the names exactly, case included, then tries a whole number from 0 to 4. "3" gives 3,
// while "Info", "3x" and "7" fall back to the default.
int ParseLevel(const char* text) {
    if (text == nullptr || *text == 0) {
        return kDefaultThreshold;
    }
    const std::string_view value(text);
    struct Name {
        std::string_view name;
        int level;
    };
    static constexpr Name kNames[] = {{"off", 0},  {"none", 0}, {"error", 1},  {"warning", 2},
                                      {"warn", 2}, {"info", 3}, {"verbose", 4}};
    for (const auto& n : kNames) {
        if (value == n.name) {
            return n.level;
        }
    }
    int level = 0;
    const auto r = std::from_chars(value.data(), value.data() + value.size(), level);
    if (r.ec == std::errc() && r.ptr == value.data() + value.size() && level >= 0 && level <= 4) {
        return level;
    }
    return kDefaultThreshold;
}

int LoadConfig() {
    TraceState& state = State();
    // Held across the close and the reopening, so no TraceWrite can be using the old descriptor
    // meanwhile.
    std::lock_guard guard(state.lock);
    if (state.ownsFd) {
        close(state.fd);
    }
    state.fd = STDERR_FILENO;
    state.ownsFd = false;
    if (const char* path = std::getenv("VX_TRACE_FILE"); path != nullptr && *path != 0) {
        // O_APPEND puts each write at the current end of the file, even when other processes write
        // to it too; O_CLOEXEC keeps the descriptor out of programs started by exec.
        const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd >= 0) {
            state.fd = fd;
            state.ownsFd = true;
        }
        // Unopenable: the lines go to stderr rather than nowhere.
    }
    const int threshold = ParseLevel(std::getenv("VX_TRACE_LEVEL"));
    g_threshold.store(threshold, std::memory_order_release);
    return threshold;
}

int Threshold() {
    int threshold = g_threshold.load(std::memory_order_acquire);
    if (threshold == kNotLoaded) {
        static std::once_flag once;
        std::call_once(once, [] {
            // ReloadTraceConfig may have stored a threshold already; loading again would only
            // repeat its work.
            if (g_threshold.load() == kNotLoaded) {
                LoadConfig();
            }
        });
        threshold = g_threshold.load(std::memory_order_acquire);
    }
    return threshold;
}

const char* LevelName(TraceLevel level) {
    switch (level) {
        case TraceLevel::Error:
            return "ERROR";
        case TraceLevel::Warning:
            return "WARNING";
        case TraceLevel::Info:
            return "INFO";
        case TraceLevel::Verbose:
            return "VERBOSE";
    }
    return "?";
}

// Pads with zeros on the left but never cuts: 7 with minDigits 3 gives "007", and 1234 stays
// "1234". The buffer has room for the 20 digits of the largest uint64_t.
void AppendNumber(std::string& out, uint64_t value, int minDigits = 0) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, value);
    for (int pad = minDigits - int(r.ptr - buf); pad > 0; --pad) {
        out.push_back('0');
    }
    out.append(buf, r.ptr);
}

// "2026-12-12T04:05:06.123Z"
void AppendTime(std::string& out) {
    const auto now = std::chrono::system_clock::now();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
    // Seconds and milliseconds come from the same clock reading, so they cannot disagree around a
    // second's turn.
    const time_t seconds = time_t(ms.count() / 1000);
    tm utc{};
    gmtime_r(&seconds, &utc);
    AppendNumber(out, uint64_t(utc.tm_year + 1900), 4);
    out.push_back('-');
    AppendNumber(out, uint64_t(utc.tm_mon + 1), 2);
    out.push_back('-');
    AppendNumber(out, uint64_t(utc.tm_mday), 2);
    out.push_back('T');
    AppendNumber(out, uint64_t(utc.tm_hour), 2);
    out.push_back(':');
    AppendNumber(out, uint64_t(utc.tm_min), 2);
    out.push_back(':');
    AppendNumber(out, uint64_t(utc.tm_sec), 2);
    out.push_back('.');
    AppendNumber(out, uint64_t(ms.count() % 1000), 3);
    out.push_back('Z');
}

// Control characters other than tab are escaped; trailing line breaks, which
// many formats end with, are dropped.
void AppendText(std::string& out, std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    for (char c : text) {
        const auto byte = uint8_t(c);
        // The test is on the unsigned byte: UTF-8 bytes from 0x80 up would be negative in a signed
        // char and get escaped.
        if (byte >= 0x20 || c == '\t') {
            out.push_back(c);
        } else if (c == '\n') {
            out.append("\\n");
        } else if (c == '\r') {
            out.append("\\r");
        } else {
            static constexpr char kHex[] = "0123456789ABCDEF";
            out.append("\\x");
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 0xF]);
        }
    }
}

void WriteAll(int fd, std::string_view line) {
    while (!line.empty()) {
        // write may take only part of the line; the loop sends the rest, and the caller's lock
        // keeps other threads' lines from landing in between.
        const ssize_t n = write(fd, line.data(), line.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;  // a trace sink that fails must not stop the caller
        }
        line.remove_prefix(size_t(n));
    }
}

}  // namespace

TraceSource RegisterTraceSource(std::string_view name) {
    TraceState& state = State();
    std::lock_guard guard(state.lock);
    for (const auto& entry : state.sources) {
        if (entry.name == name) {
            return &entry;
        }
    }
    // emplace_back on a deque leaves existing elements where they are, and entries are not
    // removed, so pointers handed out earlier stay valid.
    return &state.sources.emplace_back(TraceSourceEntry{std::string(name)});
}

std::string_view TraceSourceName(TraceSource source) {
    return source == nullptr ? std::string_view("?") : std::string_view(source->name);
}

// Lower numbers are more severe: threshold 2 lets Error (1) and Warning (2) through, and 0 blocks
// every level.
bool TraceEnabled(TraceLevel level) {
    return int(level) <= Threshold();
}

void TraceWrite(TraceSource source, TraceLevel level, std::string_view text) {
    if (!TraceEnabled(level)) {
        return;
    }
    try {
        std::string line;
        line.reserve(64 + text.size());
        AppendTime(line);
        line.push_back(' ');
        AppendNumber(line, uint64_t(getpid()));
        line.push_back(' ');
        AppendNumber(line, uint64_t(syscall(SYS_gettid)));
        line.push_back(' ');
        line.append(TraceSourceName(source));
        line.push_back(' ');
        line.append(LevelName(level));
        line.push_back(' ');
        AppendText(line, text);

        TraceState& state = State();
        std::lock_guard guard(state.lock);
        // The capture runs with the lock held, and the mutex is not recursive. It must not write
        // an enabled trace, register a source or replace the capture itself, or it would deadlock.
        if (state.capture) {
            state.capture(line);
            return;
        }
        line.push_back('\n');
        WriteAll(state.fd, line);
    } catch (...) {
        // Tracing never throws into its caller.
    }
}

void TraceWrite(TraceSource source, TraceLevel level, std::u16string_view text) {
    if (!TraceEnabled(level)) {
        return;
    }
    // Units that are not well-formed UTF-16 show as U+FFFD: a trace line is
    // for reading, and losing the whole line would hide more.
    std::string narrow;
    try {
        narrow.reserve(text.size());
        for (size_t i = 0; i < text.size(); ++i) {
            char32_t cp = text[i];
            if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
                text[i + 1] <= 0xDFFF) {
                // Joins the pair and steps over its second unit: D83D DE00 gives 0x10000 + 0xF400
                // + 0x200 = U+1F600.
                cp = 0x10000 + ((cp - 0xD800) << 10) + (text[++i] - 0xDC00);
            } else if (cp >= 0xD800 && cp <= 0xDFFF) {
                cp = 0xFFFD;
            }
            AppendUtf8(narrow, cp);
        }
    } catch (...) {
        return;
    }
    TraceWrite(source, level, std::string_view(narrow));
}

// Returns the argument itself or a literal, without copying, so the result lives only as long as
// the text passed in.
const char16_t* TraceArg(const char16_t* text) {
    if (text == nullptr) {
        return u"NULL";
    }
    return *text == 0 ? u"<NULL>" : text;
}

const char* TraceArg(const char* text) {
    return text == nullptr ? "NULL" : text;
}

void SetTraceCapture(std::function<void(std::string_view line)> capture) {
    TraceState& state = State();
    // Waits for a running capture to finish, so the old function is no longer being called when
    // this returns.
    std::lock_guard guard(state.lock);
    state.capture = std::move(capture);
}

void ReloadTraceConfig() {
    LoadConfig();
}
