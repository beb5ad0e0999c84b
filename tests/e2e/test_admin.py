"""The administration interface of the built program, from Debian's own
Python with python3-thrift and the generated package: TLS 1.2 and 1.3 only,
the administrator logon per connection, every status, statistics, session and
server-control method, the bytes of a call and its reply, exception replies,
several clients at once, a start whose admin port is taken, and a stop with
clients connected."""

import os
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import adminif  # noqa: E402
import gateway as gw  # noqa: E402
import rpchttp as rh  # noqa: E402
from adminif import TApplicationException, TMessageType, ttypes  # noqa: E402

ADMIN = ("admin", "Adm1n-Pass")
USER = ("user", "Us3r-Pass")
LOGON_REQUIRED = "Administrator logon required."
STOP_BOUND = 15.0

STOPPED, RUNNING, LISTENING = 0, 1, 2


def add_accounts(machine):
    machine.add_account(ADMIN[0], ADMIN[1], groups=["BUILTIN\\Administrators"])
    machine.add_account(USER[0], USER[1], groups=["BUILTIN\\Users"])
    for domain, user, password in (rh.ALICE, rh.BOB):
        machine.add_account(user, password, domain=domain)


def start_gateway(case, **machine_args):
    """A gateway of its own for one test; stopped and checked at the end."""
    machine = gw.Machine(port=gw.free_port(), log_level=0, **machine_args)
    case.addCleanup(machine.cleanup)
    add_accounts(machine)
    gateway = gw.Gateway(machine)
    case.addCleanup(gateway.kill)
    gateway.start()
    return machine, gateway


def port_below_32768():
    """A free port that fits the interface's i16 port argument (the system
    hands out ports above 32767)."""
    for port in range(20000 + os.getpid() % 10000, 32768):
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            try:
                s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
                s.bind(("::", port))
                return port
            except OSError:
                continue
    raise gw.HarnessError("no free port below 32768")


def call_bytes(method, args, seqid):
    """A strict CALL message of a generated args struct."""
    from thrift.protocol import TBinaryProtocol
    from thrift.transport import TTransport
    buffer = TTransport.TMemoryBuffer()
    protocol = TBinaryProtocol.TBinaryProtocol(buffer)
    protocol.writeMessageBegin(method, TMessageType.CALL, seqid)
    args.write(protocol)
    protocol.writeMessageEnd()
    return buffer.getvalue()


def guarded_calls():
    """Every method but logon and getServerVersion, with plain arguments."""
    return [
        ("getServerDescription", lambda c: c.getServerDescription()),
        ("getServerStatus", lambda c: c.getServerStatus()),
        ("getServerStatistic", lambda c: c.getServerStatistic()),
        ("getCurrentSessions", lambda c: c.getCurrentSessions()),
        ("disconnectSession", lambda c: c.disconnectSession("00000000-0000-0000-0000-000000000000")),
        ("disconnectUser", lambda c: c.disconnectUser("LAB\\alice")),
        ("stopServer", lambda c: c.stopServer()),
        ("startServer", lambda c: c.startServer(0)),
        ("startListen", lambda c: c.startListen()),
        ("stopListen", lambda c: c.stopListen()),
        ("getServerPolicy", lambda c: c.getServerPolicy()),
        ("setServerPolicy", lambda c: c.setServerPolicy(ttypes.ServerPolicies([], []))),
        ("getNextCapUID", lambda c: c.getNextCapUID()),
        ("getNextRapUID", lambda c: c.getNextRapUID()),
        ("saveConfig", lambda c: c.saveConfig()),
        ("createselfSignedCertificate", lambda c: c.createselfSignedCertificate("host")),
        ("uploadGivenPem", lambda c: c.uploadGivenPem("")),
        ("getCertificateInfo", lambda c: c.getCertificateInfo()),
        ("downloadCertificate", lambda c: c.downloadCertificate()),
        ("getServerConfig", lambda c: c.getServerConfig()),
        ("saveServerConfig", lambda c: c.saveServerConfig(ttypes.ServerConfig(443, 30))),
        ("getMessageConfig", lambda c: c.getMessageConfig()),
        ("setMessageConfig", lambda c: c.setMessageConfig(ttypes.MessageConfig())),
        ("uploadGivenPfx", lambda c: c.uploadGivenPfx("", "pw")),
    ]


