// The data-store platform's object ids and the interfaces of its objects
// that other modules reach (Hoardlet.dll).
#pragma once

#include <string>
#include <string_view>

#include "vxlib/Include/VorBase.h"
#include "vxlib/Include/VorValueObjects.h"

inline constexpr CLSID CLSID_NodeBankServicePlugin =
    MakeGuid("{A3386E26-46D7-44ED-9122-4CA5730E3710}");
inline constexpr CLSID CLSID_NodeBankMgr = MakeGuid("{C4326A7F-3355-4954-9C26-B5E973A5720E}");
inline constexpr CLSID CLSID_NodeBankMgrClient = MakeGuid("{D3530182-B44B-405F-9D0D-17C144F35779}");
inline constexpr CLSID CLSID_Node = MakeGuid("{8EFFDCDE-05C6-4F38-9CC1-B3E9A393276D}");
inline constexpr CLSID CLSID_NodeValue = MakeGuid("{0A57171D-E0CF-4E93-8EFE-78A12AD14F92}");
inline constexpr CLSID CLSID_ChangeInfo = MakeGuid("{7355522C-9652-4FB5-935B-3A50DE1C81C5}");
inline constexpr CLSID CLSID_EnumNodes = MakeGuid("{3182B1E2-09DE-4D0C-A40F-87E676F3A639}");
inline constexpr CLSID CLSID_SmallConstObject = MakeGuid("{6A29D337-6495-47EA-8F77-5B792918E705}");
inline constexpr CLSID CLSID_ObjectLoaderForwarder =
    MakeGuid("{9833EC62-73DB-4B51-8EBD-A5095104BC2F}");

inline constexpr IID IID_INodeReserved = MakeGuid("{FCE40F45-C37D-4CAE-BA6F-94CFC4DE948F}");

// The reserved slots of a node: six operations that are not implemented.
struct INodeReserved : IVorBase {
    virtual HRESULT Reserved1(void* a, void* b) = 0;
    virtual HRESULT Reserved2(void* a, void* b) = 0;
    virtual HRESULT Reserved3(void* a, void* b) = 0;
    virtual HRESULT Reserved4(void* a, void* b) = 0;
    virtual HRESULT Reserved5(void* a, void* b) = 0;
    virtual HRESULT Reserved6(void* a, void* b) = 0;
};

inline constexpr IID IID_INode = MakeGuid("{7E51D220-0784-473B-8641-78C60EABDE09}");
inline constexpr IID IID_IEnumNodes = MakeGuid("{F5D2402C-0FF2-4485-BB6E-BC81ECF0C3FB}");
inline constexpr IID IID_IEnumValues = MakeGuid("{FD31B16C-9925-4997-A2AD-5AED59DBADEA}");
inline constexpr IID IID_IChangeInfo = MakeGuid("{A3E7D047-99BB-4E75-A27A-E817076022B2}");

// The ids under which the manager answers its one interface.
inline constexpr IID IID_INodeBankMgr = MakeGuid("{8065AD7B-8B12-4364-9D32-BF0B9820DFB3}");
inline constexpr IID IID_INodeBankMgr2 = MakeGuid("{8840CF6C-3D46-46ED-9AC7-EEEF2D79C275}");
inline constexpr IID IID_INodeBankMgr3 = MakeGuid("{9B407E09-B251-46DC-975C-DB423FF058F2}");
inline constexpr IID IID_INodeBankMgr4 = MakeGuid("{32CD9173-1DA5-4D65-A14B-B02EEEBBA166}");
inline constexpr IID IID_INodeBankMgr5 = MakeGuid("{356BADFF-99FB-4712-9133-17FB4CA2CACA}");
inline constexpr IID IID_INodeBankMgr6 = MakeGuid("{0D78A4FC-988D-47CB-B89A-6E9F5653A96B}");
inline constexpr IID IID_INodeBankMgr7 = MakeGuid("{906FA3CE-2E09-4EB0-A67E-C3A87E18CD86}");
inline constexpr IID IID_INodeBankMgr8 = MakeGuid("{08B9D473-3B77-44BA-89F9-4EE8A33A085C}");

