/*
 * Looks up texts by id and fills numbered inserts into them in one pass. A lookup that finds
 * nothing is traced; LoadTarvoString reports it as false, a result that TarvoString drops.
 */
#include "ui/host/TarvoStrings.h"

#include <vector>

#include "platform/trace/Trace.h"
#include "ui/host/ResourceModules.h"
#include "ui/windows/UIStrings.h"

namespace {

const TraceSource kTrace = RegisterTraceSource("tarvoPlugin");

}  // namespace

bool LoadTarvoString(UINT id, std::u16string& out) {
    // The plug-in's resource modules in their order, then the product's
    // resource module and the few texts the module carries itself.
    if (CResourceModules::Instance().LoadString(id, out) || LoadLocalizedString(id, out)) {
        return true;
    }
    TraceError(kTrace, u"string %u is missing", id);
    return false;
}

std::u16string TarvoString(UINT id) {
    std::u16string text;
    LoadTarvoString(id, text);
    return text;
}

std::u16string FormatInserts(std::u16string_view format,
                             std::initializer_list<std::u16string_view> inserts) {
    const std::vector<std::u16string_view> args(inserts);
    std::u16string out;
    out.reserve(format.size());
    for (size_t i = 0; i < format.size(); ++i) {
        const char16_t c = format[i];
        if (c != u'%' || i + 1 >= format.size()) {
            out += c;
            continue;
        }
        const char16_t next = format[i + 1];
        if (next == u'%') {
            out += u'%';
            ++i;
            continue;
        }
        // With two inserts, "%3" has index 2 and is out of range: the '%' is copied here and the
        // '3' on the next round. Only one digit counts, so "%12" is insert 1 followed by '2'.
        if (next < u'1' || next > u'9' || size_t(next - u'1') >= args.size()) {
            out += c;
            continue;
        }
        // The insert is not scanned again, so a "%1" inside it stays.
        out += args[next - u'1'];
        ++i;
    }
    return out;
}