class AdminInterfaceTest(unittest.TestCase):
    """One gateway for the cases that change nothing of it."""

    @classmethod
    def setUpClass(cls):
        cls.machine = gw.Machine(port=gw.free_port(), log_level=0)
        cls.addClassCleanup(cls.machine.cleanup)
        add_accounts(cls.machine)
        cls.gateway = gw.Gateway(cls.machine)
        cls.addClassCleanup(cls.gateway.kill)
        cls.gateway.start()
        cls.addClassCleanup(rh.check_stops_cleanly, cls.gateway)

    def client(self):
        client = adminif.AdminClient(self.machine.admin_port)
        self.addCleanup(client.close)
        return client

    def logged_on(self):
        client = self.client()
        self.assertTrue(client.logon(*ADMIN))
        return client

    def assert_exception_reply(self, call, text, kind=TApplicationException.UNKNOWN):
        with self.assertRaises(TApplicationException) as raised:
            call()
        self.assertEqual((raised.exception.type, raised.exception.message), (kind, text))

    def test_before_a_logon_only_logon_and_the_version_answer(self):
        # Any other call is refused with its reason and ends the connection.
        for name, call in guarded_calls():
            with self.subTest(method=name):
                client = self.client()
                self.assertEqual(client.calls.getServerVersion(), 7)
                self.assert_exception_reply(lambda: call(client.calls), LOGON_REQUIRED)
                with self.assertRaises(Exception):
                    client.calls.getServerVersion()

    def test_logon_checks_the_account_store_and_counts_for_its_connection_only(self):
        cases = [
            ("wrong password", (ADMIN[0], "wrong"), False),
            ("not an administrator", USER, False),
            ("unknown account", ("nobody", ADMIN[1]), False),
            ("administrator", ADMIN, True),
        ]
        client = self.client()
        for what, credentials, expected in cases:
            with self.subTest(what):
                self.assertIs(client.logon(*credentials), expected)
        self.assertEqual(client.calls.getServerStatus(), LISTENING)
        self.assert_exception_reply(self.client().calls.getServerStatus, LOGON_REQUIRED)
        # A failed logon closes the connection's methods again.
        self.assertFalse(client.logon(ADMIN[0], "wrong"))
        self.assert_exception_reply(client.calls.getServerStatus, LOGON_REQUIRED)
        self.assertNotIn(ADMIN[1], self.machine.log_text())
        self.assertIn("administrator logon of ", self.machine.log_text())

    def test_status_statistics_and_sessions(self):
        client = self.logged_on()
        self.assertEqual(client.calls.getServerVersion(), 7)
        self.assertEqual(client.calls.getServerDescription(), "")
        self.assertEqual(client.calls.getServerStatus(), LISTENING)
        statistic = client.calls.getServerStatistic()
        self.assertEqual((statistic.totalConnections, statistic.userConnected, statistic.resourcenConnected,
                          statistic.serverFarmMembers, statistic.serverState), (0, 0, 0, 0, 0))
        self.assertGreaterEqual(statistic.connectionAuthPol, 0)
        self.assertEqual(client.calls.getCurrentSessions(), [])

    def test_a_virtual_connection_without_a_tunnel_is_not_listed_and_disconnects_answer(self):
        client = self.logged_on()
        cookie = rh.random_cookie()
        with rh.open_in_channel(self.machine.port, rh.ntlm_for(rh.ALICE), cookie), \
                rh.open_out_channel(self.machine.port, rh.ntlm_for(rh.ALICE), cookie) as out_channel:
            out_channel.read_exact(len(rh.OUT_CHANNEL_START))
            self.assertEqual(client.calls.getCurrentSessions(), [])
            self.assertIsNone(client.calls.disconnectSession(str(cookie)))
            self.assertIsNone(client.calls.disconnectUser("LAB\\alice"))
            self.assertIsNone(client.calls.disconnectUser("nobody"))
        self.assertEqual(client.calls.getServerStatus(), LISTENING)

    def test_the_raw_version_call_and_its_reply(self):
        sock = adminif.tls_socket(self.machine.admin_port)
        self.addCleanup(sock.close)
        call = bytes.fromhex("80010001" "00000010") + b"getServerVersion" + bytes.fromhex("00000001" "00")
        self.assertEqual(len(call), 29)
        expected = bytes.fromhex("80010002" "00000010") + b"getServerVersion" + bytes.fromhex(
            "00000001" "060000" "0007" "00")
        self.assertEqual(len(expected), 34)
        sock.sendall(call)
        self.assertEqual(adminif.recv_exact(sock, 34), expected)
        sock.settimeout(0.3)
        with self.assertRaises(socket.timeout):
            sock.recv(1)
        # The old header without the version word is read too; the reply
        # has the strict header.
        sock.settimeout(15)
        sock.sendall(adminif.message("getServerVersion", TMessageType.CALL, 9, strict=False))
        self.assertEqual(adminif.recv_exact(sock, 34), expected[:24] + bytes.fromhex("00000009") + expected[28:])

    def test_exception_replies_keep_the_connection(self):
        sock = adminif.tls_socket(self.machine.admin_port)
        self.addCleanup(sock.close)
        from kwqgateway import AdminService, RADUAdminService
        logon = AdminService.logon_args(ttypes.LoginAuthInfo(userName=ADMIN[0], domain=".", password=ADMIN[1]))
        sock.sendall(call_bytes("logon", logon, 5))
        self.assertEqual(adminif.read_message(sock)[:3], ("logon", TMessageType.REPLY, 5))
        self.assertEqual(adminif.recv_exact(sock, 4), bytes.fromhex("02000001") + b"")
        self.assertEqual(adminif.recv_exact(sock, 1), b"\x00")

        sock.sendall(adminif.message("noSuchMethod", TMessageType.CALL, 3, body=b"\x08\x00\x01\x00\x00\x00\x05\x00"))
        name, kind, seqid, error = adminif.read_message(sock)
        self.assertEqual((name, kind, seqid), ("noSuchMethod", TMessageType.EXCEPTION, 3))
        self.assertEqual((error.type, error.message),
                         (TApplicationException.UNKNOWN_METHOD, "Invalid method name: 'noSuchMethod'"))
        # A handler's failure: type 0 with its text.
        sock.sendall(adminif.message("startServer", TMessageType.CALL, 4, body=b"\x06\x00\x01\xff\xff\x00"))
        name, kind, seqid, error = adminif.read_message(sock)
        self.assertEqual((name, kind, seqid), ("startServer", TMessageType.EXCEPTION, 4))
        self.assertEqual((error.type, error.message),
                         (TApplicationException.UNKNOWN, "The port -1 is outside 1..65535."))
        # A void method's reply: the empty result struct.
        sock.sendall(call_bytes("disconnectUser", RADUAdminService.disconnectUser_args("nobody"), 6))
        self.assertEqual(adminif.read_message(sock)[:3], ("disconnectUser", TMessageType.REPLY, 6))
        self.assertEqual(adminif.recv_exact(sock, 1), b"\x00")
        sock.sendall(call_bytes("noSuchMethod", RADUAdminService.getServerStatistic_args(), 7))
        self.assertEqual(adminif.read_message(sock)[:2], ("noSuchMethod", TMessageType.EXCEPTION))
        sock.sendall(call_bytes("getServerStatistic", RADUAdminService.getServerStatistic_args(), 8))
        self.assertEqual(adminif.read_message(sock)[:3], ("getServerStatistic", TMessageType.REPLY, 8))

    def test_tls_1_2_and_1_3_only_without_renegotiation(self):
        for version, accepted in (("tls1", False), ("tls1_1", False), ("tls1_2", True), ("tls1_3", True)):
            with self.subTest(version=version):
                ok, output, protocol = gw.tls_handshake("127.0.0.1", self.machine.admin_port, version)
                self.assertEqual(ok, accepted, output[-2000:])
        ok, output, protocol = gw.tls_handshake("::1", self.machine.admin_port, "tls1_3")
        self.assertTrue(ok, "IPv6 loopback: " + output[-2000:])
        result = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % self.machine.admin_port,
                                 "-tls1_2"], input="R\n", capture_output=True, text=True, errors="replace",
                                timeout=30, env=gw.clean_env())
        output = result.stdout + result.stderr
        self.assertIn("RENEGOTIATING", output)
        self.assertIn("no renegotiation", output)

    def test_clients_are_served_at_the_same_time(self):
        # One connection that sends nothing holds up nobody.
        idle = adminif.tls_socket(self.machine.admin_port)
        self.addCleanup(idle.close)
        answers = []
        failures = []

        def work():
            try:
                with adminif.AdminClient(self.machine.admin_port) as client:
                    if not client.logon(*ADMIN):
                        failures.append("logon refused")
                        return
                    for _ in range(20):
                        client.calls.getServerStatistic()
                        answers.append(client.calls.getServerStatus())
            except Exception as e:  # noqa: BLE001 - reported below
                failures.append(repr(e))

        threads = [threading.Thread(target=work) for _ in range(3)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        self.assertEqual(failures, [])
        self.assertEqual(answers, [LISTENING] * 60)


class AdminServerControlTest(unittest.TestCase):
    def test_stop_and_start_listen_and_the_server(self):
        machine, gateway = start_gateway(self)
        with adminif.AdminClient(machine.admin_port) as client:
            self.assertTrue(client.logon(*ADMIN))
            self.assertEqual(client.calls.stopListen(), RUNNING)
            self.assertEqual(client.calls.getServerStatus(), RUNNING)
            ok, output, _ = gw.tls_handshake("127.0.0.1", machine.port, "tls1_2", timeout=3)
            self.assertFalse(ok, "accepted while paused")
            self.assertEqual(client.calls.startListen(), LISTENING)
            self.assertEqual(client.calls.getServerStatus(), LISTENING)
            self.assertTrue(gw.tls_handshake("127.0.0.1", machine.port, "tls1_2")[0])

            self.assertEqual(client.calls.stopServer(), STOPPED)
            self.assertEqual(client.calls.getServerStatus(), STOPPED)
            self.assertFalse(gw.port_accepts("127.0.0.1", machine.port))
            self.assertEqual(client.calls.startListen(), STOPPED)
            self.assertEqual(client.calls.startServer(0), LISTENING)
            self.assertTrue(gw.tls_handshake("127.0.0.1", machine.port, "tls1_2")[0])

            # A new port waits for the next start; a port outside 1..65535
            # is refused and changes nothing.
            new_port = port_below_32768()
            for bad in (-1, -32768):
                with self.assertRaises(TApplicationException) as raised:
                    client.calls.startServer(bad)
                self.assertEqual(raised.exception.message, "The port %d is outside 1..65535." % bad)
            self.assertEqual(client.calls.startServer(new_port), LISTENING)
            self.assertTrue(gw.port_accepts("127.0.0.1", machine.port))
            self.assertFalse(gw.port_accepts("127.0.0.1", new_port))
            self.assertEqual(client.calls.stopServer(), STOPPED)
            self.assertEqual(client.calls.startServer(0), LISTENING)
            self.assertTrue(gw.wait_until(lambda: gw.port_accepts("127.0.0.1", new_port), 10))
            self.assertFalse(gw.port_accepts("127.0.0.1", machine.port))
        machine.port = new_port
        rh.check_stops_cleanly(gateway)

    def test_the_gateway_stops_cleanly_with_admin_clients_connected(self):
        machine, gateway = start_gateway(self)
        logged_on = adminif.AdminClient(machine.admin_port)
        self.addCleanup(logged_on.close)
        self.assertTrue(logged_on.logon(*ADMIN))
        not_logged_on = adminif.AdminClient(machine.admin_port)
        self.addCleanup(not_logged_on.close)
        self.assertEqual(not_logged_on.calls.getServerVersion(), 7)
        no_handshake = socket.create_connection(("127.0.0.1", machine.admin_port))
        self.addCleanup(no_handshake.close)
        started = time.monotonic()
        rh.check_stops_cleanly(gateway, timeout=STOP_BOUND)
        self.assertLess(time.monotonic() - started, STOP_BOUND)

    def test_a_taken_admin_port_leaves_the_gateway_running_without_it(self):
        admin_port = gw.free_port()
        with gw.PortHolder(admin_port):
            machine, gateway = start_gateway(self, admin_port=admin_port)
            self.assertIn("The admin server could not start: Could not bind", machine.log_text())
            self.assertTrue(gw.tls_handshake("127.0.0.1", machine.port, "tls1_2")[0])
            rh.check_stops_cleanly(gateway)


if __name__ == "__main__":
    unittest.main()
