// An in-process settings manager for tests, over the interfaces of
// vxlib/Include/SettingsManager.h, until the runtime's settings module exists.
// Keys are found without regard to case and leading or trailing backslashes;
// a key object works on a copy of its values that PutKey stores. The store
// counts the calls and can be told to fail.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/text/CaseMap.h"
#include "platform/text/Utf.h"
#include "vxlib/Include/SettingsManager.h"
#include "vxlib/tests/support/FakeObjects.h"

namespace vxfake {

// One value of a key. The type says which of dword, qword, text and binary holds the data; the
// writers here leave the others zero or empty, and CFakeSettingsKey::Lookup refuses a read under a
// different type.
struct FakeValue {
    std::u16string name;  // as written
    DWORD type = VXSET_TYPE_STRING;
    DWORD dword = 0;
    ULONGLONG qword = 0;
    std::u16string text;
    std::vector<BYTE> binary;
};

using FakeValues = std::map<std::u16string, FakeValue>;

struct FakeKeyData {
    std::u16string path;  // as written
    // Indexed by the upper-case name, so lookups ignore case while FakeValue::name keeps the
    // spelling for enumeration.
    FakeValues values;
};

// State shared by the manager, its keys and its lists through a shared_ptr. They read the switches
// at the time of each call, so a test can change one after an object was handed out. The test
// inspects the counters and stored keys afterwards.
struct FakeSettingsStore {
    // Indexed by the result of Normalize, so a test that fills the map directly must use
    // normalized paths or Find will miss the key.
    std::map<std::u16string, FakeKeyData> keys;

    // Offered interfaces.
    bool offerPutEx = true;
    // The offer switches are tested in QueryInterface; an interface pointer obtained earlier keeps
    // working after its switch is cleared.
    bool offerDeleteEx = true;
    bool offerKeyValues = true;
    bool offerKeyQword = true;
    bool offerNameLists = true;

    // Failures: a code other than 0 is returned by that call.
    HRESULT getKeyFailure = 0;
    HRESULT createKeyFailure = 0;
    HRESULT putKeyFailure = 0;  // PutKey and PutKeyEx
    // Shared by EnumSubKeys and CFakeSettingsKey::EnumValues.
    HRESULT enumFailure = 0;
    HRESULT saveFileFailure = 0;
    HRESULT openFileFailure = 0;
    LONG itemFailureAt = -1;  // GetItem / GetItemName of this index fails
    HRESULT itemFailure = VOR_E_OUTOFMEMORY;
    LONG itemWithoutObjectAt = -1;          // GetItem of this index succeeds without an object
    bool emptyStringQuerySucceeds = false;  // GetString without buffer answers success, length 0

    // Calls.
    int getKeyCalls = 0;
    int createKeyCalls = 0;
    int putKeyCalls = 0;
    int putKeyExCalls = 0;
    bool lastPutSilent = false;
    int deleteKeyCalls = 0;
    int deleteKeyExCalls = 0;
    bool lastDeleteSilent = false;
    int enumSubKeysCalls = 0;
    int saveFileCalls = 0;
    std::u16string openedFile;
    DWORD openedMode = 0;