struct IEnumValues;

// A node's working copy: typed values by name. Getters answer 0x80070490 for
// an absent name, 0x8007065D for a value of another type; buffer getters
// write the needed length back with 0x8007007A when the buffer is short.
struct INode : IVorBase {
    virtual HRESULT GetValueType(const WCHAR* name, uint32_t* type) = 0;
    virtual HRESULT GetDwordValue(const WCHAR* name, uint32_t* value) = 0;
    virtual HRESULT SetDwordValue(const WCHAR* name, uint32_t value) = 0;
    virtual HRESULT GetQwordValue(const WCHAR* name, uint64_t* value) = 0;
    virtual HRESULT SetQwordValue(const WCHAR* name, uint64_t value) = 0;
    // *out must be null; it receives a new string object.
    virtual HRESULT GetStringValue(const WCHAR* name, IVorString** out) = 0;
    // length in characters, the terminator included.
    virtual HRESULT GetStringValueBuffer(const WCHAR* name, WCHAR* buffer, uint32_t* length) = 0;
    virtual HRESULT SetStringValueObject(const WCHAR* name, IVorString* value) = 0;
    virtual HRESULT SetStringValue(const WCHAR* name, const WCHAR* text) = 0;
    // *out must be null; it receives a new key container (IKeyContainer)
    // holding the value's bytes.
    virtual HRESULT GetProtectedValue(const WCHAR* name, IVorBase** out) = 0;
    // *out must be null; it receives a new memory object.
    virtual HRESULT GetBinaryValueObject(const WCHAR* name, IVorMemory** out) = 0;
    virtual HRESULT GetBinaryValue(const WCHAR* name, BYTE* buffer, uint32_t* size) = 0;
    virtual HRESULT SetProtectedValue(const WCHAR* name, IVorBase* container) = 0;
    virtual HRESULT SetBinaryValueObject(const WCHAR* name, IVorMemory* value) = 0;
    virtual HRESULT SetBinaryValue(const WCHAR* name, const BYTE* bytes, uint32_t size) = 0;
    virtual HRESULT GetUnsupportedValue(const WCHAR* name) = 0;
    virtual HRESULT SetUnsupportedValue(const WCHAR* name) = 0;
    virtual HRESULT DeleteValue(const WCHAR* name) = 0;
    virtual void DeleteAllValues() = 0;
    virtual HRESULT RenameValue(const WCHAR* oldName, const WCHAR* newName) = 0;
    virtual HRESULT EnumValues(IEnumValues** out) = 0;
    virtual HRESULT GetMaxSizes(uint64_t* maxName, uint64_t* maxValue) = 0;
    virtual HRESULT GetReservedObject(INodeReserved** out) = 0;
    virtual HRESULT Reserved26() = 0;
    virtual HRESULT Reserved27() = 0;
    // 0 not synced, 1 synced, 2 a sync of the path is pending.
    virtual HRESULT GetSyncState(uint32_t* state) = 0;
    virtual bool IsReadOnly() = 0;
};

// The child names of a node, by index.
struct IEnumNodes : IVorBase {
    virtual HRESULT Count(uint64_t* count) = 0;
    // *out must be null; it receives a new string object.
    virtual HRESULT GetItem(uint64_t index, IVorString** out) = 0;
    // size in characters, the terminator included.
    virtual HRESULT GetName(uint64_t index, WCHAR* buffer, uint32_t* size) = 0;
};

// A snapshot of a node's value names and types.
struct IEnumValues : IVorBase {
    virtual HRESULT Count(uint64_t* count) = 0;
    virtual HRESULT GetItem(uint64_t index, IVorString** out, uint32_t* type) = 0;
    virtual HRESULT GetName(uint64_t index, WCHAR* buffer, uint32_t* size, uint32_t* type) = 0;
};

