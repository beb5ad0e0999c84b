// The administration methods on one connection's handler: the logon gate,
// the logon against the account store, the answers of the status,
// statistics and session methods and the server controls.
#include "admin/raduadminhandler.h"

#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "admin/adminconnection.h"
#include "admin/servercontrolgate.h"
#include "admin/textforms.h"
#include "adminfixture.h"
#include "common/textconv.h"
#include "rpc/virtualconnection.h"
#include "testutil/logcapture.h"

namespace kwq::testing {
namespace {

using testutil::CapturedLogger;

// A port that nothing listens on right now and that fits the interface's
// i16 (the system hands out ports above 32767).
std::uint16_t freePortBelow32768() {
    // The search starts at 20000 plus the process id modulo 10000, so test processes running side
    // by side tend to probe different ports. It stops below 32768, so the port fits the
    // interface's i16 as a positive number. The dual-stack v6 socket checks IPv4 and IPv6 at once.
    // Errors arrive through ec instead of exceptions, and the probe socket closes at the end of
    // each loop iteration.
    for (std::uint16_t port = 20000 + static_cast<std::uint16_t>(::getpid() % 10000); port < 32768; ++port) {
        boost::asio::io_context io;
        boost::asio::ip::tcp::acceptor probe(io);
        boost::system::error_code ec;
        probe.open(boost::asio::ip::tcp::v6(), ec);
        probe.set_option(boost::asio::ip::v6_only(false), ec);
        probe.bind({boost::asio::ip::address_v6::any(), port}, ec);
        if (!ec) return port;
    }
    // This is reached only if every port from the starting point up to 32767 failed to bind.
    throw std::runtime_error("no free port below 32768");
}

// The calls capture the handler by reference and pair each call with its method name, so a failing
// expectation names the method.
class GateTest : public HandlerTest {
protected:
    // Every method but logon and getServerVersion, called with plain arguments.
    std::vector<std::pair<std::string, std::function<void()>>> guardedCalls() {
        auto& h = handler_;
        return {
            {"getServerDescription", [&h] { std::string s; h.getServerDescription(s); }},
            {"getServerStatus", [&h] { h.getServerStatus(); }},
            {"getServerStatistic", [&h] { kwqgateway::ServerStatistic s; h.getServerStatistic(s); }},
            {"getCurrentSessions", [&h] { std::vector<kwqgateway::ConnectionStatistic> s; h.getCurrentSessions(s); }},
            {"disconnectSession", [&h] { h.disconnectSession("00000000-0000-0000-0000-000000000000"); }},
            {"disconnectUser", [&h] { h.disconnectUser("LAB\\alice"); }},
            {"stopServer", [&h] { h.stopServer(); }},
            {"startServer", [&h] { h.startServer(0); }},
            {"startListen", [&h] { h.startListen(); }},
            {"stopListen", [&h] { h.stopListen(); }},
            {"getServerPolicy", [&h] { kwqgateway::ServerPolicies p; h.getServerPolicy(p); }},
            {"setServerPolicy", [&h] { h.setServerPolicy({}); }},
            {"getNextCapUID", [&h] { h.getNextCapUID(); }},
            {"getNextRapUID", [&h] { h.getNextRapUID(); }},
            {"saveConfig", [&h] { h.saveConfig(); }},
            {"createselfSignedCertificate", [&h] { std::string s; h.createselfSignedCertificate(s, "host"); }},
            {"uploadGivenPem", [&h] { std::string s; h.uploadGivenPem(s, ""); }},
            {"getCertificateInfo", [&h] { kwqgateway::CertInfo c; h.getCertificateInfo(c); }},
            {"downloadCertificate", [&h] { std::string s; h.downloadCertificate(s); }},
            {"getServerConfig", [&h] { kwqgateway::ServerConfig c; h.getServerConfig(c); }},
            {"saveServerConfig", [&h] { h.saveServerConfig({}); }},
            {"getMessageConfig", [&h] { kwqgateway::MessageConfig c; h.getMessageConfig(c); }},
            {"setMessageConfig", [&h] { h.setMessageConfig({}); }},
            {"uploadGivenPfx", [&h] { std::string s; h.uploadGivenPfx(s, "", "pw"); }},
        };
    }
};

// The version answers 7 without a logon. Every guarded call gets the same refusal. Because the
// status stays STOPPED, the startServer call in the list changed nothing.
TEST_F(GateTest, BeforeALogonOnlyLogonAndTheVersionAnswer) {
    EXPECT_EQ(handler_.getServerVersion(), 7);
    for (const auto& [name, call] : guardedCalls())
        EXPECT_EQ(failure(call), "Administrator logon required.") << name;
    // Nothing was started or stopped.
    EXPECT_EQ(context().getServerStatus(), STOPPED);
}

// logon answers true only for the administrator. The account name matches in any letter case, and
// an empty domain is accepted. The cases alternate success and failure, so a failed logon after a
// successful one must close the gate again, as seen through getServerStatus. No log line may
// contain either password in UTF-8, yet each logon must be logged.
TEST_F(HandlerTest, LogonNeedsTheAdministratorsPasswordAndAFailedLogonClosesAgain) {
    CapturedLogger log("AdminIF");
    struct Case {
        const char* what;
        kwqgateway::LoginAuthInfo info;
        bool administrator;
    };
    const std::vector<Case> cases = {
        {"administrator", credentials("admin", kAdminPassword), true},
        {"administrator, name in another case, computer named by an empty domain", credentials("ADMIN", kAdminPassword, ""),
         true},
        {"wrong password", credentials("admin", L"wrong"), false},
        {"empty password", credentials("admin", L""), false},
        {"not an administrator", credentials("user", kUserPassword), false},
        {"unknown account", credentials("nobody", kAdminPassword), false},
        {"unknown domain", credentials("admin", kAdminPassword, "ELSEWHERE"), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(handler_.logon(c.info), c.administrator) << c.what;
        EXPECT_EQ(failure([this] { handler_.getServerStatus(); }).empty(), c.administrator) << c.what;
    }
    for (const auto& line : log->lines()) {
        EXPECT_EQ(line.find(toUtf8(kAdminPassword)), std::string::npos) << line;
        EXPECT_EQ(line.find(toUtf8(kUserPassword)), std::string::npos) << line;
    }
    EXPECT_TRUE(log->contains("administrator logon of ")) << "logons are logged";
}

// A name or password of a logon that this gateway cannot read as UTF-8 text
// is refused naming the field (never quoting it), and counts as a failed
// logon: a logged-on connection's methods close again.
TEST_F(HandlerTest, ALogonWhoseTextCannotBeReadIsRefusedNamingTheField) {
    CapturedLogger log("AdminIF");
    const std::string password = toUtf8(kAdminPassword);
    struct Case {
        const char* what;
        kwqgateway::LoginAuthInfo info;
        std::string refusal;
    };
    // Builds the logon from raw bytes, so the cases can carry NULs and invalid UTF-8.
    auto with = [&](std::string user, std::string domain, std::string secret) {
        kwqgateway::LoginAuthInfo info;
        info.userName = std::move(user);
        info.domain = std::move(domain);
        info.password = std::move(secret);
        return info;
    };
    // Positions count bytes from 1. The refusal for the password puts the NUL at 11, right after
    // the password's own bytes. "admin" has its NUL at byte 6, "." has its NUL at byte 2, and the
    // 0xFF in "adm\xffin" is byte 4.
    const std::vector<Case> cases = {
        {"a NUL in the password", with("admin", ".", password + std::string("\0x", 2)),
         "The password of logon holds a NUL byte at position 11."},
        {"a NUL in the name", with(std::string("admin\0x", 7), ".", password),
         "The userName of logon holds a NUL byte at position 6."},
        {"a NUL in the domain", with("admin", std::string(".\0", 2), password),
         "The domain of logon holds a NUL byte at position 2."},
        {"a name that is not UTF-8", with("adm\xffin", ".", password),
         "The userName of logon is not UTF-8 text: a malformed sequence at byte 4."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Logging on before each case shows that a refused logon also closes a connection that had
        // already logged on.
        logOn();
        EXPECT_EQ(failure([&] { handler_.logon(c.info); }), c.refusal);
        EXPECT_EQ(failure([this] { handler_.getServerStatus(); }), "Administrator logon required.");
    }
    for (const auto& line : log->lines()) EXPECT_EQ(line.find(password), std::string::npos) << line;
}

TEST_F(GateTest, LoggedOnTheMethodsAnswer) {
    // With the plain arguments of guardedCalls, only the two settings that
    // are checked before they are taken refuse.
    const std::map<std::string, std::string> refused = {
        {"saveServerConfig", "The port 0 is outside 1..65535."},
        {"setMessageConfig", "The service message end \"\" is not a date and time such as 2024-Mar-05 14:30:00."},
    };
    logOn();
    for (const auto& [name, call] : guardedCalls()) {
        const auto found = refused.find(name);
        EXPECT_EQ(failure(call), found == refused.end() ? "" : found->second) << name;
    }
    // The description starts non-empty, so the check proves the handler overwrites the out
    // argument.
    std::string description = "x";
    handler_.getServerDescription(description);
    EXPECT_EQ(description, "");
}

// Three tunnels and user sessions for two distinct names (alice twice) must give 3 connections and
// 2 users. One resource session gives 1. The policy counts must match the context after
// setDefaults. serverState is preset to 9 to show the handler writes 0 over it.
TEST_F(HandlerTest, StatisticCountsTheSessionMapsPoliciesAndTunnels) {
    logOn();
    context().addActiveTunnel(1);
    context().addActiveTunnel(2);
    context().addActiveTunnel(3);
    context().addUserSession(L"LAB\\alice", 1);
    context().addUserSession(L"LAB\\alice", 2);
    context().addUserSession(L"LAB\\bob", 3);
    context().addResourceSession(L"host1", 3389, 1);
    context().setDefaults();  // the default policies

    kwqgateway::ServerStatistic statistic;
    statistic.serverState = 9;
    handler_.getServerStatistic(statistic);
    EXPECT_EQ(statistic.totalConnections, 3);
    EXPECT_EQ(statistic.userConnected, 2);
    EXPECT_EQ(statistic.resourcenConnected, 1);
    EXPECT_EQ(statistic.connectionAuthPol, static_cast<std::int16_t>(context().getConnectionPolicies().size()));
    EXPECT_EQ(statistic.resourceAuthPol, static_cast<std::int16_t>(context().getResourcePolicies().size()));
    EXPECT_GT(statistic.connectionAuthPol, 0);
    EXPECT_GT(statistic.resourceAuthPol, 0);
    EXPECT_EQ(statistic.serverFarmMembers, 0);
    EXPECT_EQ(statistic.serverState, 0);
}

TEST_F(HandlerTest, ServerControlsReportTheStatusAndRefusePortsOutsideTheRange) {
    logOn();
    EXPECT_EQ(handler_.getServerStatus(), STOPPED);
    // The sequence walks the states: start gives LISTENING, stopListen gives RUNNING while the
    // server runs, startListen gives LISTENING again, and stopServer gives STOPPED.
    EXPECT_EQ(handler_.startServer(0), LISTENING);
    const auto port = context().getListeningPort();
    ASSERT_NE(port, 0);
    EXPECT_EQ(handler_.getServerStatus(), LISTENING);
    EXPECT_EQ(handler_.stopListen(), RUNNING);
    EXPECT_EQ(handler_.getServerStatus(), RUNNING);
    EXPECT_EQ(handler_.startListen(), LISTENING);
    EXPECT_EQ(handler_.stopServer(), STOPPED);
    EXPECT_EQ(handler_.getServerStatus(), STOPPED);

    context().setPort(0);
    // All three values are negative i16 ports and are refused as signed values. Their low 16 bits
    // would read as 65535, 32768 and 40000 (for -25536 + 65536), all inside the range, so the
    // handler must not treat them as unsigned.
    for (const std::int16_t bad : {std::int16_t(-1), std::int16_t(-32768), std::int16_t(-25536)}) {
        EXPECT_EQ(failure([&] { handler_.startServer(bad); }),
                  "The port " + std::to_string(bad) + " is outside 1..65535.");
        EXPECT_EQ(context().getPort(), 0) << "never stored";
        EXPECT_EQ(context().getServerStatus(), STOPPED) << "nothing started";
    }
    // A new port is stored and taken by the next start, not by a running
    // server; 0 keeps it.
    const auto newPort = freePortBelow32768();
    // With port 0 stored, startServer(0) still reaches LISTENING. The port it then listens on must
    // differ from newPort.
    ASSERT_EQ(handler_.startServer(0), LISTENING);
    // A port given while the server listens is stored, but the open listener keeps its old port
    // until the next stop and start.
    EXPECT_EQ(handler_.startServer(static_cast<std::int16_t>(newPort)), LISTENING);
    EXPECT_EQ(context().getPort(), newPort);
    EXPECT_NE(context().getListeningPort(), newPort);
    EXPECT_EQ(handler_.stopServer(), STOPPED);
    EXPECT_EQ(handler_.startServer(0), LISTENING);
    EXPECT_EQ(context().getListeningPort(), newPort);
    EXPECT_EQ(handler_.stopServer(), STOPPED);
}

TEST_F(HandlerTest, AfterTheServiceStopBeganTheServerControlsAreRefused) {
    logOn();
    ASSERT_EQ(handler_.startServer(0), LISTENING);
    // Closing the gate marks the service as stopping. From then on, the four controls that start
    // or stop the server or the listener are refused, and the status stays readable.
    gate_->close();
    for (const auto& call : std::vector<std::function<void()>>{[this] { handler_.stopServer(); },
                                                               [this] { handler_.startServer(0); },
                                                               [this] { handler_.startListen(); },
                                                               [this] { handler_.stopListen(); }})
        EXPECT_EQ(failure(call), "The gateway service is stopping.");
    EXPECT_EQ(context().getServerStatus(), LISTENING) << "nothing changed";
    EXPECT_EQ(handler_.getServerStatus(), LISTENING) << "reading goes on";
}

// A disconnect that matches nothing answers normally and leaves a warning
// naming what it was given (control characters shown as '?', so a name
// cannot forge a log line).
TEST_F(HandlerTest, DisconnectsOfUnknownSessionsAndUsersAnswerNormallyAndAreLogged) {
    // A cookie or name that matches nothing logs a warning and does not throw. The cookie is
    // quoted as given, in either letter case, with the newline shown as '?'. The non-ASCII name is
    // logged as its UTF-8 bytes. getCurrentSessions replaces the one-element vector, leaving it
    // empty when no tunnel is open.
    CapturedLogger log("appcontext");
    logOn();
    handler_.disconnectSession("0a1b2c3d-0000-0000-0000-000000000000");
    handler_.disconnectSession("");
    handler_.disconnectSession("0A1B2C3D-0000-0000-0000-000000000000\nforged");
    handler_.disconnectUser("LAB\\nobody");
    handler_.disconnectUser("jos\xc3\xa9");
    std::vector<kwqgateway::ConnectionStatistic> sessions(1);
    handler_.getCurrentSessions(sessions);
    EXPECT_TRUE(sessions.empty());
    for (const std::string line :
         {"disconnectSession: the connection cookie \"0a1b2c3d-0000-0000-0000-000000000000\" matches no open tunnel; "
          "nothing was ended",
          "disconnectSession: the connection cookie \"\" matches no open tunnel; nothing was ended",
          "disconnectSession: the connection cookie \"0A1B2C3D-0000-0000-0000-000000000000?forged\" matches no open "
          "tunnel; nothing was ended",
          "disconnectUser: the name LAB\\nobody matches no open tunnel; nothing was ended",
          "disconnectUser: the name jos\xc3\xa9 matches no open tunnel; nothing was ended"})
        EXPECT_TRUE(log->hasLevelled("WARN " + line)) << line << "\n" << ::testing::PrintToString(log->lines());
}

// disconnectUser and disconnectSession read their argument as UTF-8, as
// every Thrift client sends it; what is no UTF-8 text is refused naming the
// field, and ends nothing. A cookie outside ASCII is logged as the text it
// is.
TEST_F(HandlerTest, ADisconnectArgumentThatIsNoUtf8TextIsRefused) {
    CapturedLogger log("appcontext");
    logOn();
    // 0xE9 starts a multibyte UTF-8 sequence but has nothing after it, so byte 4 is malformed. The
    // NUL in "carl\0x" is byte 5.
    EXPECT_EQ(failure([this] { handler_.disconnectUser("jos\xe9"); }),
              "The userName of disconnectUser is not UTF-8 text: a malformed sequence at byte 4.");
    EXPECT_EQ(failure([this] { handler_.disconnectUser(std::string("carl\0x", 6)); }),
              "The userName of disconnectUser holds a NUL byte at position 5.");
    // The cookie has 35 characters, so each appended sequence starts at byte 36. That byte is what
    // the refusals name: a lone 0xFF, an overlong form, an encoded surrogate, and F4 90 80 80,
    // which lies above U+10FFFF.
    const std::string cookie = "0a1b2c3d-0000-0000-0000-00000000000";
    const std::string notUtf8 = "The connectionCookie of disconnectSession is not UTF-8 text: a malformed sequence at byte ";
    const std::vector<std::pair<std::string, std::string>> refused = {
        {cookie + "\xff", notUtf8 + "36."},
        {cookie + "\xc0\xb0", notUtf8 + "36."},      // an overlong '0'
        {cookie + "\xed\xa0\x80", notUtf8 + "36."},  // an encoded surrogate
        {cookie + "\xf4\x90\x80\x80", notUtf8 + "36."},
        {std::string("0a1b\0", 5), "The connectionCookie of disconnectSession holds a NUL byte at position 5."},
    };
    for (const auto& [field, refusal] : refused) EXPECT_EQ(failure([&] { handler_.disconnectSession(field); }), refusal);
    // No warning from the lookup appears, so a refused cookie never reaches the search for a
    // tunnel.
    EXPECT_FALSE(log->has("disconnectSession:")) << "nothing looked up";

    // The same 35 characters followed by a valid two-byte é are looked up, and the warning quotes
    // the é unchanged.
    handler_.disconnectSession(cookie + "\xc3\xa9");
    EXPECT_TRUE(log->hasLevelled("WARN disconnectSession: the connection cookie \"" + cookie +
                                 "\xc3\xa9\" matches no open tunnel; nothing was ended"))
        << ::testing::PrintToString(log->lines());
}

// Only tunnel states 3, 4 and 5 produce a statistic; the other states tried, including 0 and 99,
// return false. Names become Base64 UTF-16 with a terminator and keep characters above U+00FF.
// Durations go from microseconds to whole seconds, cutting off the rest: 61999999 becomes 61, and
// 999999 becomes 0. A byte count above 2^32, here 5000000000, must survive. A port of 65535
// travels as the i16 -1.
TEST(ConnectionStatisticTest, OnlyAuthorisedTunnelsAreListedWithTheirTextForms) {
    SessionInfo session;
    session.connectionCookie = L"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";
    session.connectionID = L"17";
    session.userName = L"LAB\\J\u00fcrgen";
    session.connectedOn = 1700000000;
    session.connectionDuration = 61999999;  // microseconds: 61 whole seconds
    session.inactiveDuration = 999999;
    session.targetComputer = L"h\u00f6st\u4e2d";
    session.clientIP = L"::ffff:10.0.0.7";
    session.port = 3389;
    session.protocol = 0;
    session.byteSent = 5000000000ull;
    session.bytesReceived = 12;

    for (const std::int32_t state : {1, 2, 6, 7, 8, 0, 99}) {
        session.tunnelState = state;
        kwqgateway::ConnectionStatistic out;
        EXPECT_FALSE(toConnectionStatistic(session, out)) << state;
    }
    for (const std::int32_t state : {3, 4, 5}) {
        session.tunnelState = state;
        kwqgateway::ConnectionStatistic out;
        ASSERT_TRUE(toConnectionStatistic(session, out)) << state;
        EXPECT_EQ(out.connectionCookie, "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9");
        EXPECT_EQ(out.connectionID, "17");
        EXPECT_EQ(out.userID, "AAA=");
        EXPECT_EQ(fromBase64Utf16(out.userName), L"LAB\\J\u00fcrgen");
        EXPECT_EQ(out.userName, toBase64Utf16WithTerminator(L"LAB\\J\u00fcrgen"));
        EXPECT_EQ(fromBase64Utf16(out.targetComputer), L"h\u00f6st\u4e2d") << "kept above U+00FF";
        EXPECT_EQ(out.clientIP, "::ffff:10.0.0.7");
        EXPECT_EQ(out.connectedOn, 1700000000);
        EXPECT_EQ(out.connectionDuration, 61);
        EXPECT_EQ(out.inactiveDuration, 0);
        EXPECT_EQ(out.port, 3389);
        EXPECT_EQ(out.protocol, 0);
        EXPECT_EQ(out.byteSent, 5000000000ll);
        EXPECT_EQ(out.bytesReceived, 12);
    }
    // Ports travel as their low 16 bits.
    session.port = 65535;
    kwqgateway::ConnectionStatistic out;
    ASSERT_TRUE(toConnectionStatistic(session, out));
    EXPECT_EQ(out.port, -1);
}

}  // namespace
}  // namespace kwq::testing
