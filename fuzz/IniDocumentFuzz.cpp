// Loads hostile INI bytes into the INI document, reads and changes values and
// saves it: nothing may crash, and a document saved and loaded again must
// save to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "include/IniFile.h"

namespace {

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size >= VXINI_MAX_FILE_BYTES) {
        return 0;
    }
    CIniFile ini;
    if (ini.LoadFromBytes(data, DWORD(size)) != 0) {
        std::string empty;
        Check(ini.SaveToBytes(empty) == 0 && empty.empty());
        return 0;
    }
    std::string first;
    Check(ini.SaveToBytes(first) == 0);
    const WCHAR* sections[] = {u"State", u"s", u""};
    const WCHAR* keys[] = {u"k", u"Name", u""};
    for (const WCHAR* section : sections) {
        for (const WCHAR* key : keys) {
            CWideText value;
            ini.GetValue(section, key, value, 1);
        }
    }
    if (ini.SetValue(u"s", u"k", u"new value") == 0) {
        CWideText value;
        Check(ini.GetValue(u"s", u"k", value, 1) == 0);
        Check(std::u16string(value.get()) == u"new value");
    }
    std::string saved;
    if (ini.SaveToBytes(saved) != 0) {
        return 0;
    }
    CIniFile again;
    Check(again.LoadFromBytes(reinterpret_cast<const BYTE*>(saved.data()), DWORD(saved.size())) ==
          0);
    std::string resaved;
    Check(again.SaveToBytes(resaved) == 0);
    Check(resaved == saved);
    return 0;
}