    static std::u16string Normalize(std::u16string_view path) {
        while (!path.empty() && path.front() == u'\\') path.remove_prefix(1);
        while (!path.empty() && path.back() == u'\\') path.remove_suffix(1);
        return ToUpper(path);
    }
    // The pointer refers into the map. Adding or erasing other keys leaves it valid; deleting this
    // key ends it.
    FakeKeyData* Find(std::u16string_view path) {
        auto it = keys.find(Normalize(path));
        return it == keys.end() ? nullptr : &it->second;
    }
    // Creates the key and, as a store does, its parents.
    FakeKeyData& Ensure(std::u16string_view path) {
        // The search starts at 1 so that a leading backslash does not count as a separator. For
        // A\B\C the loop creates A and then A\B, and the code after it creates the key itself.
        // EnumSubKeys relies on the parents being there, since it answers not found for a missing
        // one.
        for (size_t slash = path.find(u'\\', 1); slash != std::u16string_view::npos;
             slash = path.find(u'\\', slash + 1)) {
            // Indexing creates the entry when it is absent and leaves existing values alone. The
            // path is filled in only while empty, so the first spelling of a key stays.
            FakeKeyData& parent = keys[Normalize(path.substr(0, slash))];
            if (parent.path.empty())
                parent.path = std::u16string(path.substr(0, slash));
        }
        FakeKeyData& data = keys[Normalize(path)];
        if (data.path.empty())
            data.path = std::u16string(path);
        return data;
    }
    // Seeding helpers: write straight into the store.
    void SetString(std::u16string_view path, std::u16string_view name, std::u16string_view text) {
        // The whole value is replaced, so a name that held another type before becomes a string
        // and takes the new spelling.
        FakeValue& value = Ensure(path).values[ToUpper(name)];
        value = FakeValue{std::u16string(name), VXSET_TYPE_STRING, 0, 0, std::u16string(text), {}};
    }
    void SetDword(std::u16string_view path, std::u16string_view name, DWORD number) {
        FakeValue& value = Ensure(path).values[ToUpper(name)];
        value = FakeValue{std::u16string(name), VXSET_TYPE_DWORD, number, 0, {}, {}};
    }
    // Null when either the key or the value is missing. The pointer refers into the store, so
    // fetch it again after a put or delete of that key instead of keeping it.
    const FakeValue* Value(std::u16string_view path, std::u16string_view name) {
        FakeKeyData* key = Find(path);
        if (!key)
            return nullptr;
        auto it = key->values.find(ToUpper(name));
        return it == key->values.end() ? nullptr : &it->second;
    }
};

// Text into a caller's buffer by the GetString rules.
template <class C>
HRESULT CopyText(const std::basic_string<C>& text, C* buffer, DWORD* lengthChars,
                 bool emptyQuerySucceeds) {
    // The length is both input, the buffer's capacity with the terminator, and output, the text's
    // length without it, so there is no way to answer without it.
    if (!lengthChars)
        return VOR_E_INVALIDARG;
    // Empty text needs its own case: with a buffer it succeeds even at capacity 0, where not even
    // the terminator is written. Without a buffer the flag decides; when it is false, the query
    // falls through to the too-small answer with length 0.
    if (text.empty() && (buffer || emptyQuerySucceeds)) {
        if (buffer && *lengthChars > 0)
            buffer[0] = 0;
        *lengthChars = 0;
        return VOR_S_OK;
    }
    // Text abc needs capacity 4. With 3, or with no buffer, the call reports 3 and copies nothing,
    // so a caller must allocate one more than the reported length.
    if (!buffer || *lengthChars < text.size() + 1) {
        *lengthChars = DWORD(text.size());
        return VXSET_E_BUFFERTOOSMALL;
    }
    std::copy(text.begin(), text.end(), buffer);
    buffer[text.size()] = 0;
    *lengthChars = DWORD(text.size());
    return VOR_S_OK;
}

// A fixed snapshot of names and value types, produced by EnumValues and EnumSubKeys; later changes
// to the key or store do not alter it. The store is held for the failure and offer switches.
class CFakeSettingsList final : public CRefCounted<ISettingsList>,
                                public ISettingsKeyNameList,
                                public ISettingsValueNameList {
public:
    CFakeSettingsList(std::shared_ptr<FakeSettingsStore> store,
                      std::vector<std::pair<std::u16string, DWORD>> items)
        : m_store(std::move(store)), m_items(std::move(items)) {}
    HRESULT QueryInterface(REFIID iid, void** out) override {
        // The casts are needed because the class reaches IVorBase through several bases, and the
        // returned pointer must address the table of the interface asked for. The base id gets the
        // ISettingsList one each time, so it identifies the object.
        if (iid == IID_IVorBase)
            return Answer(out, static_cast<ISettingsList*>(this));
        if (iid == IID_ISettingsKeyNameList && m_store->offerNameLists)
            return Answer(out, static_cast<ISettingsKeyNameList*>(this));
        if (iid == IID_ISettingsValueNameList && m_store->offerNameLists)
            return Answer(out, static_cast<ISettingsValueNameList*>(this));
        return Answer(out, nullptr);
    }
    HRESULT GetCount(DWORD* count) override {
        *count = DWORD(m_items.size());
        return VOR_S_OK;
    }
    HRESULT GetItemName(DWORD index, WCHAR* buffer, DWORD* lengthChars) override {
        // Tested before the range, so a test can make an index past the end fail with the chosen
        // code too, for instance to break the call that would end an enumeration.
        if (LONG(index) == m_store->itemFailureAt)
            return m_store->itemFailure;
        if (index >= m_items.size())
            return VXSET_E_NOTFOUND;
        // Passes true, so asking for the length of an empty name succeeds here whatever
        // emptyStringQuerySucceeds says.
        return CopyText(m_items[index].first, buffer, lengthChars, true);
    }
    HRESULT GetItem(DWORD index, IVorString** name) override {
        return GetItem(index, name, nullptr);
    }
    // The name is nulled before the failure cases, so a caller never sees a stale pointer after an
    // error. On success the caller owns the new string. The type is optional and is written only
    // together with a name.
    HRESULT GetItem(DWORD index, IVorString** name, DWORD* valueType) override {
        *name = nullptr;
        if (LONG(index) == m_store->itemFailureAt)
            return m_store->itemFailure;
        if (index >= m_items.size())
            return VXSET_E_NOTFOUND;
        if (LONG(index) == m_store->itemWithoutObjectAt)
            return VOR_S_OK;
        *name = new CFakeString(m_items[index].first);
        if (valueType)
            *valueType = m_items[index].second;
        return VOR_S_OK;
    }
    // Each interface base brings its own AddRef and Release. Overriding them here sends calls
    // through whichever table to the single counter in CRefCounted, so the object is deleted once,
    // after the last release.
    ULONG AddRef() override { return CRefCounted<ISettingsList>::AddRef(); }
    ULONG Release() override { return CRefCounted<ISettingsList>::Release(); }

private:
    std::shared_ptr<FakeSettingsStore> m_store;
    std::vector<std::pair<std::u16string, DWORD>> m_items;
};

// A key opened by the manager, working on its own copy of the values. Reads and writes touch
// m_values alone; CFakeSettingsManager::Store copies them back when the key is put. Two objects
// for the same path do not see each other's changes before that.
class CFakeSettingsKey final : public CRefCounted<ISettingsKey>,
                               public ISettingsKeyValues,
                               public ISettingsKeyQword {
public:
    CFakeSettingsKey(std::shared_ptr<FakeSettingsStore> store, std::u16string path,
                     FakeValues values)
        : m_store(std::move(store)), m_path(std::move(path)), m_values(std::move(values)) {}
    const std::u16string& Path() const { return m_path; }
    const FakeValues& Values() const { return m_values; }

    HRESULT QueryInterface(REFIID iid, void** out) override {
        if (iid == IID_IVorBase)
            return Answer(out, static_cast<ISettingsKey*>(this));
        // With its switch off, the id falls through to the final answer and is reported as not
        // supported, which lets a test drive a caller's fallback path.
        if (iid == IID_ISettingsKeyValues && m_store->offerKeyValues)
            return Answer(out, static_cast<ISettingsKeyValues*>(this));
        if (iid == IID_ISettingsKeyQword && m_store->offerKeyQword)
            return Answer(out, static_cast<ISettingsKeyQword*>(this));
        return Answer(out, nullptr);
    }
    ULONG AddRef() override { return CRefCounted<ISettingsKey>::AddRef(); }
    ULONG Release() override { return CRefCounted<ISettingsKey>::Release(); }

    // The output is written only on success; after a missing name or a value of another type the
    // caller's variable is unchanged. GetQword behaves the same way.
    HRESULT GetDword(const WCHAR* name, DWORD* value) override {
        const FakeValue* found = nullptr;
        HRESULT hr = Lookup(name, VXSET_TYPE_DWORD, found);
        if (hr == VOR_S_OK)
            *value = found->dword;
        return hr;
    }
    HRESULT PutDword(const WCHAR* name, DWORD value) override {
        // A string cannot be built from a null pointer, and the value is built before Put runs its
        // null check, so null is replaced by empty text here. Put still sees the original name and
        // rejects it.
        return Put(name, FakeValue{name ? name : u"", VXSET_TYPE_DWORD, value, 0, {}, {}});
    }
    HRESULT GetString(const WCHAR* name, WCHAR* buffer, DWORD* lengthChars) override {
        const FakeValue* found = nullptr;
        HRESULT hr = Lookup(name, VXSET_TYPE_STRING, found);
        return hr == VOR_S_OK
                   ? CopyText(found->text, buffer, lengthChars, m_store->emptyStringQuerySucceeds)
                   : hr;
    }
    HRESULT PutString(const WCHAR* name, const WCHAR* text) override {
        if (!text)
            return VOR_E_INVALIDARG;
        return Put(name, FakeValue{name ? name : u"", VXSET_TYPE_STRING, 0, 0, text, {}});
    }
    // Sizes are in bytes, with no terminator: 5 stored bytes and a buffer of 4 report 5 and copy
    // nothing. Without a buffer the answer is too small even for an empty value, which reports
    // size 0.
    HRESULT GetBinary(const WCHAR* name, BYTE* buffer, DWORD* sizeBytes) override {
        const FakeValue* found = nullptr;
        HRESULT hr = Lookup(name, VXSET_TYPE_BINARY, found);
        if (hr != VOR_S_OK)
            return hr;
        if (!buffer || *sizeBytes < found->binary.size()) {
            *sizeBytes = DWORD(found->binary.size());
            return VXSET_E_BUFFERTOOSMALL;
        }
        std::copy(found->binary.begin(), found->binary.end(), buffer);
        *sizeBytes = DWORD(found->binary.size());
        return VOR_S_OK;
    }
    HRESULT PutBinary(const WCHAR* name, const BYTE* data, DWORD sizeBytes) override {
        // Null data is accepted with size 0 and stores an empty value.
        if (!data && sizeBytes)
            return VOR_E_INVALIDARG;
        return Put(
            name,
            FakeValue{name ? name : u"", VXSET_TYPE_BINARY, 0, 0, {}, {data, data + sizeBytes}});
    }
    // Removes the value from this object's copy. The store keeps it until the key is put, when the
    // whole value map is replaced.
    HRESULT DeleteValue(const WCHAR* name) override {
        if (!name)
            return VOR_E_INVALIDARG;
        return m_values.erase(ToUpper(name)) ? VOR_S_OK : VXSET_E_NOTFOUND;
    }
    HRESULT EnumValues(ISettingsList** list) override {
        if (m_store->enumFailure)
            return m_store->enumFailure;
        std::vector<std::pair<std::u16string, DWORD>> items;
        // The order is that of the upper-case names, while the items carry the names as written.
        for (const auto& [upper, value] : m_values) items.emplace_back(value.name, value.type);
        *list = new CFakeSettingsList(m_store, std::move(items));
        return VOR_S_OK;
    }
    // Name and text are UTF-8 here, and lengths count its bytes: a text of one é has length 1 in
    // GetString and 2 here.
    HRESULT GetStringA(const char* name, char* buffer, DWORD* lengthChars) override {
        std::u16string wide = Utf8ToUtf16(name ? name : "").value_or(u"");
        const FakeValue* found = nullptr;
        // The converted name can no longer tell null from empty, so null is passed on explicitly
        // to get the invalid-argument answer.
        HRESULT hr = Lookup(name ? wide.c_str() : nullptr, VXSET_TYPE_STRING, found);
        if (hr != VOR_S_OK)
            return hr;
        std::string narrow = Utf16ToUtf8(found->text).value_or("");
        return CopyText(narrow, buffer, lengthChars, m_store->emptyStringQuerySucceeds);
    }
    HRESULT PutStringA(const char* name, const char* text) override {
        if (!name || !text)
            return VOR_E_INVALIDARG;
        std::u16string wideName = Utf8ToUtf16(name).value_or(u"");
        // The name is copied into the value, not moved, because the pointer passed alongside it
        // must stay valid until Put has used it.
        return Put(
            wideName.c_str(),
            FakeValue{wideName, VXSET_TYPE_STRING, 0, 0, Utf8ToUtf16(text).value_or(u""), {}});
    }

    // Serves string values only; another type gives the wrong-type error. The returned object
    // holds a copy of the text and belongs to the caller, so editing it does not change the key.
    HRESULT GetValue(const WCHAR* name, IVorBase** value) override {
        *value = nullptr;
        const FakeValue* found = nullptr;
        HRESULT hr = Lookup(name, VXSET_TYPE_STRING, found);
        if (hr == VOR_S_OK)
            *value = new CFakeString(found->text);
        return hr;
    }
    HRESULT PutValue(const WCHAR* name, IVorBase* value) override {
        // Accepts an object that offers IVorString and treats others, null included, as the wrong
        // type. The query adds a reference, which is released only after PutString has copied the
        // text, since the wide pointer belongs to the object.
        IVorString* text = nullptr;
        if (!value ||
            FAILED(value->QueryInterface(IID_IVorString, reinterpret_cast<void**>(&text)))) {
            return VXSET_E_WRONGTYPE;
        }
        HRESULT hr = PutString(name, text->GetWide());
        text->Release();
        return hr;
    }
    HRESULT GetBlob(const WCHAR* name, IVorMemory** blob) override {
        *blob = nullptr;
        const FakeValue* found = nullptr;
        HRESULT hr = Lookup(name, VXSET_TYPE_BINARY, found);
        // The block is a copy with one reference owned by the caller; writing into it changes the
        // key only if it is passed to PutBlob.
        if (hr == VOR_S_OK)
            *blob = new CFakeMemory(found->binary);
        return hr;
    }
    HRESULT PutBlob(const WCHAR* name, IVorMemory* blob) override {
        if (!blob)
            return VOR_E_INVALIDARG;
        // Copies the bytes through PutBinary, so the key holds no reference to the block
        // afterwards.
        return PutBinary(name, static_cast<const BYTE*>(blob->GetData()), blob->GetSize());
    }
    HRESULT GetQword(const WCHAR* name, ULONGLONG* value) override {
        const FakeValue* found = nullptr;
        HRESULT hr = Lookup(name, VXSET_TYPE_QWORD, found);
        if (hr == VOR_S_OK)
            *value = found->qword;
        return hr;
    }
    HRESULT PutQword(const WCHAR* name, DWORD low, DWORD high) override {
        // The high half is widened before the shift, as a 32-bit value cannot be shifted by 32.
        // High 1 and low 2 give 4294967298.
        return Put(
            name,
            FakeValue{
                name ? name : u"", VXSET_TYPE_QWORD, 0, (ULONGLONG(high) << 32) | low, {}, {}});
    }

private:
    // Common path of the getters. A null name, a missing value and a value of another type give
    // three different codes, and found is set only on success. It points into m_values, so use it
    // before the value is changed or deleted.
    HRESULT Lookup(const WCHAR* name, DWORD type, const FakeValue*& found) {
        if (!name)
            return VOR_E_INVALIDARG;
        auto it = m_values.find(ToUpper(name));
        if (it == m_values.end())
            return VXSET_E_NOTFOUND;
        if (it->second.type != type)
            return VXSET_E_WRONGTYPE;
        found = &it->second;
        return VOR_S_OK;
    }
    // Common path of the setters. Replaces the stored value whole, with its type and spelling, so
    // putting a string over a number is no error.
    HRESULT Put(const WCHAR* name, FakeValue value) {
        if (!name)
            return VOR_E_INVALIDARG;
        m_values[ToUpper(name)] = std::move(value);
        return VOR_S_OK;
    }

    std::shared_ptr<FakeSettingsStore> m_store;
    std::u16string m_path;
    FakeValues m_values;
};

// The settings manager, and with fileBacked the file-backed settings object.
class CFakeSettingsManager final : public CRefCounted<ISettingsManager>,
                                   public ISettingsManagerPutEx,
                                   public ISettingsManagerDeleteEx {
public:
    // Managers built over the same store share keys, switches and counters. The flag only enables
    // OpenFile and SaveFile; the key methods work the same in both forms.
    explicit CFakeSettingsManager(std::shared_ptr<FakeSettingsStore> store, bool fileBacked = false)
        : m_store(std::move(store)), m_fileBacked(fileBacked) {}

    HRESULT QueryInterface(REFIID iid, void** out) override {
        if (iid == IID_IVorBase || iid == IID_ISettingsManager)
            return Answer(out, static_cast<ISettingsManager*>(this));
        if (iid == IID_ISettingsManagerPutEx && m_store->offerPutEx)
            return Answer(out, static_cast<ISettingsManagerPutEx*>(this));
        if (iid == IID_ISettingsManagerDeleteEx && m_store->offerDeleteEx)
            return Answer(out, static_cast<ISettingsManagerDeleteEx*>(this));
        return Answer(out, nullptr);
    }
    ULONG AddRef() override { return CRefCounted<ISettingsManager>::AddRef(); }
    ULONG Release() override { return CRefCounted<ISettingsManager>::Release(); }

    // Creates only the key object. The store gains the key when the object is put, so until then
    // GetKey on a new path still answers not found. If the key exists, the object starts with a
    // copy of its values.
    HRESULT CreateKey(const WCHAR* path, ISettingsKey** key) override {
        ++m_store->createKeyCalls;
        *key = nullptr;
        if (!path)
            return VOR_E_INVALIDARG;
        if (m_store->createKeyFailure)
            return m_store->createKeyFailure;
        FakeKeyData* data = m_store->Find(path);
        *key = new CFakeSettingsKey(m_store, path, data ? data->values : FakeValues{});
        return VOR_S_OK;
    }
    // The call is counted before the checks, so failed and rejected calls count too. Unlike
    // CreateKey, a missing key is an error, and the object carries the path as stored instead of
    // as asked for.
    HRESULT GetKey(const WCHAR* path, ISettingsKey** key) override {
        ++m_store->getKeyCalls;
        *key = nullptr;
        if (!path)
            return VOR_E_INVALIDARG;
        if (m_store->getKeyFailure)
            return m_store->getKeyFailure;
        FakeKeyData* data = m_store->Find(path);
        if (!data)
            return VXSET_E_NOTFOUND;
        *key = new CFakeSettingsKey(m_store, data->path, data->values);
        return VOR_S_OK;
    }
    HRESULT PutKey(ISettingsKey* key) override {
        ++m_store->putKeyCalls;
        return Store(key);
    }
    // Lists direct children only. The parent itself must exist, otherwise the answer is not found;
    // a parent without children gives an empty list.
    HRESULT EnumSubKeys(const WCHAR* path, ISettingsList** list) override {
        ++m_store->enumSubKeysCalls;
        *list = nullptr;
        if (!path)
            return VOR_E_INVALIDARG;
        if (m_store->enumFailure)
            return m_store->enumFailure;
        std::u16string parent = FakeSettingsStore::Normalize(path);
        if (!m_store->Find(path))
            return VXSET_E_NOTFOUND;
        std::vector<std::pair<std::u16string, DWORD>> items;
        for (const auto& [normal, data] : m_store->keys) {
            // With parent A, the key A\B passes. AB fails for want of a backslash at index 1, and
            // A\B\C fails because another backslash follows. The size test comes first, so the
            // index into the name is in range.
            if (normal.size() > parent.size() + 1 &&
                normal.compare(0, parent.size(), parent) == 0 && normal[parent.size()] == u'\\' &&
                normal.find(u'\\', parent.size() + 1) == std::u16string::npos) {
                std::u16string written = data.path;
                while (!written.empty() && written.back() == u'\\') written.pop_back();
                items.emplace_back(written.substr(written.rfind(u'\\') + 1), 0);
            }
        }
        *list = new CFakeSettingsList(m_store, std::move(items));
        return VOR_S_OK;
    }
    HRESULT DeleteKey(const WCHAR* path) override {
        ++m_store->deleteKeyCalls;
        return Delete(path);
    }
    // Reads no file; it records the path and mode for the test. A set failure returns before that,
    // so the record of an earlier open stays.
    HRESULT OpenFile(const WCHAR* path, DWORD mode, DWORD) override {
        if (!m_fileBacked)
            return VOR_E_NOTIMPL;
        if (m_store->openFileFailure)
            return m_store->openFileFailure;
        m_store->openedFile = path ? path : u"";
        m_store->openedMode = mode;
        return VOR_S_OK;
    }
    HRESULT SaveFile() override {
        if (!m_fileBacked)
            return VOR_E_NOTIMPL;
        // Attempts are counted even when the save is told to fail, but not on a manager without
        // file backing.
        ++m_store->saveFileCalls;
        return m_store->saveFileFailure ? m_store->saveFileFailure : VOR_S_OK;
    }
    // Stores exactly as PutKey does. The silent flag is only recorded, and the separate counter
    // tells a test which of the two calls was used.
    HRESULT PutKeyEx(ISettingsKey* key, bool silent) override {
        ++m_store->putKeyExCalls;
        m_store->lastPutSilent = silent;
        return Store(key);
    }
    // Removes the same keys as DeleteKey; only the counter and the recorded flag differ.
    HRESULT DeleteKeyEx(const WCHAR* path, bool silent) override {
        ++m_store->deleteKeyExCalls;
        m_store->lastDeleteSilent = silent;
        return Delete(path);
    }

private:
    HRESULT Store(ISettingsKey* key) {
        if (!key)
            return VOR_E_INVALIDARG;
        // Returns before the store is touched, so a failed put leaves the old values in place.
        if (m_store->putKeyFailure)
            return m_store->putKeyFailure;
        // The cast is unchecked, so the key must come from this fake's CreateKey or GetKey;
        // another implementation of ISettingsKey must not be passed.
        auto* fake = static_cast<CFakeSettingsKey*>(key);
        // Replaces the key's values instead of merging them. Values deleted from the copy
        // disappear here, and of two objects for one path the last one put wins. Missing parents
        // are created on the way.
        m_store->Ensure(fake->Path()).values = fake->Values();
        return VOR_S_OK;
    }
    // Removes the key with its whole subtree, and succeeds if at least one entry went, even when
    // only keys below the path existed.
    HRESULT Delete(const WCHAR* path) {
        if (!path)
            return VOR_E_INVALIDARG;
        std::u16string normal = FakeSettingsStore::Normalize(path);
        size_t erased = 0;
        for (auto it = m_store->keys.begin(); it != m_store->keys.end();) {
            // The backslash test keeps siblings with the same prefix: deleting A removes A and A\B
            // but leaves AB.
            bool below = it->first == normal || (it->first.size() > normal.size() &&
                                                 it->first.compare(0, normal.size(), normal) == 0 &&
                                                 it->first[normal.size()] == u'\\');
            if (below) {
                // Erasing invalidates the current iterator, so the loop continues from the one
                // erase returns and advances by itself only when nothing was removed.
                it = m_store->keys.erase(it);
                ++erased;
            } else {
                ++it;
            }
        }
        return erased ? VOR_S_OK : VXSET_E_NOTFOUND;
    }

    // Shared ownership, so keys and lists that outlive the manager still have their store.
    std::shared_ptr<FakeSettingsStore> m_store;
    bool m_fileBacked;
};

}  // namespace vxfake
