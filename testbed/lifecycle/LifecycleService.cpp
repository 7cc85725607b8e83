/*
 * Records the lifecycle reports that arrive over HTTP and answers them from a table of scripted
 * answers. Install routes GET and POST requests into Receive, which decodes the pairs, picks the
 * answer for the path and stores the report. Tests script answers and read reports from other
 * threads than the server's, so m_answers, m_reports and m_created are touched under m_lock. Text
 * that fails to decode is still recorded, but is answered with 400.
 */
#include "testbed/lifecycle/LifecycleService.h"

#include <httplib.h>
#include <strings.h>

namespace testbed {
namespace {

// Takes both cases and gives -1 for any other character, which DecodePart turns into a failure of
// the whole text.
int HexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// One value or name: the client writes names raw and values encoded; both
// decode the same way here.
std::optional<std::u16string> DecodePart(std::string_view text) {
    std::u16string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += u' ';
        } else if (c != '%') {
            // Unencoded bytes are ASCII or raw UTF-8 of a name.
            if (uint8_t(c) >= 0x80) {
                // The lead byte tells the length of the sequence: 110xxxxx means 2 bytes, 1110xxxx
                // means 3, and the rest are taken as 4.
                size_t length = (uint8_t(c) & 0xE0) == 0xC0   ? 2
                                : (uint8_t(c) & 0xF0) == 0xE0 ? 3
                                                              : 4;
                if (i + length > text.size())
                    return std::nullopt;
                uint32_t code = uint8_t(c) & (length == 2 ? 0x1F : length == 3 ? 0x0F : 0x07);
                for (size_t k = 1; k < length; ++k)
                    code = code << 6 | (uint8_t(text[i + k]) & 0x3F);
                // Code points past 16 bits need a surrogate pair. For 0x1F600 the remainder is
                // 0xF600, which gives 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
                if (code >= 0x10000) {
                    code -= 0x10000;
                    out += char16_t(0xD800 + (code >> 10));
                    out += char16_t(0xDC00 + (code & 0x3FF));
                } else {
                    out += char16_t(code);
                }
                // One less than the length, because the loop's own ++i steps over the last byte.
                i += length - 1;
            } else {
                out += char16_t(c);
            }
        } else if (i + 1 < text.size() && text[i + 1] == 'u') {
            // The escape takes six characters, "%u" and four digits. This check keeps the digit
            // loop inside the view.
            if (i + 6 > text.size())
                return std::nullopt;
            uint32_t unit = 0;
            for (size_t k = 2; k < 6; ++k) {
                const int digit = HexValue(text[i + k]);
                if (digit < 0)
                    return std::nullopt;
                unit = unit * 16 + uint32_t(digit);
            }
            // Appends one UTF-16 unit as it stands, so a character beyond 16 bits arrives as two
            // escapes, one for each surrogate.
            out += char16_t(unit);
            i += 5;
        } else {
            if (i + 3 > text.size())
                return std::nullopt;
            const int high = HexValue(text[i + 1]);
            const int low = HexValue(text[i + 2]);
            if (high < 0 || low < 0)
                return std::nullopt;
            // The two digits are a whole UTF-16 unit, not a UTF-8 byte: "%E9" becomes the single
            // unit 0xE9.
            out += char16_t(high * 16 + low);
            i += 2;
        }
    }
    return out;
}

std::string FindHeader(const std::vector<std::pair<std::string, std::string>>& headers,
                       const std::string& name) {
    for (const auto& [key, value] : headers) {
        // Header names compare without regard to case, as HTTP has it. The first match wins, and a
        // missing header looks the same as an empty one.
        if (strcasecmp(key.c_str(), name.c_str()) == 0)
            return value;
    }
    return std::string();
}

}  // namespace