// One change of the store as a watcher sees it. Texts belong to the record.
struct IChangeInfo : IVorBase {
    virtual uint32_t GetNotifyType() = 0;
    virtual uint32_t GetTiming() = 0;
    virtual int32_t Reserved5() = 0;
    virtual int32_t GetKeyType() = 0;
    virtual int32_t GetKeyTypeOld() = 0;
    virtual const WCHAR* GetUsername() = 0;
    virtual const WCHAR* GetKey() = 0;
    virtual const WCHAR* GetKeyOld() = 0;
    virtual const WCHAR* GetValueName() = 0;
    virtual const WCHAR* GetValueNameOld() = 0;
    virtual HRESULT GetNode(INode** out) = 0;
    // 0x800713AC once the change is made.
    virtual HRESULT GetNodeOld(INode** out) = 0;
    // 0x80070490 when the record holds no such value.
    virtual HRESULT GetInfoValue(uint32_t key, uint64_t* value) = 0;
    virtual int32_t Reserved16() = 0;
    virtual void Reserved17() = 0;
    virtual int32_t GetResult() = 0;
    virtual void SetResult(int32_t result) = 0;
};

namespace google::protobuf {
class MessageLite;
}

// The transport to the data-store service and what configures it.
inline constexpr CLSID CLSID_VorTransport = MakeGuid("{2AC5F3CA-12D3-421E-AC21-3BCD47A1CD04}");
inline constexpr IID IID_IVorTransport = MakeGuid("{58187A6F-07AA-4A7F-AFA3-212A2E4B6B8C}");
inline constexpr IID IID_IVorServiceRequest = MakeGuid("{82D28A49-D482-45CD-8E56-88268A41D45E}");
inline constexpr IID IID_IVorTransportCredentials =
    MakeGuid("{D82EBF64-5A81-4670-93F8-C87D388D6847}");
inline constexpr CLSID CLSID_MachineCredentials =
    MakeGuid("{F5C0186E-02E7-4804-9F39-774FEF93CF90}");
inline constexpr CLSID CLSID_AccountCredentials =
    MakeGuid("{4C2BA369-EA83-42D5-AEBC-91EAA6D42810}");
inline constexpr CLSID CLSID_TransportOptionsFactory =
    MakeGuid("{231880BB-1A0A-4DC0-90FA-AA1D6A2D17DB}");
inline constexpr IID IID_ITransportOptionsFactory =
    MakeGuid("{4E467DB0-AF7D-4052-A280-933EB689B511}");
inline constexpr IID IID_ITransportOptions = MakeGuid("{6D0B9C41-2E57-4A3F-8C19-5F4E7A2B1D03}");

// Requests on paths relative to the service (verb 0 GET, 2 POST of the
// serialized request, 4 DELETE; version "1"). A reply of status 200 is parsed
// into the reply message; another status is answered with S_OK, 429 as rate
// limited; the status is 0 when no answer came.
struct IVorTransport : IVorBase {
    virtual HRESULT Reserved3() = 0;
    // Reads the service's address from the settings.
    virtual HRESULT Initialize() = 0;
    // An options object of the options factory.
    virtual HRESULT SetOptions(IVorBase* options) = 0;
    // A credentials object (the machine's or an account's).
    virtual HRESULT SetCredentials(IVorBase* credentials) = 0;
    virtual HRESULT Reserved7() = 0;
    // As Send, and the raw reply body lands in the buffer.
    virtual HRESULT SendRaw(uint32_t verb, std::u16string_view version,
                            std::u16string_view relativeUrl,
                            const google::protobuf::MessageLite* request, int32_t* httpStatus,
                            std::string* rawReply, google::protobuf::MessageLite* reply) = 0;
    virtual HRESULT Send(uint32_t verb, std::u16string_view version,
                         std::u16string_view relativeUrl,
                         const google::protobuf::MessageLite* request, int32_t* httpStatus,
                         google::protobuf::MessageLite* reply) = 0;
};

