// The administration interface of the gateway: two services, the structs they
// carry and the two enumerations shared with the configuration file and the
// policy records. Field ids, wire types and the method names are what the
// management tools speak; names that look misspelt (methodes,
// userGroupMemebership, resourcenConnected, alogoUsed, byteSent,
// createselfSignedCertificate) are part of that and stay as they are.
//
// Strings are byte strings on the wire; the handler puts each text field
// into one of the forms of admin/textforms.h, named per field below.

namespace cpp kwqgateway
namespace py kwqgateway

enum AuthenticationMethodes {
    PASSWORD = 1,
    SMARTCARD = 2,
    BOTH = 3
}

enum DeviceRedirection {
    ENABLED = 1,
    DISABLEDEXSMARTCARD = 2,
    CUSTOM = 3
}

// One current session.
struct ConnectionStatistic {
    1: string connectionCookie,    // low-byte text, 8-4-4-4-12 lower-case hexadecimal
    2: string connectionID,        // low-byte text, decimal
    3: string userID,              // UTF-16 Base64 with terminator
    4: string userName,            // UTF-16 Base64 with terminator
    5: i64 connectedOn,            // seconds since 1970-01-01
    6: i64 connectionDuration,     // whole seconds
    7: i64 inactiveDuration,       // whole seconds
    8: string targetComputer,      // UTF-16 Base64 with terminator
    9: string clientIP,            // low-byte text
    10: i16 port,
    11: i16 protocol,
    12: i64 byteSent,
    13: i64 bytesReceived
}

// Gateway counters, each the low 16 bits of its count.
struct ServerStatistic {
    1: i16 totalConnections,
    2: i16 userConnected,
    3: i16 resourcenConnected,
    4: i16 connectionAuthPol,
    5: i16 resourceAuthPol,
    6: i16 serverFarmMembers,
    7: i16 serverState
}

// The server certificate; strings are byte text. error: 0 read, 1 not.
struct CertInfo {
    1: i32 error,
    2: i32 version,
    3: i32 serialNumber,
    4: string issuerName,
    5: string alogoUsed,
    6: string activationDate,
    7: string expireDate,
    8: string certHostName
}

struct ConnectionAuthorizationPolicy {
    1: i32 uid,
    2: string policyName,                             // UTF-16 Base64 with terminator
    3: i16 policyOrder,
    4: bool enabled,
    5: AuthenticationMethodes methodes,
    6: list<string> userGroupMemebership,             // each UTF-16 Base64 with terminator
    7: list<string> clientComputerGroupMembership,    // each UTF-16 Base64 with terminator
    8: DeviceRedirection redirection,
    9: i16 customDeviceOptions
}

struct ResourceAuthorizationPolicy {
    1: i32 uid,
    2: string policyName,            // UTF-16 Base64 with terminator
    3: string policyDescription,     // UTF-16 Base64 with terminator
    4: bool enabled,
    5: list<string> userGroups,      // each UTF-16 Base64 with terminator
    6: list<string> computerIps,     // out: low-byte text; in: UTF-16 Base64
    7: string portList               // low-byte text
}

struct ServerPolicies {
    1: list<ConnectionAuthorizationPolicy> ConnectionAuthorization,
    2: list<ResourceAuthorizationPolicy> ResourceAuthorization
}

// Administrator credentials; strings are byte text. The password travels in
// clear inside the TLS connection and is never logged.
struct LoginAuthInfo {
    1: bool useOtherAuthInfo,
    2: string userName,
    3: string domain,
    4: string password,
    5: string otherAuthInfo
}

struct ServerConfig {
    1: i16 port,
    2: i16 maxConnections
}

struct MessageConfig {
    1: bool consentEnabled,
    2: bool consentForced,
    3: string consentMessage,              // out: UTF-16 Base64 without terminator
    4: bool serviceMessageEnabled,
    5: i16 serviceMessageID,
    6: string serviceMessage,              // out: UTF-16 Base64 without terminator
    7: string serviceMessageStartString,   // byte text, date-time
    8: string serviceMessageEndString      // byte text, date-time
}

service AdminService {
    bool logon(1: LoginAuthInfo authInfo),
    i16 getServerVersion(),
    string getServerDescription(),
    i16 getServerStatus()
}

service RADUAdminService extends AdminService {
    ServerStatistic getServerStatistic(),
    list<ConnectionStatistic> getCurrentSessions(),
    void disconnectSession(1: string connectionCookie),   // low-byte text
    void disconnectUser(1: string userName),              // low-byte text
    i16 stopServer(),
    i16 startServer(1: i16 port),
    i16 startListen(),
    i16 stopListen(),
    ServerPolicies getServerPolicy(),
    void setServerPolicy(1: ServerPolicies policies),
    i32 getNextCapUID(),
    i32 getNextRapUID(),
    void saveConfig(),
    string createselfSignedCertificate(1: string hostName),   // byte text
    string uploadGivenPem(1: string pemFile),                 // Base64 file
    CertInfo getCertificateInfo(),
    string downloadCertificate(),
    ServerConfig getServerConfig(),
    void saveServerConfig(1: ServerConfig config),
    MessageConfig getMessageConfig(),
    void setMessageConfig(1: MessageConfig config),
    string uploadGivenPfx(1: string pfxFile, 2: string password)   // Base64 file, byte text
}
