// Packet security of one virtual connection's RPC PDUs (MS-RPCE 2.2.2.11,
// 3.3.1.5.2; C706 13.2.6): the client authenticates again inside RPC. Its
// bind carries the first token of the security package "Negotiate", the
// bind_ack answers with the package's challenge, its rpc_auth_3 completes
// the context; from then on every request carries a verifier (signed, or
// sealed at the privacy level) and every answer gets one at the bind's
// level. The completed context names the client: its account and the groups
// that grant it something, as DOMAIN\name texts, go into the tunnel record.
//
// What a peer sends is checked before it is used: every length of the
// PDU against the bytes received, and once a bind carried an auth value,
// every later request must carry a verifier of the bind's auth level and
// context id, and the account of the RPC logon must be the one that opened
// the HTTP channels of the virtual connection. A PDU that fails any of
// this is refused with a non-zero status; the caller answers with a fault
// and ends the virtual connection.
//
// Sequence numbers belong to the security package: each direction counts
// from 0 when the context completes (the bind and auth3 are not counted).
//
// Thread safety: requests are checked on the IN channel's thread while
// answers are protected on the threads that write them, and the two do not
// wait for each other: checking a request holds `inboundMutex`, protecting
// an answer holds `outboundMutex`, and the security package lets the two
// directions of a context run at once. A bind or an auth3 (they replace or
// complete the context and change what both directions read: the context,
// `securityActive_`, `savedTrailer`, the answer token, the identity) holds
// both. So state of both directions is written only under both locks and
// read under either; each direction's own state (its log counter; the
// credentials inbound; the answer token's hand-over outbound) under its
// lock. Lock order: inboundMutex, then outboundMutex, then the package's
// locks of the context. The engine may hold its channel locks when it calls
// in; nothing here calls out to the engine.
// Nothing here logs a token, a key, a hash or a signature.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/logthrottle.h"
#include "platform/accounts/accounts.h"
#include "platform/secpkg/sspi.h"
#include "rpc/wire/rpcpdu.h"

namespace kwq {

struct RPCRequest;
class TunnelInfo;

// LookupAccountSid on the local system. False when the SID names no account
// (logged, except for the logon-session SIDs S-1-5-5-0-n).
bool lookupAccountName(const platform::Sid& sid, std::wstring& name, std::wstring& domain);

// The groups of a token that grant something, in token order, as
// DOMAIN\name: enabled groups only, never deny-only ones; logon-session SIDs
// are skipped quietly, groups that cannot be looked up are left out.
std::vector<std::wstring> grantingGroupNames(const platform::AccessToken& token);

class RpcSecurity {
public:
    // auth_level of the sec_trailer (MS-RPCE 2.2.1.1.8).
    static constexpr std::uint8_t kAuthLevelConnect = 2;
    static constexpr std::uint8_t kAuthLevelIntegrity = 5;
    static constexpr std::uint8_t kAuthLevelPrivacy = 6;
    // An answer's verifier: the 16-byte NTLM signature.
    static constexpr std::size_t kVerifierLength = 16;
    // An answer's stub is padded to this multiple before its sec_trailer.
    static constexpr std::size_t kAnswerPadAlignment = 16;
    // The room AcceptSecurityContext gets for its answer token.
    static constexpr std::size_t kOutputTokenCapacity = 1024;

    // `tunnelInfo` receives the identity of each completed context;
    // `ownerSid` is the SID text of the account that authenticated the HTTP
    // channels of this virtual connection. The credentials of "Negotiate"
    // are acquired at the first inbound PDU.
    RpcSecurity(TunnelInfo& tunnelInfo, std::wstring ownerSid);
    // The same with credentials acquired by the caller (tests inject the
    // package's hidden inputs this way).
    RpcSecurity(TunnelInfo& tunnelInfo, std::wstring ownerSid, platform::CredHandle credentials);
    // Deletes the security context and frees the credentials.
    ~RpcSecurity();
    RpcSecurity(const RpcSecurity&) = delete;
    RpcSecurity& operator=(const RpcSecurity&) = delete;

