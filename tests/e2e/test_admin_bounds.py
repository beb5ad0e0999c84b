"""The administration interface of the built program under peers that do not
behave, from raw TLS sockets and Debian's own Python Thrift client: peers
that never log on and send large calls hold no memory while an
administrator logs on; before the logon any call but logon and the version
ends the connection unread; a call over the bound after the logon ends the
connection with a log line; a peer that drips its TLS handshake or its
logon is closed by the deadline from its accept; logons beyond the
logged-on places never lock an administrator out; and text the interface cannot read is refused naming the
field, with nothing stored or replaced."""

import base64
import os
import select
import socket
import ssl
import struct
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
LOGON_REQUIRED = "Administrator logon required."

# What the README states: the places of the connections that have not
# logged on, and what each may make the gateway hold (its TLS connection and
# buffers, its thread and the 16 KiB a message may take before the logon).
# The sanitizer build of the tests takes several times as much for each
# connection (shadow memory and guard zones of its thread and TLS state).
WAITING_PLACES = 64
LOGGED_ON_PLACES = 16
PER_STRANGER_KIB = 128
PER_STRANGER_KIB_SANITIZED = 640
LOGON_BOUND_KIB = 16
# A connection that has not logged on is closed this long after its accept
# (TLS handshake and logon included), whatever its peer drips.
LOGON_WINDOW = 10.0
# How late the close may come (a loaded machine, the sanitizer build).
CLOSE_SLACK = 3.0


def sanitized(pid):
    with open("/proc/%d/maps" % pid) as maps:
        text = maps.read()
    return "libasan" in text or "libtsan" in text


def call_header(name, seqid=1):
    encoded = name.encode()
    return struct.pack(">Ii", adminif.VERSION_1 | TMessageType.CALL, len(encoded)) + encoded + struct.pack(">i", seqid)


def empty_text_policies(policies, groups):
    """setServerPolicy's arguments: `policies` connection policies, each with
    `groups` empty group names (4 bytes each on the wire, a string each in
    memory), written field by field."""
    policy = (b"\x08\x00\x01" + struct.pack(">i", 1)  # uid
              + b"\x0f\x00\x06\x0b" + struct.pack(">i", groups) + b"\x00\x00\x00\x00" * groups
              + b"\x00")
    return b"\x0c\x00\x01" + b"\x0f\x00\x01\x0c" + struct.pack(">i", policies) + policy * policies + b"\x00" + b"\x00"


def logon_arguments(user, password, domain="."):
    """The arguments of logon as bytes: its LoginAuthInfo struct."""
    def text(field_id, value):
        encoded = value.encode()
        return b"\x0b" + struct.pack(">hi", field_id, len(encoded)) + encoded
    return b"\x0c\x00\x01" + text(2, user) + text(3, domain) + text(4, password) + b"\x00" + b"\x00"


def send_quietly(sock, data):
    """Sends what the gateway takes; a gateway that closes the connection
    ends the sending."""
    try:
        sock.sendall(data)
        return True
    except OSError:
        return False


def ends(sock, timeout=5.0):
    """Whether the gateway ends the connection within timeout (reading what
    it still sends)."""
    sock.settimeout(timeout)
    deadline = time.monotonic() + timeout
    try:
        while time.monotonic() < deadline:
            if not sock.recv(4096):
                return True
    except (ConnectionError, OSError):
        return True
    return False


def client_hello():
    """The first flight of a TLS client: its ClientHello record."""
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = adminif.client_context().wrap_bio(incoming, outgoing)
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


def drip(sock, data, every, limit):
    """Sends data a piece every `every` seconds (a byte on a plain socket, a
    TLS record of one byte on a TLS socket) until the gateway ends the
    connection or `limit` seconds pass. Returns the time of the end
    (time.monotonic()), "answered ..." when the gateway answered over TLS,
    or None when the connection stayed open that long."""
    start = time.monotonic()
    step = 0
    while time.monotonic() - start < limit:
        if step < len(data) and not send_quietly(sock, data[step:step + 1]):
            return time.monotonic()
        step += 1
        while True:
            left = start + step * every - time.monotonic()
            if left <= 0 or not select.select([sock], [], [], left)[0]:
                break
            try:
                chunk = sock.recv(4096)
            except ssl.SSLWantReadError:
                continue
            except OSError:  # reset, or the TLS connection cut
                return time.monotonic()
            if not chunk:
                return time.monotonic()
            if isinstance(sock, ssl.SSLSocket):
                return "answered %r" % chunk[:40]
            # A plain socket reads the gateway's TLS alert before the end.
    return None


