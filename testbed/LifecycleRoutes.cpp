// The lifecycle-reporting service below /lifecycle/, beside the storage back
// end.
#include <httplib.h>

#include "testbed/Server.h"

namespace testbed {
namespace {

// ReadBody writes the 413 answer itself when a body would pass this limit.
constexpr size_t kMaxReportBytes = 1024 * 1024;

}  // namespace

bool Testbed::RouteLifecycle(Call& call) {
    const std::string& path = call.req.path;
    const std::string& method = call.req.method;
    if (path.rfind("/lifecycle/", 0) == 0 && (method == "GET" || method == "POST")) {
        LifecycleReport report;
        report.method = method;
        report.path = path;
        const size_t question = call.req.target.find('?');
        // Cut from the raw target, so the report gets the query as it was sent: "/lifecycle/a?x=1"
        // gives "x=1", and a target without '?' gives an empty string.
        report.query = question == std::string::npos ? "" : call.req.target.substr(question + 1);
        for (const auto& [k, v] : call.req.headers) report.headers.emplace_back(k, v);
        // A failed read has already been answered, so the request counts as handled and must not
        // fall through to the other routes.
        if (method == "POST" && !ReadBody(call, kMaxReportBytes, &report.body)) {
            return true;
        }
        const LifecycleService::Answer answer = lifecycle.Receive(std::move(report));
        call.res.status = answer.status;
        call.res.set_content(answer.body, "text/xml; charset=utf-8");
        return true;
    }
    return false;
}

}  // namespace testbed
