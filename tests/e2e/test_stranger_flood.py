"""Floods of connections without credentials keep no client out. The client
is 50 ms away (a relay that delays every chunk 25 ms each way and connects
from an address of its own) and logs on with both channels at once, as
clients do: its IN and its OUT channel each through TLS and NTLM to the
echo answer.

* Floods from one address, or from four, at the full rate this machine can
  make them (bare connects, TLS then silence, unfinished headers, an NTLM
  negotiate then silence), and bare connects from the client's own address:
  the client logs on 20 times out of 20, four logons at a time.
* Strangers from many addresses, each holding one place where each of the
  client's channels holds one too: bare connects from 300 addresses at 50 a
  second, 9 logons of 10 or better; bare connects from 1000 addresses, and
  TLS handshakes from 1000 addresses that then drip a header byte by byte,
  at rates a small test machine accepts, 18 of 20 or better.
"""

import base64
import collections
import concurrent.futures
import multiprocessing
import os
import socket
import ssl
import struct
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gateway as gw  # noqa: E402
import rpchttp as rh  # noqa: E402

# The client's address, and those of the floods: all on loopback.
CLIENT_ADDRESS = "127.0.0.2"
ONE_ADDRESS = ("127.0.0.1",)
FOUR_ADDRESSES = ("127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6")
ONE_WAY_DELAY = 0.025
LOGONS = 20
CLIENTS = 4
PLACES = 64
IP_BIND_ADDRESS_NO_PORT = 24
# What a flooding process keeps open at most; the gateway closes most
# before.
HELD_PER_PROCESS = 300
UNENDED_HEADER = rh.rpc_request("RPC_IN_DATA")[:-2] + b"X-Pad: " + b"p" * 2000 + b"\r\n"
# A dripping peer sends one more byte of its header on each connection it
# holds this often.
DRIP_INTERVAL = 0.02


