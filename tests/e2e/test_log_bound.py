"""No peer decides how much is logged, across connections. A table of
peers, each run for a few seconds against one gateway that logs at TRACE
(as the end-to-end tests do): connections the gateway closes before their
TLS handshake ends, TLS garbage, oversized header blocks, junk and empty
request lines, a logged-on client that opens channel after channel, one
that repeats CreateChannel (a long refused name, an unresolvable name, an
unreachable host), an administrator's disconnectUser with a 64 KiB name and
a connection that ends with a count held back. For each, how much the log
grew and its texts: each kind of line still comes the first time and with
the count of those held back later, a peer's long names are cut, the
gateway's own close of a connection is no error. Failed logons keep a line
each. A line is held back only in favour of one of its own kind and
reason: a tunnel's logons all name the client's address, a logon from a
new address after a burst is written, a different failure during a flood
has its own line, and a count held back before a logon is written.

Each peer's log growth a minute is printed; KWQ_LOG_BOUND_SECONDS sets how
long each peer runs (4 s by default), KWQ_LOG_BOUND_LEVEL the log level
(0, TRACE, by default; lines below it are not looked for), KWQ_GATEWAY_BIN
which program runs (the README's figures: 60 s each against the release
build)."""

import os
import re
import socket
import ssl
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
SECONDS = float(os.environ.get("KWQ_LOG_BOUND_SECONDS", "4"))
LOG_LEVEL = int(os.environ.get("KWQ_LOG_BOUND_LEVEL", "0"))
LEVELS = {"TRACE": 0, "DEBUG": 10000, "INFO": 20000, "WARN": 30000, "ERROR": 40000, "FATAL": 50000}
WORKERS = 4
# Time for the counts still held back when a peer stops to be written.
SETTLE = 2.5
# How many lines of one kind an account may write at once before it is held
# to one a second like the others, and how many a tunnel's CreateChannel
# may (one for each name a call may ask for, and one more).
ACCOUNT_BURST = 60
CHANNEL_BURST = 54
COUNT = re.compile(r" \((\d+) more since the last such line\)$")
CUT = re.compile(r"\.\.\. \((\d+) characters, cut\)")
LINE = re.compile(r"^\S+ \S+ \[.{15}\] (.{15}) (.{5}) - (.*)$")
LONG_NAME = 20000


def counted(message):
    """The count of lines held back that a line carries (0 without)."""
    m = COUNT.search(message)
    return int(m.group(1)) if m else 0


def lines_of(text):
    """(logger, level, message) of each log line."""
    out = []
    for line in text.splitlines():
        m = LINE.match(line)
        if m:
            out.append((m.group(1).strip(), m.group(2).strip(), m.group(3)))
    return out


# At most this many connections a second from one peer: far more than the
# log may show, and few enough that the ports of a minute's run do not run
# out while closed connections linger.
CONNECTS_A_SECOND = 300


