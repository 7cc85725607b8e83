// One single sign-on retry of an account: a timer that asks the single
// sign-on service again, with growing intervals, until it authorizes, the
// user must sign in again, or the retry time is used up.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "include/VorBaseImpl.h"
#include "vxlib/Include/VorValueCollection.h"
#include "vxlib/Runtime/vxThread.h"

#pragma GCC visibility push(hidden)

// Keys of a retry's start request.
inline constexpr DWORD kSsoRetryKeyUserSid = 0;
inline constexpr DWORD kSsoRetryKeyAccountId = 1;
inline constexpr DWORD kSsoRetryKeyVaultId = 2;
inline constexpr DWORD kSsoRetryKeyShort = 5;
inline constexpr DWORD kSsoRetryKeyUserName = 6;
inline constexpr DWORD kSsoRetryKeyRebindFlag = 7;
inline constexpr DWORD kSsoRetryKeyInterval = 8;
inline constexpr DWORD kSsoRetryKeyMaxTime = 9;
inline constexpr DWORD kSsoRetryKeyMultiplier = 10;
inline constexpr DWORD kSsoRetryKeyMaxInterval = 11;
inline constexpr DWORD kSsoRetryKeyShortInterval = 12;

// The single sign-on service's answers that a retry acts on.
inline constexpr HRESULT SSO_E_RETRY_LATER = HRESULT(0x80040001u);
inline constexpr HRESULT SSO_E_RETRY_SOON = HRESULT(0x80040002u);
inline constexpr HRESULT SSO_E_SIGN_IN_AGAIN = HRESULT(0x80040004u);

// What a retry asks of the rest of the service.
struct SsoRetryServices {
    // (user name, account id, out token): the single sign-on service's answer.
    std::function<HRESULT(const std::u16string&, const std::u16string&, std::u16string&)> authorize;
    // (data {0 user SID, 1 account id}, token, rebind flag): rebinds the
    // account's vaults and cancels the retry.
    std::function<HRESULT(IVorDataObject*, const std::u16string&, bool)> rebind;
    // (account id): asks the user's session to sign in again.
    std::function<HRESULT(const std::u16string&)> promptSignIn;
    // Told each wait the retry arms, in ms (optional: its progress).
    std::function<void(uint32_t)> armed;
};

class CSSORetryRegisteredTimer final : public IVorBase, public IVorBaseImpl {
public:
    // ended is told, on the timer's thread, when the retry stops for good.
    CSSORetryRegisteredTimer(vxLib::CTimerManager& timers, const SsoRetryServices& services,
                             std::function<void(CSSORetryRegisteredTimer*)> ended);
    ~CSSORetryRegisteredTimer() override;

    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }

    // Reads the request (keys 0, 1, 5 to 12) and arms the first interval.
    bool Init(IVorDataObject* request);
    void Unregister() { m_timer.Unregister(); }

    const std::u16string& UserSid() const { return m_userSid; }
    const std::u16string& AccountId() const { return m_accountId; }

private:
    void OnTimer(HANDLE stopSignal);
    // Arms the next interval; false when the retry time is used up.
    bool ComputeNextInterval();
    HRESULT SendLoginCommandToUser();
    void End();

    vxLib::CTimerManager& m_timers;
    SsoRetryServices m_services;
    std::function<void(CSSORetryRegisteredTimer*)> m_ended;
    vxLib::CRegisteredTimer m_timer;
    bool m_registered = false;

    std::mutex m_lock;
    std::u16string m_clientName;
    std::u16string m_userSid, m_accountId, m_userName;
    uint32_t m_currentInterval = 0;
    uint32_t m_elapsed = 0;
    uint32_t m_retryInterval = 60000;
    uint32_t m_maxInterval = 600000;
    uint32_t m_maxRetryTime = 0;
    uint32_t m_multiplier = 1;
    uint32_t m_shortInterval = 60000;
    bool m_short = true;
    bool m_rebindFlag = false;
};

#pragma GCC visibility pop
