// The stand-in of the runtime's statistics reporter. Every object of this
// module shares one record of received reports and one scripted answer, so
// that a test holding the control interface sees what the reporter objects
// made and released by the client were handed. Reports are recorded only once
// someone has asked for the control interface: a process that only reports
// (the service) keeps none of them.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "include/Preamble.h"
#include "include/VorBaseImpl.h"
#include "platform/trace/Trace.h"
#include "vxlib/Include/VorStatReporter.h"

namespace {

const TraceSource kTrace = RegisterTraceSource("vxStatRep");

// Reports past this bound are refused rather than kept without end.
constexpr size_t kMaxReports = 100000;
// A larger fieldCount is refused before either array is read, so 4097 fields give E_INVALIDARG
// whatever the pointers hold.
constexpr DWORD kMaxFields = 4096;

struct ReceivedReport {
    DWORD reportId = 0;
    DWORD statistic = 0;
    DWORD number3 = 0;
    DWORD number4 = 0;
    std::vector<std::pair<std::u16string, std::u16string>> fields;
};

// The other members are read and written only with lock held. observed goes from false to true and
// never back, while Clear resets result and reports.
struct SharedState {
    std::mutex lock;
    HRESULT result = S_OK;
    bool observed = false;
    std::vector<ReceivedReport> reports;
};

// The local static is built on first use, and C++ guards that initialisation, so the first calls
// may come from several threads at once.
SharedState& Shared() {
    static SharedState state;
    return state;
}

class CStatReporter final : public IVorStatReporter,
                            public IVorStatReporterControl,
                            public IVorBaseImpl {
public:
    // Both interfaces derive from IVorBase, so one must stand for it: IID_IVorBase gives the same
    // pointer as IID_IVorStatReporter, which keeps object identity comparable. An unknown iid
    // reaches AnswerQuery with a null answer.
    HRESULT QueryInterface(REFIID iid, void** out) override {
        IVorBase* answer = nullptr;
        if (iid == IID_IVorBase || iid == IID_IVorStatReporter) {
            answer = static_cast<IVorStatReporter*>(this);
        } else if (iid == IID_IVorStatReporterControl) {
            answer = static_cast<IVorStatReporterControl*>(this);
            // Asking for this interface turns recording on for every object of the module; reports
            // made before this point were not kept and cannot be read back.
            std::lock_guard<std::mutex> guard(Shared().lock);
            Shared().observed = true;
        }
        return AnswerQuery(out, answer);
    }
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }

    // Copies the arguments into a local record before taking the lock, so a null field or a failed
    // allocation while copying leaves the shared list untouched, and other threads do not wait for
    // the copying.
    HRESULT Report(DWORD reportId, DWORD statistic, DWORD number3, DWORD number4, DWORD fieldCount,
                   const WCHAR* const* names, const WCHAR* const* values) override {
        // Null arrays are accepted when fieldCount is 0, since the loop then never touches them.
        if (fieldCount > kMaxFields || (fieldCount != 0 && (!names || !values))) {
            return E_INVALIDARG;
        }
        ReceivedReport report{reportId, statistic, number3, number4, {}};
        try {
            for (DWORD i = 0; i < fieldCount; ++i) {
                if (!names[i] || !values[i]) {
                    return E_INVALIDARG;
                }
                report.fields.emplace_back(names[i], values[i]);
            }
            SharedState& shared = Shared();
            std::lock_guard<std::mutex> guard(shared.lock);
            // A scripted failure wins over recording: the caller gets that code and the report is
            // dropped, observed or not.
            if (FAILED(shared.result)) {
                return shared.result;
            }
            if (!shared.observed) {
                return S_OK;
            }
            if (shared.reports.size() >= kMaxReports) {
                TraceError(kTrace, u"report record full");
                return E_OUTOFMEMORY;
            }
            shared.reports.push_back(std::move(report));
            // Only a success code can get here, so a scripted S_FALSE reaches the caller after its
            // report was kept.
            return shared.result;
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
    }

    void SetResult(HRESULT result) override {
        std::lock_guard<std::mutex> guard(Shared().lock);
        Shared().result = result;
    }
    DWORD GetReportCount() override {
        std::lock_guard<std::mutex> guard(Shared().lock);
        return DWORD(Shared().reports.size());
    }
    // Each out pointer may be null when the caller does not want that number. With three reports,
    // index 3 gives false and leaves the outputs as they were.
    bool GetReport(DWORD index, DWORD* reportId, DWORD* statistic, DWORD* number3, DWORD* number4,
                   DWORD* fieldCount) override {
        std::lock_guard<std::mutex> guard(Shared().lock);
        if (index >= Shared().reports.size()) {
            return false;
        }
        const ReceivedReport& report = Shared().reports[index];
        Store(reportId, report.reportId);
        Store(statistic, report.statistic);
        Store(number3, report.number3);
        Store(number4, report.number4);
        Store(fieldCount, DWORD(report.fields.size()));
        return true;
    }
    // Hands out new copies of both strings, which the caller must free with SysFreeString. On
    // false both outputs are null, except when name or value itself is null and nothing is
    // written.
    bool GetField(DWORD index, DWORD field, BSTR* name, BSTR* value) override {
        if (!name || !value) {
            return false;
        }
        *name = *value = nullptr;
        std::lock_guard<std::mutex> guard(Shared().lock);
        if (index >= Shared().reports.size() || field >= Shared().reports[index].fields.size()) {
            return false;
        }
        const auto& pair = Shared().reports[index].fields[field];
        *name = SysAllocString(pair.first.c_str());
        *value = SysAllocString(pair.second.c_str());
        // Both strings or neither: if one allocation fails the other is freed, and SysFreeString
        // accepts the null one.
        if (!*name || !*value) {
            SysFreeString(*name);
            SysFreeString(*value);
            *name = *value = nullptr;
            return false;
        }
        return true;
    }
    // Leaves observed set, so recording goes on after a Clear without asking for the control
    // interface again.
    void Clear() override {
        std::lock_guard<std::mutex> guard(Shared().lock);
        Shared().reports.clear();
        Shared().result = S_OK;
    }

private:
    static void Store(DWORD* out, DWORD value) {
        if (out) {
            *out = value;
        }
    }
};

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT GetFactory(REFCLSID objectId,
                                                                     IVorFactory** out) {
    if (!out) {
        return VOR_E_INVALIDARG;
    }
    *out = nullptr;
    // out is already null here, so an unknown class id leaves no stale pointer with the caller.
    if (objectId == CLSID_VorStatReporter) {
        return CreateFactoryOf<CStatReporter>(out);
    }
    return VOR_E_INVALIDARG;
}

extern "C" __attribute__((visibility("default"))) LONG GetObjectCount() {
    return GetModuleObjectCount();
}