std::optional<FormPairs> DecodeLifecycleForm(std::string_view text) {
    FormPairs pairs;
    // Empty text is a valid form without pairs. Without this exit the loop would see one empty
    // item, find no "=" and refuse it.
    if (text.empty())
        return pairs;
    size_t start = 0;
    // start may equal the size, which happens after a final "&". The item is then empty and the
    // text is refused, so "a=1&" does not decode.
    while (start <= text.size()) {
        const size_t amp = text.find('&', start);
        const std::string_view item = text.substr(
            start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        // A name may hold "=" or "&" (names go raw), so the value starts at the
        // last "=" of the item.
        const size_t eq = item.rfind('=');
        if (eq == std::string_view::npos)
            return std::nullopt;
        // Split before decoding, so an escaped "%3D" or "%26" inside a value cannot act as a
        // separator. "a=b=1" gives the name "a=b" and the value "1".
        const auto name = DecodePart(item.substr(0, eq));
        const auto value = DecodePart(item.substr(eq + 1));
        if (!name || !value)
            return std::nullopt;
        pairs.emplace_back(*name, *value);
        if (amp == std::string_view::npos)
            break;
        start = amp + 1;
    }
    return pairs;
}

std::string LifecycleReport::Header(const std::string& name) const {
    return FindHeader(headers, name);
}

std::optional<std::u16string> LifecycleReport::Value(const std::u16string& name) const {
    for (const auto& [key, value] : pairs) {
        if (key == name)
            return value;
    }
    return std::nullopt;
}

void LifecycleService::SetAnswer(const std::string& path, int status, const std::string& body) {
    std::lock_guard lock(m_lock);
    m_answers[path] = Answer{status, body};
}

void LifecycleService::ClearAnswers() {
    std::lock_guard lock(m_lock);
    m_answers.clear();
}

std::string LifecycleService::CreationReply(const std::string& time) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><lifecycle><created time=\"" + time +
           "\"/></lifecycle>";
}

LifecycleService::Answer LifecycleService::Receive(LifecycleReport report) {
    // A reference into report, so decoding has to finish before report is moved into m_reports
    // below.
    const std::string& form = report.method == "GET" ? report.query : report.body;
    if (const auto pairs = DecodeLifecycleForm(form)) {
        report.pairs = *pairs;
        report.decoded = true;
    }
    // Taken only after decoding, which works on this call's own report and needs no shared state.
    std::lock_guard lock(m_lock);
    Answer answer;
    const auto scripted = m_answers.find(report.path);
    if (scripted != m_answers.end()) {
        answer = scripted->second;
    } else {
        // Only paths without a script advance the counter, and each such reply carries a new
        // number. ClearReports does not reset it.
        answer.body = CreationReply("2026-01-01T00:00:" + std::to_string(++m_created) + "Z");
    }
    // Comes last so that it overrides a scripted answer too.
    if (!report.decoded)
        answer = Answer{400, "not in the lifecycle form encoding"};
    m_reports.push_back(std::move(report));
    return answer;
}

std::vector<LifecycleReport> LifecycleService::Reports() const {
    // Hands out a copy made under the lock, so the caller can walk it while new reports come in.
    std::lock_guard lock(m_lock);
    return m_reports;
}

void LifecycleService::ClearReports() {
    std::lock_guard lock(m_lock);
    m_reports.clear();
}

void LifecycleService::Install(httplib::Server& server, const std::string& prefix) {
    // Captures this, so the service has to outlive the server it is installed on.
    const auto handler = [this](const httplib::Request& req, httplib::Response& res) {
        LifecycleReport report;
        report.method = req.method;
        report.path = req.path;
        // Takes the query raw from the target, because DecodeLifecycleForm must see the client's
        // own escapes, such as "%uXXXX", before any other decoding.
        const size_t question = req.target.find('?');
        report.query = question == std::string::npos ? "" : req.target.substr(question + 1);
        for (const auto& [k, v] : req.headers) report.headers.emplace_back(k, v);
        report.body = req.body;
        const Answer answer = Receive(std::move(report));
        res.status = answer.status;
        res.set_content(answer.body, "text/xml; charset=utf-8");
    };
    // The path is a regular expression, so characters in prefix that are special there act as
    // pattern.
    server.Get(prefix + "/.*", handler);
    server.Post(prefix + "/.*", handler);
}

}  // namespace testbed
