// Who and where this machine is for the data-store platform: the machine's
// registration (id and key under "\nimbol\registration\machine"), the user of
// the caller's session and that user's id, the spy-log switch, the HTTP
// waiting times of a component, and the network-unreachable test.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vxlib/Include/SettingsManager.h"

namespace Nimbol {

inline constexpr HRESULT NB_E_NO_REGISTRATION = HRESULT(0x8FA00000u);
inline constexpr HRESULT NB_E_NO_USER_ID = HRESULT(0x8FA00001u);

enum UserIdSource : uint32_t { UserIdMachine = 0, UserIdCaller = 1, UserIdNamed = 2 };

bool IsNetworkUnreachableError(uint16_t code);
HRESULT ReadMachineRegistrationId(ISettingsManager* manager, uint64_t* id);
HRESULT GetMachineRegistrationId(uint64_t* id);
HRESULT StoreMachineRegistration(ISettingsManager* manager, const uint64_t* id,
                                 const std::string& key, bool notify);
HRESULT WriteMachineRegistration(const uint64_t* id, const std::string& key, bool notify);
// Drops the registration id and keeps the key, so that the machine's data
// stays readable until the machine registers again; S_FALSE when there is no
// registration.
HRESULT ForgetMachineRegistrationId();
// The machine's stored key bytes ("Key"); 0x8FA00000 when there are none.
HRESULT ReadStoredMachineKey(std::vector<uint8_t>* key);
// The product's machine id ("MID" under the product key's Identifiers, a
// GUID without braces); E_FAIL when it is no GUID.
HRESULT ReadProductMachineId(std::u16string* id);
// The product's name, the isolation name and the machine id, joined: the
// machine's identity as the service knows it.
HRESULT BuildMachineIdentityString(std::u16string* identity);
HRESULT GetCurrentUserSessionKeyPath(std::u16string* path);
HRESULT GetUserIdFromStore(ISettingsManager* manager, uint32_t source, const WCHAR* user,
                           uint64_t* id);
HRESULT GetUserId(uint32_t source, const WCHAR* user, uint64_t* id);
// The user signed in to a session, as the session service names it; a
// failure when the session has none.
HRESULT GetSessionUserName(DWORD session, std::u16string* user);
// A user with a current session, and the user's id.
struct SignedInUser {
    std::u16string name;
    uint64_t id = 0;
};
// The users with a current session whose id is known (not 0).
HRESULT GetSignedInUsers(std::vector<SignedInUser>* users);

// The spy log's switch: "Enabled" under "\VOLATILE_DATA\U4Spy\" (the key is
// made when missing).
HRESULT IsU4SpyEnabled(bool* enabled);
// Appends the bytes as lower-case hexadecimal, two digits a byte.
void AppendLowerHex(const uint8_t* data, size_t length, std::u16string* text);
// Appends the dump lines of the bytes (16 a line, hex then text columns).
void U4SpyHexDump(const uint8_t* data, size_t length, std::u16string* text);

// The waiting times of one component, from its options key ("WMB\<name>")
// and its volatile key ("VOLATILE_DATA\<name>").
class CHTTPTimeout {
public:
    virtual ~CHTTPTimeout() = default;
    HRESULT BuildSettingsKeyPath(const WCHAR* name);
    DWORD GetTimeout();
    bool GetRateLimit(DWORD* milliseconds);
    const std::u16string& OptionsKeyPath() const { return m_optionsKeyPath; }
    const std::u16string& VolatileKeyPath() const { return m_volatileKeyPath; }

private:
    std::u16string m_optionsKeyPath;
    std::u16string m_volatileKeyPath;
};

HRESULT ReadSettingsDwords(const std::u16string& path, const std::vector<std::u16string>& names,
                           std::vector<DWORD>* values);
HRESULT ReadSettingsDword(const std::u16string& path, bool create, const WCHAR* name, DWORD* value);

// Sessions: the session of the caller whose request this thread serves
// (0x800703F0 outside a request), and the session of a process.
HRESULT GetCallerSessionId(DWORD* session);
bool GetProcessSessionId(DWORD processId, DWORD* session);
// Marks this thread as serving a request of a caller in that session (-1:
// no request).
void SetCallerSession(int64_t session);

}  // namespace Nimbol