// One request to the service that the id names.
struct IVorServiceRequest : IVorBase {
    virtual HRESULT SendToService(uint32_t verb, std::u16string_view version,
                                  std::u16string_view relativeUrl,
                                  const google::protobuf::MessageLite* request,
                                  int32_t* httpStatus, google::protobuf::MessageLite* reply,
                                  std::u16string_view serviceId) = 0;
};

struct IVorTransportCredentials : IVorBase {
    // The key provider's handle of the account (account credentials only).
    virtual HRESULT SetAccountHandle(uint32_t handle) = 0;
};

// Key 2: the node-bank id of whoever the credentials name; key 3: the
// bearer token's bytes.
struct ITransportOptions : IVorBase {
    virtual HRESULT SetValue(uint32_t key, uint64_t value, uint32_t reserved) = 0;
    virtual HRESULT SetBytes(uint32_t key, const BYTE* bytes, size_t length, uint32_t reserved) = 0;
};

struct ITransportOptionsFactory : IVorBase {
    virtual HRESULT CreateTransportOptions(ITransportOptions** out) = 0;
};

inline constexpr IID IID_IKeyContainer = MakeGuid("{77332A33-FF0A-4FFB-B9D5-C79289671222}");
inline constexpr IID IID_IKeyContainerView = MakeGuid("{31324564-3B13-4533-8999-33990688F5A9}");

// One access to a key container's bytes, released after that access; a
// writable view's bytes are sealed into the container when it is released.
struct IKeyContainerView : IVorBase {
    virtual BYTE* Allocate(uint32_t size) = 0;
    virtual BOOL Resize(uint32_t size) = 0;
    virtual void Wipe() = 0;
    virtual uint32_t GetSize() = 0;
    virtual const BYTE* GetData() = 0;
    virtual void SetBytes(const BYTE* bytes, uint32_t size) = 0;
};

// A secret byte string (a database key) that is never kept in plain form
// longer than one view.
struct IKeyContainer : IVorBase {
    virtual void Clear() = 0;
    // Ignored once the first view was opened.
    virtual void SetBytes(const BYTE* bytes, uint32_t size) = 0;
    virtual void SetMode(BYTE mode) = 0;
    virtual HRESULT OpenView(IKeyContainerView** out, BYTE writable) = 0;
};

inline constexpr IID IID_INodeBankSink = MakeGuid("{BBB434DD-4EBE-4B81-94DB-A514502585F4}");
inline constexpr IID IID_INodeBankSecureSyncSink =
    MakeGuid("{1277ABA0-5DC9-4A9A-875F-53DCD2F94172}");

// A component that answers secure data a sync meets (a service's challenge):
// 0 when it handled the input and put its answer into *result, a new memory
// object.
struct INodeBankSecureSyncSink : IVorBase {
    virtual HRESULT OnSecureSync(const WCHAR* path, uint32_t key, uint32_t value,
                                 IVorMemory* input, IVorMemory** result) = 0;
};

// A watcher of changes: for a change raised before it is applied it may set
// the record's result (1 handled, 2 cancel).
struct INodeBankSink : IVorBase {
    virtual HRESULT OnChange(IChangeInfo* change) = 0;
};

