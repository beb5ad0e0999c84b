"""An administrator's disconnect ends a tunnel for real: a client of its own
(the tsgprobe program, which goes on calling after the receive pipe's final
PDU, as FreeRDP does not) relays through the gateway to a host on loopback;
the Python Thrift client disconnects it by disconnectSession and by
disconnectUser. The host sees its connection closed, a SendToServer
afterwards is refused and reaches nothing, and the connection count and the
session list agree that the tunnel is gone. disconnectUser takes the
account's name in every form a logon takes (the name alone, ".\\name", the
computer name in any case) and ends all of the account's tunnels and no
other; a name that matches no tunnel ends nothing and is logged.

The gateway's end waits for no client: with a client that stopped reading
its OUT channel (a large window announced, so that the gateway's writes to
it stall in TCP) and a host that keeps writing, a disconnect and the
service stop close the host connection at once, and the gateway lets go of
what it holds for that client soon after.

Also: at start, a resource policy that admits every host and every port is
named in a warning in the event log and on the terminal."""

import itertools
import os
import signal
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

ADMIN = ("admin", "Adm1n-Pass")
CARL = (".", "carl", "Carl-Pw3")  # an account of the computer itself
# Accounts of the computer whose names are not ASCII, with names of each that
# a logon takes for them.
NON_ASCII = [((".", "jos\u00e9", "Jose-Pw1"), ["jos\u00e9", "JOS\u00c9", ".\\Jos\u00e9"]),
             ((".", "\u0130lker", "Ilker-Pw2"), ["\u0130lker", "\u0130LKER"]),
             ((".", "\u0438\u0432\u0430\u043d", "Ivan-Pw3"),
              ["\u0438\u0432\u0430\u043d", "\u0418\u0412\u0410\u041d", ".\\\u0418\u0432\u0430\u043d"])]
BOUND = 10.0
CONNECTION_ABORTED = 1236  # E_PROXY_CONNECTIONABORTED
# A receive window that the gateway's writes cannot use up before every
# buffer on the way to a client that reads nothing is full.
LARGE_WINDOW = 64 * 1024 * 1024
# How soon the host must see its connection closed once the gateway ends the tunnel.
HOST_CLOSE_BOUND = 1.0
# How soon the gateway lets go of the channels of a client that reads
# nothing once it ended the tunnel.
DROP_BOUND = 5.0
OPEN_POLICY_WARNING = 'The resource policy "Allow Users" admits its groups to every host and every port'


class LoopbackHost:
    """A desktop host stand-in: accepts one connection on 127.0.0.1, keeps
    what it receives and notes when the gateway closes it."""

    # How long the connection may stay silent before the host gives up.
    patience = BOUND * 3

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.received = b""
        self.closed = threading.Event()
        self.accepted = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        self.listener.settimeout(BOUND * 3)
        try:
            conn, _ = self.listener.accept()
        except OSError:
            return
        self.accepted.set()
        with conn:
            conn.settimeout(self.patience)
            self._talk(conn)
        self.closed.set()

    def _talk(self, conn):
        while True:
            try:
                data = conn.recv(4096)
            except OSError:
                break
            if not data:
                break
            self.received += data

    def close(self):
        self.listener.close()
        self.thread.join(BOUND * 3 + self.patience)


class StreamingHost(LoopbackHost):
    """A desktop host stand-in that sends without end once the gateway
    connects and reads nothing; `closed` is set once a write fails, that is
    once the gateway closed the connection (or after `patience` without
    progress)."""

    patience = BOUND * 6

    def __init__(self):
        self.sent = 0
        super().__init__()

    def _talk(self, conn):
        chunk = bytes(range(256)) * 16
        try:
            while True:
                conn.sendall(chunk)
                self.sent += len(chunk)
        except OSError:
            pass

    def wait_stalled(self, quiet=1.0, bound=BOUND * 3):
        """Waits until nothing more went out for `quiet` seconds: every
        buffer on the way to a client that reads nothing is full."""
        last, since = -1, time.monotonic()
        deadline = since + bound
        while time.monotonic() < deadline:
            if self.sent != last:
                last, since = self.sent, time.monotonic()
            elif time.monotonic() - since >= quiet:
                return True
            time.sleep(0.05)
        return False