    // One PDU. Inbound (a non-RTS PDU read from the IN channel, in
    // request.pdu / pduLength): binds, auth3 and requests as described
    // above; alter_context passes untouched. Outbound (an answer in
    // request.response, its frag_length at offset 8): a bind_ack gets the
    // bind's sec_trailer and the package's token; while answers are
    // protected, any other answer but an alter_context_resp is padded to
    // 16, gets the sec_trailer and is signed or sealed; the response buffer
    // grows as needed (reserveResponse) and responseLength becomes the new
    // frag_length.
    //
    // `status` is 0 on success, otherwise the security package's status of
    // the failed step or one of SEC_E_INVALID_TOKEN (lengths that do not
    // fit), SEC_E_MESSAGE_ALTERED (a request without the verifier the bind
    // asked for), SEC_E_LOGON_DENIED (another account than the owner),
    // SEC_E_BUFFER_TOO_SMALL (an answer too long to protect). Returns
    // whether an inbound PDU is to be passed on: false only for an auth3
    // that the security took; always true outbound.
    bool processPdu(bool inbound, RPCRequest& request, std::int32_t& status);

    // Whether answers are protected now (a bind with an auth value came).
    bool securityActive() const;
    // The bind's auth_level while answers are protected, else 0.
    std::uint8_t authLevel() const;
    // What each answer fragment needs behind its stub, for
    // rpcpdu::planFragments: the sec_trailer and verifier and the padding
    // to 16 while answers are protected, nothing otherwise. Fragments planned
    // with it fit their limit after the outbound step.
    rpcpdu::FragmentRoom fragmentRoom() const;
    // How many bytes the outbound step adds to an answer (not a bind_ack)
    // of `fragLength` bytes: padding, sec_trailer and verifier; 0 while
    // answers are not protected.
    std::size_t answerGrowth(std::size_t fragLength) const;

    // The address of the IN channel's client (its logon line names it).
    void setClientAddress(const sockaddr* address, std::size_t length);

    // The identity of the last completed context.
    std::wstring userName() const;
    std::vector<std::wstring> groupNames() const;

private:
    struct Located;  // where an inbound PDU's parts lie

    void acquireCredentials();
    bool processInbound(RPCRequest& request, std::int32_t& status);
    std::int32_t onBind(std::uint8_t* pdu, std::size_t length);
    bool onAuth3(std::uint8_t* pdu, std::size_t length, std::int32_t& status);
    std::int32_t onRequest(std::uint8_t* pdu, std::size_t length, std::uint8_t ptype);
    std::int32_t checkVerifier(std::uint8_t* pdu, const Located& at);
    std::int32_t accept(const std::uint8_t* token, std::size_t length, bool first);
    std::int32_t takeIdentity();
    void markInbound(std::uint8_t* pdu, const std::optional<rpcpdu::AuthTrailer>& auth);
    std::int32_t protectAnswer(RPCRequest& request);
    std::int32_t appendBindTrailer(RPCRequest& request, std::size_t fragLength);
    std::int32_t signAnswer(RPCRequest& request, std::size_t fragLength);
    std::int32_t refuse(std::int32_t status, const char* what);

    // ---- inboundMutex: only the inbound steps use the credentials
    platform::CredHandle credentials;
    bool credentialsAcquired = false;  // attempted (also when it failed)
    sockaddr_storage clientAddress_{};
    std::size_t clientAddressLength_ = 0;  // 0: not known
    // ---- written under both locks, read under either
    platform::CtxtHandle securityContext;
    std::uint32_t contextAttributes = 0;
    bool securityActive_ = false;      // answers are protected
    // The sec_trailer of the last bind with an auth value: its auth_level
    // chooses signing or sealing, its level and context id bind every request.
    std::array<std::uint8_t, rpcpdu::kSecTrailerLength> savedTrailer{};
    std::wstring userName_;
    std::vector<std::wstring> groupNames_;
    // ---- written by an Accept step (both locks), taken by the bind_ack
    // (outboundMutex)
    std::vector<std::uint8_t> outputToken;  // the answer token waiting for the bind_ack
    std::size_t outputTokenLength = 0;
    // ---- one direction's own (its lock; both when the context completes).
    // Protected PDUs since the context completed (for the log; the package
    // keeps the sequence numbers itself).
    std::uint32_t inboundSequence = 0;
    std::uint32_t outboundSequence = 0;
    TunnelInfo& tunnelInfo;
    const std::wstring ownerSid;
    // The lines of each bind, held to the rate of the account across its
    // connections.
    const std::shared_ptr<PeerLogThrottle> account_;
    mutable std::mutex inboundMutex;
    mutable std::mutex outboundMutex;
};

}  // namespace kwq
