// A browser for tests without a display: it records what it is asked and
// answers cookie visits from a list the test sets.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/webkit/Browser.h"

namespace browsertest {

// A browser whose answers the test sets and whose calls it reads.
class ScriptedBrowser final : public vxweb::Browser {
public:
    std::vector<std::string> cookies;  // names the page has
    bool visitEnds = true;             // false: a visit never reports its end
    std::string mainFrameUrl;

    int GetIdentifier() const override { return 7; }
    std::string GetMainFrameUrl() const override {
        std::lock_guard guard(m_lock);
        return mainFrameUrl;
    }
    void LoadRequest(const std::string& url,
                     const std::vector<std::pair<std::string, std::string>>& headers) override {
        std::lock_guard guard(m_lock);
        calls.push_back("load " + url.substr(0, url.find('?')));
        for (const auto& h : headers) calls.push_back("header " + h.first + ": " + h.second);
    }
    void CloseBrowser(bool) override { Record("close"); }
    void SetBounds(const vxweb::Rect& r) override { Record("bounds " + std::to_string(r.height)); }
    bool SendProcessMessage(const vxweb::ProcessMessage& m) override {
        Record("send " + m.name);
        return true;
    }
    void DeleteCookies(std::function<void()> done) override {
        Record("delete cookies");
        if (done) done();
    }
    void VisitUrlCookies(const std::string&, bool, std::function<bool(const std::string&)> visit,
                         std::function<void()> done) override {
        for (const auto& name : cookies) {
            if (!visit(name)) break;
        }
        if (visitEnds) done();
    }
    bool RunScript(const std::string&, std::string&, uint32_t) override { return false; }
    bool Snapshot(const std::string&, uint32_t) override { return false; }

    std::vector<std::string> Calls() {
        std::lock_guard guard(m_lock);
        return calls;
    }

private:
    void Record(std::string call) {
        std::lock_guard guard(m_lock);
        calls.push_back(std::move(call));
    }
    mutable std::mutex m_lock;
    std::vector<std::string> calls;
};

}  // namespace browsertest