def many_addresses(count):
    """count loopback addresses apart from the client's and the floods' above."""
    return ["127.1.%d.%d" % (i // 250, i % 250 + 1) for i in range(count)]


def _connect_from(source, port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    # The port is chosen at the connect, for the whole four-tuple: one
    # source address makes many more connections that way.
    s.setsockopt(socket.SOL_IP, IP_BIND_ADDRESS_NO_PORT, 1)
    # Closed with a reset: nothing lingers on either side.
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.settimeout(2)
    try:
        s.bind((source, 0))
        s.connect(("127.0.0.1", port))
    except BaseException:
        s.close()
        raise
    return s


def _stranger(kind, source, port, tls):
    """One connection of the kind; it sends what the kind sends and then
    nothing (or, dripping, a byte now and then)."""
    s = _connect_from(source, port)
    if kind == "bare connects":
        return s
    try:
        s = tls.wrap_socket(s)
        if kind == "unfinished headers":
            s.sendall(UNENDED_HEADER)
        elif kind == "dripped headers":
            s.sendall(rh.rpc_request("RPC_IN_DATA")[:-2] + b"X-Pad: ")
        elif kind == "NTLM negotiate then silence":
            negotiate = rh.NtlmClient("mallory", "x").negotiate()
            s.sendall(rh.rpc_request("RPC_IN_DATA", "NTLM " + base64.b64encode(negotiate).decode()))
    except BaseException:
        s.close()
        raise
    return s


def _drip(held):
    for s in list(held):
        try:
            s.settimeout(0)
            s.send(b"p")
        except (OSError, ValueError):
            held.remove(s)
            s.close()


def _flood(kind, sources, port, rate, stop, made):
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    tls.check_hostname = False
    tls.verify_mode = ssl.CERT_NONE
    held = collections.deque()
    count = 0
    tried = 0
    started = time.monotonic()
    next_drip = started
    while not stop.is_set():
        if rate:
            wait = started + tried / rate - time.monotonic()
            if wait > 0:
                time.sleep(min(wait, DRIP_INTERVAL))
                if wait > DRIP_INTERVAL:
                    continue
        try:
            held.append(_stranger(kind, sources[tried % len(sources)], port, tls))
            count += 1
        except (OSError, ValueError):
            pass  # closed by the gateway to make room: that is its right
        tried += 1
        while len(held) > HELD_PER_PROCESS:
            held.popleft().close()
        if kind == "dripped headers" and time.monotonic() >= next_drip:
            next_drip = time.monotonic() + DRIP_INTERVAL
            _drip(held)
        if tried % 16 == 0:
            made.value = count
    made.value = count
    for s in held:
        s.close()


class Flood:
    """Processes that make connections of one kind from the source
    addresses, `processes` of them sharing out the addresses (or each with
    all of them when there are fewer addresses), as fast as they can or at
    `rate` connections a second in all."""

    def __init__(self, kind, sources, port, processes, rate=0):
        context = multiprocessing.get_context("fork")
        self.stop_event = context.Event()
        self.counters = []
        self.processes = []
        for k in range(processes):
            made = context.Value("q", 0, lock=False)
            share = list(sources[k::processes]) or list(sources)
            process = context.Process(target=_flood,
                                      args=(kind, share, port, rate / processes, self.stop_event, made),
                                      daemon=True)
            self.counters.append(made)
            self.processes.append(process)
        self.started = time.monotonic()
        for process in self.processes:
            process.start()

    def made(self):
        return sum(c.value for c in self.counters)

    def stop(self):
        self.stop_event.set()
        for process in self.processes:
            process.join(10)
            if process.is_alive():
                process.kill()
                process.join()
        return self.made() / max(time.monotonic() - self.started, 0.001)


class DelayRelay:
    """A TCP relay that holds every chunk ONE_WAY_DELAY in each direction and
    connects to the gateway from CLIENT_ADDRESS: a client that far away. It
    connects when the client's first bytes are due at the gateway, for a
    client that far sends them right behind the last packet of its TCP
    handshake: the gateway sees the accept and the first bytes together."""

    def __init__(self, gateway_port):
        self.gateway_port = gateway_port
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        self.port = self.listener.getsockname()[1]
        self.closed = False
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def close(self):
        self.closed = True
        self.listener.close()

    def _accept(self):
        while not self.closed:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(client,), daemon=True).start()

    def _serve(self, client):
        client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        upstream = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        connected = threading.Event()

        def connect():
            """The upstream connection, made at the first chunk; None when it failed."""
            if not connected.is_set():
                try:
                    upstream.bind((CLIENT_ADDRESS, 0))
                    upstream.settimeout(15)
                    upstream.connect(("127.0.0.1", self.gateway_port))
                    upstream.settimeout(None)
                    upstream.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                except OSError:
                    upstream.close()
                    client.close()
                connected.set()
            return upstream

        def from_upstream():
            connected.wait()
            return upstream

        threading.Thread(target=self._pump, args=(lambda: client, connect), daemon=True).start()
        threading.Thread(target=self._pump, args=(from_upstream, lambda: client), daemon=True).start()

    @staticmethod
    def _pump(source, sink):
        """Reads from source() and writes each chunk to sink() ONE_WAY_DELAY after it came."""
        due = collections.deque()
        lock = threading.Condition()

        def send_when_due():
            while True:
                with lock:
                    while not due:
                        lock.wait()
                    at, chunk = due.popleft()
                wait = at - time.monotonic()
                if wait > 0:
                    time.sleep(wait)
                try:
                    if chunk:
                        sink().sendall(chunk)
                    else:
                        sink().shutdown(socket.SHUT_WR)
                        return
                except OSError:
                    return

        threading.Thread(target=send_when_due, daemon=True).start()
        while True:
            try:
                chunk = source().recv(65536)
            except OSError:
                chunk = b""
            with lock:
                due.append((time.monotonic() + ONE_WAY_DELAY, chunk))
                lock.notify()
            if not chunk:
                return


def log_on_channel(port, method):
    """One channel's NTLM logon on the HTTPS port: True when the gateway
    gave the echo answer, False when it closed the connection or did not
    answer within 15 s."""
    try:
        with rh.Channel(port, timeout=15) as ch:
            ch.authenticate(method, rh.ntlm_for(rh.ALICE), 0)
            _, status, _ = ch.read_response(timeout=15)
    except (OSError, gw.HarnessError, ssl.SSLError):
        return False
    return status == 200


def log_on(port):
    """The IN and the OUT channel at once; the time both took, or None when
    either failed."""
    start = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        both = list(pool.map(lambda method: log_on_channel(port, method), ("RPC_IN_DATA", "RPC_OUT_DATA")))
    return time.monotonic() - start if all(both) else None


class StrangerFloodTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Fewer places than the 256 of the program, so that a flood at the
        # rate a test machine makes turns them over within a logon's round
        # trips, as a faster flood does with all 256; still more than four
        # addresses hold when each holds more than a client needs.
        cls.machine, cls.gateway = rh.start_gateway(cls, accounts=(rh.ALICE,), log_level=20000,
                                                    env_extra={"KWQ_STRANGER_PLACES": str(PLACES)})
        cls.relay = DelayRelay(cls.machine.port)
        cls.addClassCleanup(cls.relay.close)

    def logons_during(self, flood, logons, at_once, fill):
        """Logons while the flood runs, once it made `fill` connections;
        the times of those that succeeded, and the flood's rate."""
        try:
            gw.wait_until(lambda: flood.made() >= fill, 20)
            with concurrent.futures.ThreadPoolExecutor(at_once) as pool:
                times = list(pool.map(lambda _: log_on(self.relay.port), range(logons)))
        finally:
            rate = flood.stop()
        return sorted(t for t in times if t is not None), rate

    def report(self, kind, sources, rate, done, logons):
        print("%s from %d address(es), %.0f connections a second: %d of %d logons%s"
              % (kind, len(sources), rate, len(done), logons,
                 ", %.0f to %.0f ms" % (done[0] * 1000, done[-1] * 1000) if done else ""))

    def test_a_client_logs_on_while_strangers_flood_from_one_address_or_a_few(self):
        self.assertIsNotNone(log_on(self.relay.port), "no logon without a flood\n" + self.gateway.diagnostics())
        kinds = ("bare connects", "TLS then silence", "unfinished headers", "NTLM negotiate then silence")
        rows = [(kind, sources, processes) for kind in kinds
                for sources, processes in ((ONE_ADDRESS, 2), (FOUR_ADDRESSES, 4))]
        rows.append(("bare connects", (CLIENT_ADDRESS,), 2))
        for kind, sources, processes in rows:
            with self.subTest(kind=kind, addresses=sources):
                # The flood fills the places before the client comes.
                done, rate = self.logons_during(Flood(kind, sources, self.machine.port, processes),
                                                LOGONS, CLIENTS, 300)
                self.report(kind, sources, rate, done, LOGONS)
                self.assertEqual(len(done), LOGONS, "a flood from %s kept the client out" % (sources,))
        self.assertTrue(self.gateway.running(), self.gateway.diagnostics())

    def test_a_client_logs_on_while_strangers_flood_from_many_addresses(self):
        self.assertIsNotNone(log_on(self.relay.port), "no logon without a flood\n" + self.gateway.diagnostics())
        rows = [
            # kind, addresses, processes, connections a second, logons, at once, at least
            ("bare connects", many_addresses(300), 1, 50, 10, 1, 9),
            ("bare connects", many_addresses(1000), 2, 2000, LOGONS, CLIENTS, 18),
            ("dripped headers", many_addresses(1000), 2, 200, LOGONS, CLIENTS, 18),
        ]
        for kind, sources, processes, rate, logons, at_once, at_least in rows:
            with self.subTest(kind=kind, addresses=len(sources), rate=rate):
                # The flood fills the places before the client comes.
                done, made = self.logons_during(Flood(kind, sources, self.machine.port, processes, rate),
                                                logons, at_once, 2 * PLACES)
                self.report(kind, sources, made, done, logons)
                self.assertGreaterEqual(len(done), at_least,
                                        "strangers from %d addresses kept the client out" % len(sources))
        self.assertTrue(self.gateway.running(), self.gateway.diagnostics())


if __name__ == "__main__":
    unittest.main()