class PeakRss:
    """Watches the resident size of process `pid` while its `with` block
    runs; `peak` is the largest seen, in KiB (`start` at least)."""

    def __init__(self, pid, start):
        self.pid = pid
        self.peak = start
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.watch)

    def watch(self):
        while not self.done.is_set():
            self.peak = max(self.peak, gw.rss_kib(self.pid))
            time.sleep(0.005)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.done.set()
        self.thread.join()


def start_measured_gateway(cls, log_level):
    """Starts cls.gateway on cls.machine, with the administrator ADMIN, for
    a test class whose cleanup removes them (the gateway must stop cleanly)."""
    cls.machine = gw.Machine(port=gw.free_port(), log_level=log_level)
    cls.addClassCleanup(cls.machine.cleanup)
    cls.machine.add_account(ADMIN[0], ADMIN[1], groups=["BUILTIN\\Administrators"])
    # The sanitizer build keeps freed memory in quarantine: kept small, the
    # resident size shows what the gateway really holds.
    cls.gateway = gw.Gateway(
        cls.machine, env_extra={"ASAN_OPTIONS": "quarantine_size_mb=1:thread_local_quarantine_size_kb=64"})
    cls.addClassCleanup(cls.gateway.kill)
    cls.gateway.start()
    cls.addClassCleanup(rh.check_stops_cleanly, cls.gateway)


class AdminBoundsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        start_measured_gateway(cls, 20000)

    def admin(self):
        client = adminif.AdminClient(self.machine.admin_port)
        self.addCleanup(client.close)
        return client

    def logged_on(self):
        client = self.admin()
        self.assertTrue(client.logon(*ADMIN))
        return client

    def stranger(self):
        sock = adminif.tls_socket(self.machine.admin_port)
        self.addCleanup(sock.close)
        return sock

    def test_1_strangers_with_large_calls_hold_no_memory_while_an_administrator_logs_on(self):
        # Warm up: a logon and a few connections, so that what the gateway
        # keeps once (thread pools, TLS tables) is in the baseline.
        self.assertTrue(self.logged_on().calls.getServerStatus() >= 0)
        warm = [self.stranger() for _ in range(8)]
        for sock in warm:
            sock.close()
        time.sleep(0.5)
        before = gw.rss_kib(self.gateway.pid)
        # Every place for a connection without a logon taken: each holds its
        # TLS connection, its buffers and its thread.
        peers = [self.stranger() for _ in range(WAITING_PLACES)]
        connected = gw.rss_kib(self.gateway.pid)
        full_call = call_header("setServerPolicy") + empty_text_policies(4, 65536)  # 1 MiB, 16 MiB read
        announced = call_header("setServerPolicy") + b"\x0c\x00\x01\x0f\x00\x01\x0c" + struct.pack(">i", 65536)
        long_logon = call_header("logon") + b"\x0c\x00\x01\x0b\x00\x04" + struct.pack(">i", 1 << 20) + b"p" * 65536
        calls = [full_call, announced, long_logon, b""]
        senders = [threading.Thread(target=send_quietly, args=(peer, calls[i % len(calls)]))
                   for i, peer in enumerate(peers)]
        with PeakRss(self.gateway.pid, before) as peak:
            for sender in senders:
                sender.start()
            # An administrator logs on meanwhile.
            admin = self.logged_on()
            self.assertIn(admin.calls.getServerStatus(), (1, 2))
            for sender in senders:
                sender.join(60)
            time.sleep(0.5)
        grown = peak.peak - before
        print("gateway resident size %d KiB; %d KiB more with %d peers connected, %d KiB at most while they sent" % (
            before, connected - before, len(peers), grown))
        per_stranger = PER_STRANGER_KIB_SANITIZED if sanitized(self.gateway.pid) else PER_STRANGER_KIB
        self.assertLess(grown, WAITING_PLACES * per_stranger,
                        "the gateway grew by %d KiB for %d peers that never logged on" % (grown, len(peers)))
        # What their calls added to what their connections hold: at most the
        # bound of a message before the logon each, and a little for the log.
        self.assertLess(peak.peak - connected, WAITING_PLACES * LOGON_BOUND_KIB + 1024,
                        "their calls made the gateway grow by %d KiB" % (peak.peak - connected))
        for i, peer in enumerate(peers):
            if calls[i % len(calls)]:
                self.assertTrue(ends(peer), "peer %d was not closed" % i)
        self.assertIn("before the administrator logon", self.machine.log_text())

    def test_before_the_logon_any_other_call_is_refused_and_ends_the_connection(self):
        for name, body in (("getServerStatistic", b"\x00"), ("noSuchMethod", b"\x00"),
                           ("setServerPolicy", empty_text_policies(1, 1000))):
            with self.subTest(method=name):
                sock = self.stranger()
                sock.sendall(adminif.message("getServerVersion", TMessageType.CALL, 1))
                self.assertEqual(adminif.read_message(sock)[:3], ("getServerVersion", TMessageType.REPLY, 1))
                self.assertEqual(adminif.recv_exact(sock, 6), bytes.fromhex("060000000700"))
                send_quietly(sock, call_header(name, 2) + body)
                reply = adminif.read_message(sock)
                self.assertEqual(reply[:3], (name, TMessageType.EXCEPTION, 2))
                self.assertEqual((reply[3].type, reply[3].message), (TApplicationException.UNKNOWN, LOGON_REQUIRED))
                self.assertTrue(ends(sock), "the connection stayed open")
        # The Python client is told why, and its connection ends.
        client = self.admin()
        self.assertEqual(client.calls.getServerVersion(), 7)
        with self.assertRaises(TApplicationException) as raised:
            client.calls.getServerStatus()
        self.assertEqual(raised.exception.message, LOGON_REQUIRED)
        with self.assertRaises(Exception):
            client.calls.getServerVersion()

    def test_a_call_over_the_bound_ends_the_connection_with_a_log_line(self):
        # Before the logon: a logon that costs more than 16 KiB (a password
        # of 5000 bytes, with its wide form).
        client = self.admin()
        with self.assertRaises(Exception) as raised:
            client.logon(ADMIN[0], "p" * 5000)
        self.assertNotIsInstance(raised.exception, TApplicationException)
        # After it: a call of more than 20 MiB (a policy with 60000 group
        # names of 160 characters each).
        client = self.logged_on()
        policy = ttypes.ConnectionAuthorizationPolicy(
            uid=77, policyName=base64.b64encode("Big\0".encode("utf-16-le")).decode(), policyOrder=1, enabled=True,
            methodes=1, userGroupMemebership=["QQBB" * 40] * 60000, redirection=1)
        with self.assertRaises(Exception) as raised:
            client.calls.setServerPolicy(ttypes.ServerPolicies([policy], []))
        self.assertNotIsInstance(raised.exception, TApplicationException)
        log = self.machine.log_text()
        self.assertIn("larger than the 16384 bytes a call may take before the administrator logon", log)
        self.assertIn("larger than the 20971520 bytes a call may take after the administrator logon", log)
        policies = self.logged_on().calls.getServerPolicy()
        self.assertNotIn(77, [p.uid for p in policies.ConnectionAuthorization], "nothing of it stored")

    def test_peers_that_drip_are_closed_by_the_deadline_from_their_accept(self):
        # Each piece comes well within any wait for a single read, so only a
        # deadline counted from the accept ends these connections.
        logon = adminif.message("logon", TMessageType.CALL, 1, logon_arguments(*ADMIN))
        cases = [
            ("a ClientHello dripped a byte at a time", lambda: socket.create_connection(
                ("127.0.0.1", self.machine.admin_port), timeout=15), client_hello(), 0.5),
            ("a logon dripped a TLS record of one byte at a time", lambda: adminif.tls_socket(
                self.machine.admin_port), logon, 0.4),
        ]
        results = {}

        def run(what, connect, data, every):
            accepted = time.monotonic()
            sock = connect()
            self.addCleanup(sock.close)
            ended = drip(sock, data, every, LOGON_WINDOW + 2 * CLOSE_SLACK)
            results[what] = ended - accepted if isinstance(ended, float) else ended

        # The cases run side by side: each waits for the deadline.
        peers = [threading.Thread(target=run, args=case) for case in cases]
        for peer in peers:
            peer.start()
        for peer in peers:
            peer.join(60)
        for what, _, data, every in cases:
            with self.subTest(what):
                self.assertGreater(len(data) * every, LOGON_WINDOW + 2 * CLOSE_SLACK, "the drip outlasts the test")
                ended = results.get(what)
                self.assertIsInstance(ended, float, "%s: %s" % (what, ended or "still open"))
                self.assertGreater(ended, LOGON_WINDOW - 1.0, what)
                self.assertLess(ended, LOGON_WINDOW + CLOSE_SLACK, what)
        self.assertIn("no administrator logon in time", self.machine.log_text())
        # An administrator gets in meanwhile and after.
        self.assertIn(self.logged_on().calls.getServerStatus(), (1, 2))

    def test_logons_beyond_the_logged_on_places_never_lock_an_administrator_out(self):
        # A tool that leaves every connection open: more logons than all
        # places together.
        clients = []
        for i in range(LOGGED_ON_PLACES + WAITING_PLACES + 20):
            client = adminif.AdminClient(self.machine.admin_port, timeout=15)
            self.addCleanup(client.close)
            self.assertTrue(client.logon(*ADMIN), "logon %d" % i)
            clients.append(client)
        last = self.logged_on()
        self.assertIn(last.calls.getServerStatus(), (1, 2))
        served = 0
        for client in clients:
            try:
                client.calls.getServerVersion()
                served += 1
            except Exception:  # noqa: BLE001 - a connection that gave way
                pass
        self.assertLessEqual(served, LOGGED_ON_PLACES - 1)
        self.assertIn("its logged-on place is wanted by a new administrator logon", self.machine.log_text())

    def test_text_that_cannot_be_read_is_refused_naming_the_field(self):
        admin = self.logged_on()
        stored = admin.calls.getServerPolicy()
        pem_before = open(self.machine.pem_path, "rb").read()
        # A PKCS#12 file of the gateway's own certificate, password "right".
        pfx_path = self.machine.install_dir / "upload.pfx"
        subprocess.run(["openssl", "pkcs12", "-export", "-in", str(self.machine.pem_path), "-inkey",
                        str(self.machine.pem_path), "-passout", "pass:right", "-out", str(pfx_path)],
                       check=True, capture_output=True, env=gw.clean_env())
        pfx = base64.b64encode(pfx_path.read_bytes()).decode()
        policy = ttypes.ConnectionAuthorizationPolicy(
            uid=88, policyName="Not Base64", policyOrder=1, enabled=True, methodes=1,
            userGroupMemebership=[base64.b64encode("BUILTIN\\Users\0".encode("utf-16-le")).decode()], redirection=1)
        cases = [
            ("a policy name that is not Base64",
             lambda: admin.calls.setServerPolicy(
                 ttypes.ServerPolicies(stored.ConnectionAuthorization + [policy], stored.ResourceAuthorization)),
             "The connection policy 88 policyName is not Base64"),
            ("a NUL in the PKCS#12 password",
             lambda: admin.calls.uploadGivenPfx(pfx, "right\0x"),
             "The password of uploadGivenPfx holds a NUL byte at position 6."),
            ("a PEM file that is not Base64",
             lambda: admin.calls.uploadGivenPem(base64.encodebytes(pem_before).decode()),
             "The pemFile of uploadGivenPem is not Base64"),
        ]
        for what, call, refusal in cases:
            with self.subTest(what):
                with self.assertRaises(TApplicationException) as raised:
                    call()
                self.assertTrue(raised.exception.message.startswith(refusal), raised.exception.message)
        self.assertEqual(admin.calls.getServerPolicy(), stored, "nothing stored")
        self.assertEqual(open(self.machine.pem_path, "rb").read(), pem_before, "Server.pem not replaced")


if __name__ == "__main__":
    unittest.main()