def _tcp_rows():
    """(local port, remote port, inode) of every TCP socket of the machine."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as rows:
            next(rows)
            for row in rows:
                fields = row.split()
                yield int(fields[1].rsplit(":", 1)[1], 16), int(fields[2].rsplit(":", 1)[1], 16), fields[9]


def gateway_sockets_of(process, gateway_port):
    """How many sockets the gateway still holds of the connections a client
    process opened to it (a socket the gateway let go of but the kernel
    still drains has no inode)."""
    inodes = set()
    for fd in os.listdir("/proc/%d/fd" % process.pid):
        target = os.readlink("/proc/%d/fd/%s" % (process.pid, fd))
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    rows = list(_tcp_rows())
    client_ports = {local for local, remote, inode in rows if inode in inodes and remote == gateway_port}
    return sum(1 for local, remote, inode in rows if local == gateway_port and remote in client_ports and inode != "0")


class Probe:
    """The tunnel client, driven line by line."""

    def __init__(self, gateway_port, host_port, log_path, account=rh.ALICE, window=None):
        domain, user, password = account
        self.log = open(log_path, "wb")
        args = [os.environ["KWQ_TSG_PROBE"], str(gateway_port), user, domain, password, str(host_port)]
        if window is not None:
            args.append(str(window))
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.log, text=True, bufsize=1)
        self.lines = []
        self.cond = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            with self.cond:
                self.lines.append(line.strip())
                self.cond.notify_all()

    def wait_line(self, prefix, timeout=BOUND):
        """The first line starting with prefix that arrives within timeout."""
        with self.cond:
            self.cond.wait_for(lambda: any(l.startswith(prefix) for l in self.lines), timeout)
            return next((l for l in self.lines if l.startswith(prefix)), None)

    def send(self, text):
        self.command("send %s" % text)

    def command(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write("quit\n")
                self.proc.stdin.flush()
                self.proc.wait(BOUND)
            except (OSError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()
        self.log.close()


def stalled_tunnel(case, machine, gateway, window=LARGE_WINDOW):
    """A tunnel whose client stopped reading its OUT channel, to a host that
    keeps writing: once the host's writes stall, every buffer between the
    host and the client is full. With a large window announced the
    gateway's writes to the client stall in TCP; with FreeRDP's (None) the
    gateway waits for an acknowledgement that never comes."""
    host = StreamingHost()
    case.addCleanup(host.close)
    probe = Probe(machine.port, host.port, machine.tmp / ("tsgprobe-%d.log" % host.port), window=window)
    case.addCleanup(probe.stop)
    case.assertEqual(probe.wait_line("relaying") or probe.wait_line("failed", 0), "relaying", gateway.diagnostics())
    probe.command("stop-reading")
    case.assertEqual(probe.wait_line("reading-stopped"), "reading-stopped")
    case.assertTrue(host.wait_stalled(), "the host's writes never stalled")
    case.assertFalse(host.closed.is_set(), "the host connection ended before the gateway ended the tunnel")
    return host, probe


@unittest.skipUnless(os.environ.get("KWQ_TSG_PROBE"), "the tsgprobe program is not named")
class AdminDisconnectTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.machine = gw.Machine(port=gw.free_port(), extra_config=gw.policy_config(), log_level=20000)  # INFO
        cls.machine.add_account(ADMIN[0], ADMIN[1], groups=["BUILTIN\\Administrators"])
        for domain, user, password in [rh.ALICE, CARL] + [account for account, _ in NON_ASCII]:
            cls.machine.add_account(user, password, domain=domain)
        cls.gateway = gw.Gateway(cls.machine)
        cls.gateway.start()

    @classmethod
    def tearDownClass(cls):
        cls.gateway.kill()
        cls.machine.cleanup()

    def relay(self, account=rh.ALICE):
        host = LoopbackHost()
        self.addCleanup(host.close)
        probe = Probe(self.machine.port, host.port, self.machine.tmp / ("tsgprobe-%d.log" % host.port), account)
        self.addCleanup(probe.stop)
        self.assertEqual(probe.wait_line("relaying") or probe.wait_line("failed", 0), "relaying",
                         self.gateway.diagnostics())
        probe.send("before")
        self.assertEqual(probe.wait_line("sent"), "sent 0")
        self.assertTrue(gw.wait_until(lambda: host.received == b"before", BOUND))
        return host, probe

    def check_disconnect(self, disconnect):
        host, probe = self.relay()
        with adminif.AdminClient(self.machine.admin_port) as admin:
            self.assertTrue(admin.logon(*ADMIN))
            sessions = admin.calls.getCurrentSessions()
            self.assertEqual(len(sessions), 1, sessions)
            self.assertEqual(admin.calls.getServerStatistic().totalConnections, 1)

            disconnect(admin, sessions[0])
            self.assertTrue(host.closed.wait(BOUND), "the host connection stays open")
            self.assertEqual(probe.wait_line("pipe-end"), "pipe-end %d" % CONNECTION_ABORTED)
            probe.lines.clear()
            probe.send("after")
            self.assertEqual(probe.wait_line("sent"), "sent %d" % CONNECTION_ABORTED)
            self.assertEqual(host.received, b"before")
            self.assertEqual(admin.calls.getCurrentSessions(), [])
            self.assertEqual(admin.calls.getServerStatistic().totalConnections, 0)

    def test_disconnect_session_ends_the_tunnel(self):
        self.check_disconnect(lambda admin, session: admin.calls.disconnectSession(session.connectionCookie))

    def test_disconnect_user_ends_the_tunnel(self):
        self.check_disconnect(lambda admin, session: admin.calls.disconnectUser(adminif.utf16_base64(session.userName)))

    def test_a_disconnect_closes_the_host_of_a_client_that_stopped_reading_at_once(self):
        disconnects = {
            "disconnectSession": lambda admin, session: admin.calls.disconnectSession(session.connectionCookie),
            "disconnectUser": lambda admin, session: admin.calls.disconnectUser(
                adminif.utf16_base64(session.userName)),
        }
        # With FreeRDP's window the gateway's writes wait for the window, and
        # what it still writes (the pipe's final PDU) fits the sockets' buffers.
        windows = {"large": LARGE_WINDOW, "FreeRDP's": None}
        for (name, disconnect), window in itertools.product(disconnects.items(), windows):
            with self.subTest(disconnect=name, window=window):
                host, probe = stalled_tunnel(self, self.machine, self.gateway, windows[window])
                self.assertEqual(gateway_sockets_of(probe.proc, self.machine.port), 2)  # IN and OUT
                with adminif.AdminClient(self.machine.admin_port) as admin:
                    self.assertTrue(admin.logon(*ADMIN))
                    sessions = admin.calls.getCurrentSessions()
                    self.assertEqual(len(sessions), 1, sessions)
                    disconnect(admin, sessions[0])
                    self.assertTrue(host.closed.wait(HOST_CLOSE_BOUND),
                                    "the host connection stays open\n" + self.gateway.diagnostics())
                    self.assertEqual(admin.calls.getCurrentSessions(), [])
                if window == "large":
                    # What stays queued for a client that reads nothing is
                    # dropped: the gateway lets go of its channels.
                    self.assertTrue(gw.wait_until(lambda: gateway_sockets_of(probe.proc, self.machine.port) == 0,
                                                  DROP_BOUND),
                                    "the channels of the client are still held\n" + self.gateway.diagnostics())
                probe.stop()

    def test_disconnect_user_takes_every_form_of_the_account_name(self):
        # Three tunnels of the computer's account carl and one of LAB\alice;
        # disconnectUser with each name a logon takes for carl ends carl's
        # three and leaves alice's.
        computer = socket.gethostname().upper()[:15]
        forms = ["carl", ".\\carl", computer.lower() + "\\carl", computer + "\\CARL", "CaRl"]
        for form in forms:
            with self.subTest(form=form):
                alice_host, alice = self.relay()
                carls = [self.relay(CARL) for _ in range(3)]
                with adminif.AdminClient(self.machine.admin_port) as admin:
                    self.assertTrue(admin.logon(*ADMIN))
                    self.assertEqual(admin.calls.getServerStatistic().totalConnections, 4)
                    admin.calls.disconnectUser(form)
                    for host, probe in carls:
                        self.assertTrue(host.closed.wait(BOUND), "a tunnel of carl stays open")
                        self.assertEqual(probe.wait_line("pipe-end"), "pipe-end %d" % CONNECTION_ABORTED)
                    self.assertTrue(gw.wait_until(
                        lambda: admin.calls.getServerStatistic().totalConnections == 1, BOUND))
                    sessions = admin.calls.getCurrentSessions()
                    self.assertEqual([adminif.utf16_base64(s.userName) for s in sessions], ["LAB\\alice"])
                    self.assertFalse(alice_host.closed.is_set())
                    self.assertIsNone(alice.wait_line("pipe-end", 0))
                    alice.lines.clear()
                    alice.send("still")
                    self.assertEqual(alice.wait_line("sent"), "sent 0")
                for host, probe in [(alice_host, alice)] + carls:
                    probe.stop()
                ok, what = adminif.wait_nothing_open(self.machine.admin_port, ADMIN, BOUND)
                self.assertTrue(ok, what)

    def test_disconnect_user_finds_accounts_whose_names_are_not_ascii(self):
        # The Python client sends the name as UTF-8, as every Thrift client
        # does; each form a logon takes ends the account's tunnel and leaves
        # LAB\alice's.
        for account, forms in NON_ASCII:
            for form in forms:
                with self.subTest(form=form):
                    alice_host, alice = self.relay()
                    host, probe = self.relay(account)
                    with adminif.AdminClient(self.machine.admin_port) as admin:
                        self.assertTrue(admin.logon(*ADMIN))
                        admin.calls.disconnectUser(form)
                        self.assertTrue(host.closed.wait(BOUND), "the tunnel of %s stays open" % account[1])
                        self.assertEqual(probe.wait_line("pipe-end"), "pipe-end %d" % CONNECTION_ABORTED)
                        self.assertTrue(gw.wait_until(
                            lambda: admin.calls.getServerStatistic().totalConnections == 1, BOUND))
                        self.assertFalse(alice_host.closed.is_set())
                    for probe_of in (alice, probe):
                        probe_of.stop()
                    ok, what = adminif.wait_nothing_open(self.machine.admin_port, ADMIN, BOUND)
                    self.assertTrue(ok, what)
        self.assertTrue("disconnectUser: ended 1 tunnel(s) of the account \u0418\u0412\u0410\u041d"
                        in self.machine.log_text(), "the log names the account as given")

    def test_disconnect_user_with_a_name_of_nobody_ends_nothing_and_says_so(self):
        host, probe = self.relay()
        with adminif.AdminClient(self.machine.admin_port) as admin:
            self.assertTrue(admin.logon(*ADMIN))
            for name in ("carl", "LAB\\alicia", "OTHER\\alice"):
                admin.calls.disconnectUser(name)
                self.assertTrue(gw.wait_until(
                    lambda: "disconnectUser: the name %s matches no open tunnel" % name in self.machine.log_text(),
                    BOUND), self.gateway.diagnostics())
            self.assertEqual(admin.calls.getServerStatistic().totalConnections, 1)
        self.assertFalse(host.closed.is_set())
        probe.lines.clear()
        probe.send("still")
        self.assertEqual(probe.wait_line("sent"), "sent 0")
        probe.stop()
        ok, what = adminif.wait_nothing_open(self.machine.admin_port, ADMIN, BOUND)
        self.assertTrue(ok, what)

    def test_an_open_resource_policy_is_named_at_start(self):
        self.assertTrue(gw.wait_until(lambda: OPEN_POLICY_WARNING in gw._read(self.machine.events_path), BOUND),
                        self.gateway.diagnostics())
        self.assertIn(OPEN_POLICY_WARNING, gw._read(self.gateway.stderr_path))


# The gateway asks for a new OUT channel after this many bytes on one
# (test hook); its watchdog keeps its 20 s.
RECYCLE_THRESHOLD = 65536
# What an administrator's disconnect may take: it waits for no client
# (the watchdog would take 20 s); the bound leaves room for the sanitizer
# build on a loaded machine.
DISCONNECT_BOUND = 3.0
# The stop's bound, as the README states it.
STOP_BOUND = 5.0


@unittest.skipUnless(os.environ.get("KWQ_TSG_PROBE"), "the tsgprobe program is not named")
class GatewayEndDuringRecyclingTest(unittest.TestCase):
    """Clients that relay until the gateway asks for a new OUT channel and
    then never open it: the gateway's own end of their tunnels (an
    administrator's disconnect, the service stop) waits for none of them."""

    def setUp(self):
        self.machine = gw.Machine(port=gw.free_port(), extra_config=gw.policy_config())
        self.addCleanup(self.machine.cleanup)
        self.machine.add_account(ADMIN[0], ADMIN[1], groups=["BUILTIN\\Administrators"])
        domain, user, password = rh.ALICE
        self.machine.add_account(user, password, domain=domain)
        self.gateway = gw.Gateway(self.machine, env_extra={"KWQ_OUT_RECYCLE_THRESHOLD": str(RECYCLE_THRESHOLD)})
        self.addCleanup(self.gateway.kill)
        self.gateway.start()

    def probe(self, host, name):
        probe = Probe(self.machine.port, host.port, self.machine.tmp / ("tsgprobe-%s.log" % name))
        self.addCleanup(probe.stop)
        self.assertEqual(probe.wait_line("relaying") or probe.wait_line("failed", 0), "relaying",
                         self.gateway.diagnostics())
        return probe

    def stuck_tunnel(self, name):
        host = StreamingHost()
        self.addCleanup(host.close)
        probe = self.probe(host, name)
        probe.proc.stdin.write("await-recycling\n")
        probe.proc.stdin.flush()
        self.assertEqual(probe.wait_line("recycling-asked", 30) or probe.wait_line("no-recycling", 0),
                         "recycling-asked", self.gateway.diagnostics())
        return host, probe

    def test_a_disconnect_during_a_recycling_the_client_ignores_answers_at_once(self):
        host, probe = self.stuck_tunnel("stuck")
        with adminif.AdminClient(self.machine.admin_port) as admin:
            self.assertTrue(admin.logon(*ADMIN))
            sessions = admin.calls.getCurrentSessions()
            self.assertEqual(len(sessions), 1, sessions)
            started = time.monotonic()
            admin.calls.disconnectSession(sessions[0].connectionCookie)
            took = time.monotonic() - started
            self.assertLess(took, DISCONNECT_BOUND, "the disconnect waited for the client")
            self.assertTrue(host.closed.wait(DISCONNECT_BOUND), "the host connection stays open")
            # The tunnel is gone: a later call reaches nothing.
            probe.lines.clear()
            probe.send("after")
            line = probe.wait_line("sent")
            self.assertNotEqual(line, "sent 0", "a call after the disconnect was relayed")
            self.assertEqual(admin.calls.getCurrentSessions(), [])
            self.assertEqual(admin.calls.getServerStatistic().totalConnections, 0)

    def test_the_stop_ends_within_its_bound_and_an_ordinary_tunnel_gets_its_final_pdu(self):
        for i in range(3):
            self.stuck_tunnel("stuck-%d" % i)
        host = LoopbackHost()
        self.addCleanup(host.close)
        ordinary = self.probe(host, "ordinary")
        ordinary.send("hello")
        self.assertEqual(ordinary.wait_line("sent"), "sent 0")
        started = time.monotonic()
        self.gateway.send_signal(signal.SIGTERM)
        code = self.gateway.wait(STOP_BOUND * 4)
        took = time.monotonic() - started
        self.assertIsNotNone(code, "no exit after SIGTERM\n" + self.gateway.diagnostics())
        self.assertLess(took, STOP_BOUND, "the stop waited for the clients")
        self.assertEqual(ordinary.wait_line("pipe-end"), "pipe-end %d" % CONNECTION_ABORTED)