def run_workers(until, step, workers=WORKERS):
    """Runs step() again and again on `workers` threads until the deadline,
    at most CONNECTS_A_SECOND times a second; returns how often it ran."""
    done = [0]
    lock = threading.Lock()
    pace = workers / CONNECTS_A_SECOND

    def loop():
        while time.monotonic() < until:
            began = time.monotonic()
            try:
                step()
            except (OSError, gw.HarnessError):
                time.sleep(0.01)
            with lock:
                done[0] += 1
            time.sleep(max(0.0, pace - (time.monotonic() - began)))

    threads = [threading.Thread(target=loop, daemon=True) for _ in range(workers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(SECONDS + 60)
    return done[0]


def raw_tls(port):
    raw = socket.create_connection(("127.0.0.1", port), timeout=10)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    try:
        return ctx.wrap_socket(raw)
    except BaseException:
        raw.close()
        raise


def read_to_end(sock, limit=10.0):
    sock.settimeout(limit)
    try:
        while sock.recv(65536):
            pass
    except OSError:
        pass
    finally:
        sock.close()


class LogBoundTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not gw.gateway_binary().exists() and os.environ.get("KWQ_E2E_REQUIRE_GATEWAY") != "1":
            raise unittest.SkipTest("program not built: %s" % gw.gateway_binary())
        cls.closed_port = gw.free_port()  # nothing listens there
        cls.refused_port = gw.free_port()  # no policy admits it
        config = gw.policy_config(computer_ips=("127.0.0.1", "10.255.0.0/16"), port_list=str(cls.closed_port))
        config = config.replace("<logLevel>0</logLevel>", "<logLevel>%d</logLevel>" % LOG_LEVEL)
        cls.machine = gw.Machine(port=gw.free_port(), extra_config=config)
        cls.addClassCleanup(cls.machine.cleanup)
        for domain, user, password in (rh.ALICE, rh.BOB):
            cls.machine.add_account(user, password, domain=domain)
        cls.machine.add_account(ADMIN[0], ADMIN[1], groups=["BUILTIN\\Administrators"])
        cls.gateway = gw.Gateway(cls.machine)
        cls.addClassCleanup(cls.gateway.kill)
        cls.gateway.start()
        cls.addClassCleanup(rh.check_stops_cleanly, cls.gateway)
        cls.figures = []
        cls.addClassCleanup(cls.print_figures)

    @classmethod
    def print_figures(cls):
        print("\nlog growth under each peer (%.0f s each, log level %d, %s):"
              % (SECONDS, LOG_LEVEL, gw.gateway_binary()))
        for name, runs, grown, per_minute in cls.figures:
            print("  %-58s %7d runs %9d bytes %10.0f bytes a minute" % (name, runs, grown, per_minute))

    def log_path(self):
        paths = self.machine.log_files("RADU.log")
        self.assertEqual(len(paths), 1, self.machine.diagnostics())
        return paths[0]

    def measure(self, name, peer):
        """Runs the peer (a function of the deadline that returns how many
        times it acted), waits for what it left held back, and returns the
        lines the log grew by."""
        path = self.log_path()
        start = path.stat().st_size
        began = time.monotonic()
        runs = peer(began + SECONDS)
        time.sleep(SETTLE)
        elapsed = time.monotonic() - began
        with open(path, "rb") as f:
            f.seek(start)
            grown = f.read()
        self.figures.append((name, runs, len(grown), len(grown) * 60.0 / elapsed))
        self.assertTrue(self.gateway.running(), self.gateway.diagnostics())
        return runs, lines_of(grown.decode("utf-8", errors="replace")), len(grown)

    def assert_held(self, lines, text, level, at_most, runs=None):
        """Lines that begin with `text`: at least one, at `level`, at most
        `at_most`, and (with runs) a count of those held back."""
        if LEVELS[level] < LOG_LEVEL:
            return
        kind = [(lvl, msg) for _, lvl, msg in lines if msg.startswith(text)]
        self.assertTrue(kind, "no line %r\n%s" % (text, self.tail(lines)))
        self.assertEqual({lvl for lvl, _ in kind}, {level}, kind[:5])
        self.assertLessEqual(len(kind), at_most, "%d lines %r for %s runs" % (len(kind), text, runs))
        if runs is not None and runs > at_most:
            self.assertTrue(any(COUNT.search(msg) for _, msg in kind),
                            "no count of the held-back lines %r" % kind[:5])

    @staticmethod
    def tail(lines):
        return "\n".join("%s %s %s" % l for l in lines[-40:])

    @staticmethod
    def byte_bound(at_once_kib, per_second_kib):
        """Bytes the log may grow by while a peer runs and its counts settle."""
        return int((at_once_kib + per_second_kib * (SECONDS + SETTLE)) * 1024)

    def stranger_bound(self):
        # One a second, the first at once, the count once more at the end.
        return int(SECONDS + SETTLE) + 3

    def account_bound(self):
        return ACCOUNT_BURST + self.stranger_bound()

    def channel_bound(self):
        return CHANNEL_BURST + self.stranger_bound()

    # ---------------------------------------------------------------- strangers

    def test_connections_without_credentials(self):
        port = self.machine.port

        def bare_connects(until):
            # More than the gateway has places for: it closes the oldest
            # while their TLS handshake waits.
            held = []
            lock = threading.Lock()

            def step():
                s = socket.create_connection(("127.0.0.1", port), timeout=5)
                with lock:
                    held.append(s)
                    old = held.pop(0) if len(held) > 600 else None
                if old is not None:
                    old.close()

            runs = run_workers(until, step)
            for s in held:
                s.close()
            return runs

        def tls_garbage(until):
            def step():
                s = socket.create_connection(("127.0.0.1", port), timeout=5)
                s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
                read_to_end(s)
            return run_workers(until, step)

        def sends(data, closed_by_gateway=True):
            def peer(until):
                def step():
                    s = raw_tls(port)
                    try:
                        s.sendall(data)
                    except OSError:
                        pass
                    # The gateway waits for the request behind empty lines:
                    # this peer goes once they are read.
                    read_to_end(s, 10.0 if closed_by_gateway else 0.05)
                return run_workers(until, step)
            return peer

        oversized = rh.rpc_request("RPC_IN_DATA")[:-2] + b"X-Pad: " + b"p" * 17000 + b"\r\n"
        rows = [
            ("bare connects closed by the gateway", bare_connects, ["Connection closed gracefully."], "TRACE"),
            ("TLS garbage", tls_garbage, ["handle_handshake error. Error was : "], "ERROR"),
            ("oversized headers", sends(oversized), ["HTTP request header block over "], "ERROR"),
            ("junk request lines", sends(b"X\r\n\r\n"), ["No HTTP request line. Closing connection."], "ERROR"),
            ("empty request lines", sends(b"\r\n\r\n" * 3, closed_by_gateway=False), ["Invalid (empty) HTTP request"],
             "ERROR"),
        ]
        for name, peer, texts, level in rows:
            with self.subTest(name):
                runs, lines, grown = self.measure(name, peer)
                for text in texts:
                    self.assert_held(lines, text, level, self.stranger_bound(), runs)
                # The gateway closing a connection itself is no error.
                self.assertEqual([m for _, lvl, m in lines if "Operation canceled" in m and lvl != "TRACE"], [])
                self.assertLess(grown, self.byte_bound(8, 1),
                                "%d bytes for %d connections\n%s" % (grown, runs, self.tail(lines)))

    # ---------------------------------------------------------------- logged on

    def test_logged_on_client_reconnecting(self):
        port = self.machine.port

        def reconnect(until):
            return run_workers(until, lambda: rh.open_in_channel(port, rh.ntlm_for(rh.ALICE), rh.random_cookie()).close())

        runs, lines, grown = self.measure("a logged-on client reconnecting", reconnect)
        for text, level in (("NTLM logon of LAB\\alice from ", "INFO"), ("Received InChannel Start PDU", "INFO"),
                            ("channel life time: ", "INFO"), ("InChannel start length: ", "TRACE")):
            self.assert_held(lines, text, level, self.account_bound(), runs)
        self.assertLess(grown, self.byte_bound(128, 4), "%d bytes for %d channels\n%s" % (grown, runs, self.tail(lines)))

    def repeat_channel(self, name, port):
        def peer(until):
            args = [os.environ["KWQ_TSG_PROBE"], str(self.machine.port), rh.ALICE[1], rh.ALICE[0], rh.ALICE[2],
                    "--repeat-channel", str(max(1, int(until - time.monotonic()))), str(port), name]
            out = subprocess.run(args, capture_output=True, text=True, timeout=SECONDS + 60)
            m = re.match(r"channels (\d+) (\d+)", out.stdout)
            self.assertTrue(m, out.stdout + out.stderr + self.gateway.diagnostics())
            return int(m.group(1))
        return peer

    @unittest.skipUnless(os.environ.get("KWQ_TSG_PROBE"), "the tsgprobe program is not named")
    def test_logged_on_client_repeating_create_channel(self):
        long_name = str(LONG_NAME)  # tsgprobe sends that many 'x'
        rows = [
            ("CreateChannel: a long name no policy admits", long_name, self.refused_port,
             "Channel of tunnel ", " refused: no resource policy admits it", True),
            ("CreateChannel: a long name that does not resolve", long_name, self.closed_port,
             "The resource name ", " could not be resolved: ", True),
            ("CreateChannel: a host that does not answer", "127.0.0.1", self.closed_port,
             "Error connecting to destination TS Server (127.0.0.1:%d)" % self.closed_port, "", False),
        ]
        for name, host, port, text, rest, cut in rows:
            with self.subTest(name):
                runs, lines, grown = self.measure(name, self.repeat_channel(host, port))
                self.assert_held(lines, text, "INFO", self.channel_bound(), runs)
                kind = [m for _, _, m in lines if m.startswith(text)]
                self.assertTrue(all(rest in m for m in kind), kind[:3])
                if cut:
                    for m in kind:
                        found = CUT.search(m)
                        self.assertTrue(found and found.group(1) == str(LONG_NAME), m[:400])
                        self.assertLess(len(m), 600)
                self.assertLess(grown, self.byte_bound(64, 3), "%d bytes for %d calls\n%s" % (grown, runs, self.tail(lines)))

    # ---------------------------------------------------------------- the end of a connection

    def test_a_count_held_back_is_written_when_the_connection_ends(self):
        keep_alive = rh.rts_pdu(0x0002, [rh.u32_command(5, 300000)])
        flood = 300

        def peer(until):
            ch = rh.Channel(self.machine.port)
            ch.authenticate("RPC_IN_DATA", rh.ntlm_for(rh.ALICE), rh.IN_CONTENT_LENGTH)
            ch.send(keep_alive * flood)
            time.sleep(0.3)
            ch.close()
            return flood

        _, lines, _ = self.measure("a connection that ends with a count held back", peer)
        text = "Client Keep Alive Packet with interval 300000 received."
        kind = [m for _, _, m in lines if m.startswith(text)]
        if LOG_LEVEL > LEVELS["TRACE"]:
            return
        # The first, and once the connection ended the count of the others.
        self.assertEqual(kind, [text, "%s (%d more since the last such line)" % (text, flood - 1)])

    # ---------------------------------------------------------------- failed logons

    def test_every_failed_logon_keeps_its_line(self):
        tries = 25

        def peer(until):
            for _ in range(tries):
                ch = rh.Channel(self.machine.port)
                try:
                    ch.authenticate("RPC_IN_DATA", rh.NtlmClient("nobody", "nothing", "LAB"), rh.IN_CONTENT_LENGTH)
                    ch.read_response()
                finally:
                    ch.close()
            return tries

        _, lines, _ = self.measure("failed logons", peer)
        refused = [m for _, lvl, m in lines if m.startswith("NTLM logon of LAB\\nobody from ") and
                   m.endswith(" refused: unknown account") and lvl == "WARN"]
        self.assertEqual(len(refused), tries, self.tail(lines))
        failed = [m for _, lvl, m in lines if m.startswith("AcceptSecurityContext failed, error was  ") and lvl == "FATAL"]
        self.assertEqual(len(failed), tries, self.tail(lines))

    # ---------------------------------------------------------------- what an operator audits

    def test_what_an_operator_audits_is_never_held_in_place_of_another_line(self):
        """Rows of (peer, check of the lines it left): a line is held back
        only in favour of one of its own place and reason, and every count
        held back is written, whoever its connection turned out to be."""
        port = self.machine.port

        def logon(source="127.0.0.1"):
            ch = rh.Channel(port, source=source)
            try:
                ch.authenticate("RPC_IN_DATA", rh.ntlm_for(rh.BOB), rh.IN_CONTENT_LENGTH)
                ch.send(rh.conn_b1(rh.random_cookie()))
                ch.read_all(0.02)
            finally:
                ch.close()

        def tunnel(until):
            # CreateTunnel, its RPC bind and a refused channel: three logons.
            args = [os.environ["KWQ_TSG_PROBE"], str(port), rh.BOB[1], rh.BOB[0], rh.BOB[2],
                    "--repeat-channel", "1", str(self.refused_port), "desk"]
            out = subprocess.run(args, capture_output=True, text=True, timeout=60)
            self.assertTrue(out.stdout.startswith("channels "), out.stdout + out.stderr)
            return 1

        def tunnel_logons_name_the_address(lines):
            logons = [m for _, lvl, m in lines if m.startswith("NTLM logon of LAB\\bob from ") and lvl == "INFO"]
            self.assertGreaterEqual(len(logons), 3, self.tail(lines))
            for m in logons:
                self.assertRegex(m, r"^NTLM logon of LAB\\bob from 127\.0\.0\.1:\d+( \(|$)")

        def burst_then_new_address(until):
            for _ in range(70):
                logon()
            logon("127.0.0.2")
            return 71

        def new_address_is_written(lines):
            logons = [m for _, _, m in lines if m.startswith("NTLM logon of LAB\\bob from ")]
            self.assertEqual(len([m for m in logons if m.startswith("NTLM logon of LAB\\bob from 127.0.0.2:")]), 1,
                             logons[-5:])
            # The others: each written or counted once (a count written on
            # its own repeats the last line's text, port included).
            first = [m for m in logons if m.startswith("NTLM logon of LAB\\bob from 127.0.0.1:")]
            texts = [COUNT.sub("", m) for m in first]
            logged = sum(counted(m) + (0 if i and texts[i] == texts[i - 1] else 1) for i, m in enumerate(first))
            self.assertEqual(logged, 70, first[-3:])

        def another_failure_in_a_flood(until):
            flood_until = time.monotonic() + 3

            def plain_http():
                s = socket.create_connection(("127.0.0.1", port), timeout=5)
                s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
                read_to_end(s)

            flood = threading.Thread(target=run_workers, args=(flood_until, plain_http), daemon=True)
            flood.start()
            time.sleep(1.5)
            # A handshake record that carries a ServerHello from the client.
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
            s.sendall(bytes([0x16, 0x03, 0x01, 0x00, 0x08, 0x02, 0x00, 0x00, 0x04, 0x03, 0x03, 0x00, 0x00]))
            read_to_end(s)
            flood.join(30)
            return 1

        def both_failures_are_written(lines):
            errors = [m for _, lvl, m in lines if m.startswith("handle_handshake error. Error was : ") and lvl == "ERROR"]
            flood = [m for m in errors if m.startswith("handle_handshake error. Error was : http request")]
            other = [m for m in errors if m not in flood]
            self.assertTrue(flood, errors[:5])
            self.assertEqual(len(other), 1, errors)
            self.assertNotIn(" more ", other[0])

        def count_before_logon(until):
            ch = rh.Channel(port)
            try:
                ch.send(b"\r\n\r\n" * 5)
                ch.authenticate("RPC_IN_DATA", rh.ntlm_for(rh.BOB), rh.IN_CONTENT_LENGTH)
                ch.send(rh.conn_b1(rh.random_cookie()))
                ch.read_all(0.3)
            finally:
                ch.close()
            return 5

        def every_empty_line_is_written_or_counted(lines):
            # The first at once, the count of the others once the connection,
            # by then the account's, ended.
            text = "Invalid (empty) HTTP request"
            kind = [m for _, _, m in lines if m.startswith(text)]
            self.assertEqual(kind, [text, text + " (4 more since the last such line)"])

        rows = [
            ("the logons of a tunnel", tunnel, tunnel_logons_name_the_address),
            ("a logon from a new address after a burst", burst_then_new_address, new_address_is_written),
            ("a different failure during a flood", another_failure_in_a_flood, both_failures_are_written),
            ("a count held back before a logon", count_before_logon, every_empty_line_is_written_or_counted),
        ]
        for name, peer, check in rows:
            with self.subTest(name):
                if peer is tunnel and not os.environ.get("KWQ_TSG_PROBE"):
                    continue
                _, lines, _ = self.measure(name, peer)
                if LOG_LEVEL <= LEVELS["INFO"]:
                    check(lines)

    # ---------------------------------------------------------------- administrator

    def test_disconnect_user_with_a_long_name(self):
        name = "x" * 65536
        calls = 5

        def peer(until):
            with adminif.AdminClient(self.machine.admin_port) as admin:
                self.assertTrue(admin.logon(*ADMIN))
                for _ in range(calls):
                    admin.calls.disconnectUser(name)
            return calls

        _, lines, grown = self.measure("disconnectUser with a 64 KiB name", peer)
        kind = [m for _, lvl, m in lines if m.startswith("disconnectUser: the name ") and lvl == "WARN"]
        self.assertEqual(len(kind), calls, self.tail(lines))
        for m in kind:
            found = CUT.search(m)
            self.assertTrue(found and found.group(1) == "65536", m[:400])
            self.assertTrue(m.endswith(" matches no open tunnel; nothing was ended"), m[-100:])
        self.assertLess(grown, calls * 1024 + 2048)


if __name__ == "__main__":
    unittest.main()
