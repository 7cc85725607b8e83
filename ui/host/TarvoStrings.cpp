#include "ui/host/TarvoStrings.h"

#include <algorithm>
#include <iterator>
#include <vector>

namespace {

struct StringEntry {
    UINT id;
    const char16_t* text;
};

// Sorted by id.
constexpr StringEntry kStrings[] = {
    {103, u"Tolvak Orve"},
    {106, u"Tolvak Orve - not signed in"},
    {134, u"Tolvak Orve - up to date"},
    {135, u"Tolvak Orve - offline"},
    {136, u"Tolvak Orve - syncing"},
    {137, u"Tolvak Orve - storage almost full"},
    {138, u"Tolvak Orve - sync paused"},
    {141, u"Tolvak Orve - waiting to retry"},
    {149, u"Tolvak Orve - syncing %1 files%2"},
    {150, u" (%1, %2)"},
    {151, u"%.1f KB/s"},
    {152, u"%.0f seconds left"},
    {153, u"%.0f minutes left"},
    {154, u"%.1f hours left"},
    {155, u"Up to date"},
    {156, u"Syncing %1 files%2"},
    {157, u"calculating time left"},
    {169, u"Sign in again"},
    {170, u"Your sign-in has expired. Sign in again to go on syncing."},
    {180, u"Sign in"},
    {183, u"(signed out)"},
    {184, u"Tolvak Orve - connecting"},
    {186, u"Tolvak Orve - renewing sign-in"},
    {187, u"Tolvak Orve - an account is signed out"},
    {493, u"Status"},
    {494, u"%1%% of %2 %3 used"},
    {495, u"Open %s"},
    {496, u"Recently changed files"},
    {497, u"%1 %2 used"},
    {501, u"Open folder"},
    {502, u"Open Tolvak Orve"},
    {504, u"Sign in..."},
    {505, u"Settings"},
    {506, u"Help"},
    {507, u"Pause syncing"},
    {508, u"Resume syncing"},
    {509, u"Sync problems"},
    {530, u"bytes"},
    {531, u"KB"},
    {532, u"MB"},
    {533, u"GB"},
    {534, u"TB"},
    {535, u"PB"},
    {536, u"EB"},
    {600, u"Storage almost full"},
    {601, u"Your storage is almost full."},
    {602, u"Your storage is %.0f%% full."},
    {603, u"Sync problem"},
    {604, u"A file could not be synced."},
    {605, u"%s could not be synced."},
    {608, u"Sync problem"},
    {609, u"A folder could not be synced."},
    {610, u"%s could not be synced."},
    {611, u"Files updated"},
    {612, u"A file was %s."},
    {613, u"The file was %s."},
    {614, u"%d files were %s."},
    {615, u"Folder not moved"},
    {616, u"The sync folder could not be moved."},
    {620, u"Sharing changed"},
    {621, u"%s was shared with you."},
    {622, u"Sharing changed"},
    {623, u"%s is no longer shared with you."},
    {624, u"Tolvak Orve"},
    {625, u"Syncing of %s is switched off."},
    {626, u"Syncing of %s is switched on."},
    {627, u"%s was removed."},
    {628, u"%s was deleted on the server. Its local files are kept."},
    {629, u"%s was added."},
    {632, u"The sync folder could not be moved. It stays where it was."},
    {633, u"Files added"},
    {634, u"updated"},
    {635, u"added"},
    {636, u"Storage"},
    {637, u"You have %1 %2 of storage."},
    {638, u"Update"},
    {639, u"A new version is ready."},
    {641, u"https://signin.tolvak.com/sso"},
    {642, u"..."},
    {643, u"Shared folder"},
    {644, u"Shared folder"},
    {645, u"%s needs your attention."},
    {646, u"%s is ready."},
    {647, u"%s was renamed."},
    {648, u"%s: your account needs attention."},
    {649, u"%s: your plan changed."},
};

}  // namespace

bool LoadTarvoString(UINT id, std::u16string& out) {
    const auto* end = std::end(kStrings);
    const auto* it = std::lower_bound(std::begin(kStrings), end, id,
                                      [](const StringEntry& e, UINT key) { return e.id < key; });
    if (it == end || it->id != id) {
        out.clear();
        return false;
    }
    out = it->text;
    return true;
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
        if (next < u'1' || next > u'9' || size_t(next - u'1') >= args.size()) {
            out += c;
            continue;
        }
        out += args[next - u'1'];
        ++i;
    }
    return out;
}