@unittest.skipUnless(os.environ.get("KWQ_TSG_PROBE"), "the tsgprobe program is not named")
class StopWithStalledClientTest(unittest.TestCase):
    def setUp(self):
        self.machine = gw.Machine(port=gw.free_port(), extra_config=gw.policy_config())
        self.addCleanup(self.machine.cleanup)
        domain, user, password = rh.ALICE
        self.machine.add_account(user, password, domain=domain)
        self.gateway = gw.Gateway(self.machine)
        self.addCleanup(self.gateway.kill)
        self.gateway.start()

    def test_the_stop_closes_the_host_of_a_client_that_stopped_reading_at_once(self):
        host, _probe = stalled_tunnel(self, self.machine, self.gateway)
        started = time.monotonic()
        self.gateway.send_signal(signal.SIGTERM)
        self.assertTrue(host.closed.wait(HOST_CLOSE_BOUND),
                        "the host connection stays open\n" + self.gateway.diagnostics())
        code = self.gateway.wait(STOP_BOUND * 4)
        took = time.monotonic() - started
        self.assertIsNotNone(code, "no exit after SIGTERM\n" + self.gateway.diagnostics())
        self.assertLess(took, STOP_BOUND, "the stop waited for the client")


if __name__ == "__main__":
    unittest.main()
