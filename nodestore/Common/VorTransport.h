// The transport to the data-store service: requests on paths relative to the
// service's address, protobuf bodies, and the machine's or an account's
// identity and token. "[MACHINEID]" and "[USERID]" in a path are filled in
// from the machine's registration and the credential's account.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "include/VorBaseImpl.h"
#include "platform/types/HResult.h"
#include "vxlib/Include/NodeBank.h"

class HTTPConnectionPool;

#pragma GCC visibility push(hidden)

namespace Nimbol {

enum TransportVerb : uint32_t { TransportGet = 0, TransportPost = 2, TransportDelete = 4 };

inline constexpr HRESULT NB_E_RATE_LIMITED = HRESULT(0x8FA20001u);
inline constexpr HRESULT NB_E_CHECK_ACCOUNT = HRESULT(0x800720D9u);
inline constexpr HRESULT NB_E_CANNOT_CONNECT = HRESULT(0x80072EFDu);
inline constexpr HRESULT NB_E_CONNECTION_ABORTED = HRESULT(0x80072EFEu);
// A reply of status 200 whose body is not the message asked for.
inline constexpr HRESULT NB_E_BAD_REPLY = HRESULT(0x8007000Du);

// Where the service is: "ServiceURL" under this settings key.
inline constexpr char16_t kTransportSettingsKey[] = u"\\nimbol\\comm";

// Keys of the transport's options.
enum TransportOptionKey : uint32_t {
    TransportOptionUserId = 2,  // the account's node-bank id, for "[USERID]"
    TransportOptionToken = 3,   // the bearer token's bytes
};

// Of the machine's credentials, option 2 is the machine's node-bank id; of an
// account's, the account's.


class CTransportOptions {
public:
    HRESULT SetValue(uint32_t key, uint64_t value, uint32_t reserved);
    HRESULT SetBytes(uint32_t key, const uint8_t* bytes, size_t length, uint32_t reserved);

    bool HasUserId() const { return m_hasUserId; }
    uint64_t UserId() const { return m_userId; }
    const std::string& Token() const { return m_token; }

private:
    bool m_hasUserId = false;
    uint64_t m_userId = 0;
    std::string m_token;
};

// Whose requests these are: the machine's, or an account's by its handle.
class CTransportCredentials {
public:
    explicit CTransportCredentials(bool machine) : m_machine(machine) {}
    HRESULT SetAccountHandle(uint32_t handle);
    bool IsMachine() const { return m_machine; }
    uint32_t AccountHandle() const { return m_accountHandle; }

private:
    bool m_machine;
    uint32_t m_accountHandle = 0;
};

// The options as the object scheme hands them out (the options factory's).
class CTransportOptionsObject final : public ITransportOptions, public IVorBaseImpl {
public:
    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }
    HRESULT SetValue(uint32_t key, uint64_t value, uint32_t reserved) override {
        return m_options.SetValue(key, value, reserved);
    }
    HRESULT SetBytes(uint32_t key, const BYTE* bytes, size_t length, uint32_t reserved) override {
        return m_options.SetBytes(key, bytes, length, reserved);
    }
    const CTransportOptions& Options() const { return m_options; }

private:
    CTransportOptions m_options;
};

class CTransportOptionsFactory final : public ITransportOptionsFactory, public IVorBaseImpl {
public:
    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }
    HRESULT CreateTransportOptions(ITransportOptions** out) override;
};

// The machine's credentials, or (Account) an account's.
template <bool Machine>
class CTransportCredentialsObject final : public IVorTransportCredentials, public IVorBaseImpl {
public:
    HRESULT QueryInterface(REFIID iid, void** out) override {
        const bool known = iid == IID_IVorBase || iid == IID_IVorTransportCredentials;
        return AnswerQuery(out, known ? static_cast<IVorTransportCredentials*>(this) : nullptr);
    }
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }
    HRESULT SetAccountHandle(uint32_t handle) override {
        return m_credentials.SetAccountHandle(handle);
    }
    const CTransportCredentials& Credentials() const { return m_credentials; }

private:
    CTransportCredentials m_credentials{Machine};
};
using CMachineCredentials = CTransportCredentialsObject<true>;
using CAccountCredentials = CTransportCredentialsObject<false>;

class CVorTransport final : public IVorTransport, public IVorServiceRequest, public IVorBaseImpl {
public:
    CVorTransport();
    ~CVorTransport() override;
    CVorTransport(const CVorTransport&) = delete;
    CVorTransport& operator=(const CVorTransport&) = delete;

    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }
    HRESULT Reserved3() override { return E_NOTIMPL; }
    HRESULT Reserved7() override { return E_NOTIMPL; }

    // Reads the service's address from the settings; E_UNEXPECTED without one.
    HRESULT Initialize() override { return Initialize(std::u16string_view()); }
    // The same with an address given (none: the settings').
    HRESULT Initialize(std::u16string_view serviceUrl);
    // Options and credentials may change while requests are under way: each
    // request takes those of its start. Objects of other modules are refused.
    HRESULT SetOptions(IVorBase* options) override;
    HRESULT SetCredentials(IVorBase* credentials) override;
    HRESULT SetOptions(const CTransportOptions& options);
    HRESULT SetCredentials(const CTransportCredentials& credentials);
    // This client's origin text, sent with every request so that the service
    // can name the changer in its push notifications.
    void SetOrigin(std::u16string_view origin);
    HRESULT SendRaw(uint32_t verb, std::u16string_view version, std::u16string_view relativeUrl,
                    const google::protobuf::MessageLite* request, int32_t* httpStatus,
                    std::string* rawReply, google::protobuf::MessageLite* reply) override;
    HRESULT Send(uint32_t verb, std::u16string_view version, std::u16string_view relativeUrl,
                 const google::protobuf::MessageLite* request, int32_t* httpStatus,
                 google::protobuf::MessageLite* reply) override;
    HRESULT SendToService(uint32_t verb, std::u16string_view version,
                          std::u16string_view relativeUrl,
                          const google::protobuf::MessageLite* request, int32_t* httpStatus,
                          google::protobuf::MessageLite* reply,
                          std::u16string_view serviceId) override;

    // The path with its placeholders filled in.
    HRESULT FillPlaceholders(std::u16string_view relativeUrl, std::u16string* filled) const;

private:
    HRESULT FillPlaceholders(std::u16string_view relativeUrl, const CTransportOptions& options,
                             const CTransportCredentials& credentials,
                             std::u16string* filled) const;
    HRESULT Exchange(uint32_t verb, std::u16string_view version, std::u16string_view relativeUrl,
                     const google::protobuf::MessageLite* request, int32_t* httpStatus,
                     std::string* rawReply, google::protobuf::MessageLite* reply,
                     std::u16string_view serviceId);

    bool m_initialized = false;
    std::u16string m_baseUrl;
    mutable std::mutex m_lock;
    CTransportOptions m_options;
    CTransportCredentials m_credentials{true};
    std::u16string m_origin;
    std::unique_ptr<HTTPConnectionPool> m_pool;
    void* m_cancelEvent = nullptr;
};

// Makes the transport's classes known to the process's object manager, so
// that they are made by their ids; classes already known stay as they are.
HRESULT RegisterTransportClasses();

}  // namespace Nimbol

#pragma GCC visibility pop