// The node store's manager: every read and write of the tree, the change
// sinks and the store's maintenance. Paths are node paths ("/OPS/...").
struct INodeBankMgr : IVorBase {
    // A missing node gives an unsaved new one.
    virtual HRESULT GetNode(const WCHAR* path, INode** out) = 0;
    // A missing node gives 0x80070003.
    virtual HRESULT OpenNode(const WCHAR* path, INode** out) = 0;
    virtual HRESULT PutNodesFromDataCopy(INode* node, BYTE silent) = 0;
    virtual HRESULT SaveNode(INode* node) = 0;
    virtual HRESULT DeleteNode(const WCHAR* path) = 0;
    virtual HRESULT CopyNode(const WCHAR* source, const WCHAR* destination) = 0;
    virtual HRESULT MoveNode(const WCHAR* source, const WCHAR* destination) = 0;
    virtual HRESULT Reserved10() = 0;
    // 0 not synced, 1 synced, 2 pending; reserved is left untouched.
    virtual HRESULT GetSyncState(const WCHAR* path, uint32_t* state, uint64_t* reserved) = 0;
    virtual HRESULT EnumNodes(const WCHAR* path, IEnumNodes** out) = 0;
    // kind 0 wildcard, 1 regular expression.
    virtual HRESULT AdviseSink(const WCHAR* filter, uint32_t kind, uint32_t timing,
                               uint32_t typeMask, INodeBankSink* sink, uint64_t* cookie) = 0;
    virtual HRESULT UnadviseSink(uint64_t cookie) = 0;
    virtual HRESULT UnadviseAllSinks() = 0;
    virtual HRESULT ExportNodes(const WCHAR* path, const WCHAR* filePath) = 0;
    virtual HRESULT Reserved17() = 0;
    virtual HRESULT SyncAllDatabases() = 0;
    virtual HRESULT SetSyncSuspended(BYTE suspended) = 0;
    virtual HRESULT DeleteSecureData(uint32_t applicationId) = 0;
    virtual HRESULT PutSecureData(uint32_t applicationId, BYTE force, IVorMemory* answer,
                                  IVorMemory* publicKey, IVorMemory* privateKey,
                                  IVorMemory* salt) = 0;
    virtual HRESULT GetSecureData(uint32_t applicationId, IVorMemory** challenge,
                                  IVorMemory** privateKey, IVorMemory** salt,
                                  IVorMemory** publicKey) = 0;
    virtual HRESULT Reserved23() = 0;
    virtual HRESULT CreateKeyContainer(IVorBase** out) = 0;
    virtual HRESULT SetForceBinding(BYTE* previous, BYTE value) = 0;
    virtual HRESULT ClearForceBinding(BYTE* previous) = 0;
    virtual HRESULT GetForceBinding(BYTE* value) = 0;
    virtual HRESULT AdviseSecureSyncSink(uint32_t key, IVorBase* sink, uint64_t* cookie) = 0;
    virtual HRESULT UnadviseSecureSyncSink(uint32_t key, uint64_t cookie) = 0;
    // nodes: a value collection of node objects.
    virtual HRESULT PutNodesDirect(IVorBase* nodes, BYTE silent) = 0;
    // accounts: a data object of account names.
    virtual HRESULT SyncDatabases(IVorBase* accounts) = 0;
    virtual HRESULT ForceResync() = 0;
    virtual HRESULT IsInServiceHost(BYTE* inHost) = 0;
    virtual HRESULT WaitForCommPlugin(HANDLE handle, uint32_t milliseconds) = 0;
    virtual HRESULT DeleteMachineData() = 0;
    virtual HRESULT DeleteUserData(const WCHAR* user) = 0;
    virtual HRESULT AutoDeleteUsers(const WCHAR* user) = 0;
    virtual HRESULT UnloadUserDBs(const WCHAR* user) = 0;
    // rootFlag, hive and user may be null.
    virtual HRESULT ResolvePathDB(const WCHAR* path, IVorString** dbName, BYTE load, BYTE* rootFlag,
                                  int64_t* hive, const WCHAR* user) = 0;
    virtual HRESULT PathCreate(const WCHAR* path, uint64_t revision, int32_t localMod,
                               const WCHAR* dbName, int64_t hive) = 0;
    // hive -1 when unknown.
    virtual HRESULT PathSetServerDetails(const WCHAR* path, uint64_t revision, int32_t localMod,
                                         const WCHAR* dbName, int64_t hive) = 0;
    virtual HRESULT UpdateLastSeen(const WCHAR* user) = 0;
};
