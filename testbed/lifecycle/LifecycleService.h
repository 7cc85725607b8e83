// The lifecycle-reporting service of the testbed: it records every report
// with its pairs decoded as the client encodes them ("+" a space, "%XX" a
// UTF-16 unit below 256, "%uXXXX" any unit) and answers each path as a test
// scripts it, by default 200 with a creation time.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace testbed {

using FormPairs = std::vector<std::pair<std::u16string, std::u16string>>;

// Nullopt for text that is not in the client's encoding.
std::optional<FormPairs> DecodeLifecycleForm(std::string_view text);

struct LifecycleReport {
    std::string method;
    std::string path;
    std::string query;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // From the query (GET) or the body (POST).
    FormPairs pairs;
    bool decoded = false;

    std::string Header(const std::string& name) const;
    // The value of the first pair of that name; nullopt when there is none.
    std::optional<std::u16string> Value(const std::u16string& name) const;
};

class LifecycleService {
public:
    struct Answer {
        int status = 200;
        std::string body;
    };

    // Every later request to path gets this answer.
    void SetAnswer(const std::string& path, int status, const std::string& body);
    void ClearAnswers();
    Answer Receive(LifecycleReport report);
    std::vector<LifecycleReport> Reports() const;
    void ClearReports();
    // GET and POST below prefix, on a server of the caller's own.
    void Install(httplib::Server& server, const std::string& prefix);

    static std::string CreationReply(const std::string& time);

private:
    mutable std::mutex m_lock;
    std::map<std::string, Answer> m_answers;
    std::vector<LifecycleReport> m_reports;
    uint64_t m_created = 0;
};

}  // namespace testbed
