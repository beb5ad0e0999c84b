"""Floods of connections without credentials from one address, or from a
few, keep no client at another address out: while each kind of flood (bare
connects, TLS then silence, unfinished headers, an NTLM negotiate then
silence) runs at the full rate this machine can make it, a client 50 ms
away (a relay that delays every chunk 25 ms each way, connecting from an
address of its own) logs on 20 times out of 20, four logons at a time."""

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
PLACES = 32
IP_BIND_ADDRESS_NO_PORT = 24
# What a flooding process keeps open at most; the gateway closes most
# before.
HELD_PER_PROCESS = 300
UNENDED_HEADER = rh.rpc_request("RPC_IN_DATA")[:-2] + b"X-Pad: " + b"p" * 2000 + b"\r\n"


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
    nothing."""
    s = _connect_from(source, port)
    if kind == "bare connects":
        return s
    try:
        s = tls.wrap_socket(s)
        if kind == "unfinished headers":
            s.sendall(UNENDED_HEADER)
        elif kind == "NTLM negotiate then silence":
            negotiate = rh.NtlmClient("mallory", "x").negotiate()
            s.sendall(rh.rpc_request("RPC_IN_DATA", "NTLM " + base64.b64encode(negotiate).decode()))
    except BaseException:
        s.close()
        raise
    return s


def _flood(kind, source, port, stop, made):
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    tls.check_hostname = False
    tls.verify_mode = ssl.CERT_NONE
    held = collections.deque()
    count = 0
    while not stop.is_set():
        try:
            held.append(_stranger(kind, source, port, tls))
            count += 1
        except (OSError, ValueError):
            pass  # closed by the gateway to make room: that is its right
        while len(held) > HELD_PER_PROCESS:
            held.popleft().close()
        if count % 64 == 0:
            made.value = count
    made.value = count
    for s in held:
        s.close()


class Flood:
    """Processes that make connections of one kind as fast as they can,
    `per_address` of them for each source address."""

    def __init__(self, kind, sources, port, per_address):
        context = multiprocessing.get_context("fork")
        self.stop_event = context.Event()
        self.counters = []
        self.processes = []
        for source in sources:
            for _ in range(per_address):
                made = context.Value("q", 0, lock=False)
                process = context.Process(target=_flood, args=(kind, source, port, self.stop_event, made),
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
    connects to the gateway from CLIENT_ADDRESS: a client that far away."""

    def __init__(self, gateway_port):
        self.gateway_port = gateway_port
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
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
        upstream = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            upstream.bind((CLIENT_ADDRESS, 0))
            upstream.settimeout(15)
            upstream.connect(("127.0.0.1", self.gateway_port))
            upstream.settimeout(None)
        except OSError:
            upstream.close()
            client.close()
            return
        for source, sink in ((client, upstream), (upstream, client)):
            threading.Thread(target=self._pump, args=(source, sink), daemon=True).start()

    @staticmethod
    def _pump(source, sink):
        """Reads from source and writes each chunk to sink ONE_WAY_DELAY after it came."""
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
                        sink.sendall(chunk)
                    else:
                        sink.shutdown(socket.SHUT_WR)
                        return
                except OSError:
                    return

        threading.Thread(target=send_when_due, daemon=True).start()
        while True:
            try:
                chunk = source.recv(65536)
            except OSError:
                chunk = b""
            with lock:
                due.append((time.monotonic() + ONE_WAY_DELAY, chunk))
                lock.notify()
            if not chunk:
                return


def log_on(port):
    """One NTLM logon on the HTTPS port; the time it took, or None when the
    gateway closed the connection or did not answer within 15 s."""
    start = time.monotonic()
    try:
        with rh.Channel(port, timeout=15) as ch:
            ch.authenticate("RPC_IN_DATA", rh.ntlm_for(rh.ALICE), 0)
            _, status, _ = ch.read_response(timeout=15)
    except (OSError, gw.HarnessError, ssl.SSLError):
        return None
    return time.monotonic() - start if status == 200 else None


class StrangerFloodTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Fewer places than the 256 of the program, so that a flood at the
        # rate a test machine makes turns them over within a logon's round
        # trips, as a faster flood does with all 256.
        cls.machine, cls.gateway = rh.start_gateway(cls, accounts=(rh.ALICE,), log_level=20000,
                                                    env_extra={"KWQ_STRANGER_PLACES": str(PLACES)})
        cls.relay = DelayRelay(cls.machine.port)
        cls.addClassCleanup(cls.relay.close)

    def test_a_client_at_another_address_logs_on_while_strangers_flood(self):
        self.assertIsNotNone(log_on(self.relay.port), "no logon without a flood\n" + self.gateway.diagnostics())
        kinds = ("bare connects", "TLS then silence", "unfinished headers", "NTLM negotiate then silence")
        rows = [(kind, sources, per_address) for kind in kinds
                for sources, per_address in ((ONE_ADDRESS, 2), (FOUR_ADDRESSES, 1))]
        for kind, sources, per_address in rows:
            with self.subTest(kind=kind, addresses=len(sources)):
                flood = Flood(kind, sources, self.machine.port, per_address)
                try:
                    # The flood fills the places before the client comes.
                    gw.wait_until(lambda: flood.made() >= 300, 10)
                    with concurrent.futures.ThreadPoolExecutor(CLIENTS) as pool:
                        times = list(pool.map(lambda _: log_on(self.relay.port), range(LOGONS)))
                finally:
                    rate = flood.stop()
                done = sorted(t for t in times if t is not None)
                print("%s from %d address(es), %.0f connections a second: %d of %d logons%s"
                      % (kind, len(sources), rate, len(done), LOGONS,
                         ", %.0f to %.0f ms" % (done[0] * 1000, done[-1] * 1000) if done else ""))
                self.assertEqual(len(done), LOGONS, "a flood from %s kept the client out" % (sources,))
        self.assertTrue(self.gateway.running(), self.gateway.diagnostics())


if __name__ == "__main__":
    unittest.main()
