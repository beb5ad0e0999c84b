"""Peers without credentials at the HTTPS port, from raw TLS sockets and the
tsgprobe tunnel client: thousands of connections that start a request header
and never end it keep the gateway within the memory the README states for
them, while a client logs on and relays; once they close, the memory comes
back within a minute, and a second flood ends no higher than the first.
Requests sent one behind the other get one answer each."""

import os
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gateway as gw  # noqa: E402
import rpchttp as rh  # noqa: E402
import test_admin_disconnect as relay  # noqa: E402

# What the README states: the places of the connections that have not
# authenticated, and what each may make the gateway hold (its TLS
# connection and buffers, and at most one header block of 16 KiB, with the
# churn of a flood). The
# sanitizer build of the tests takes several times as much for each.
STRANGER_PLACES = 256
PER_STRANGER_KIB = 160
PER_STRANGER_KIB_SANITIZED = 800
FLOOD = 3000
# A header that is never ended: under the line and block bounds, so that
# each connection holds as much as a stranger can make it hold.
UNENDED_HEADER = (rh.rpc_request("RPC_IN_DATA")[:-2]
                  + b"".join(b"X-Pad-%d: %s\r\n" % (i, b"p" * 3000) for i in range(4)))
BAD_REQUEST_400 = b"HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"


def sanitized(pid):
    with open("/proc/%d/maps" % pid) as maps:
        text = maps.read()
    return "libasan" in text or "libtsan" in text


def descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


class Flood:
    """`count` TLS connections, each of which sends the start of a header
    and then nothing, opened by `workers` threads at once; kept open by this
    side until close()."""

    def __init__(self, port, count, workers=8):
        self.channels = []
        lock = threading.Lock()

        def open_some(n):
            for _ in range(n):
                try:
                    ch = rh.Channel(port, timeout=10)
                    ch.send(UNENDED_HEADER)
                except OSError:
                    continue  # closed at once to make room: that is allowed
                with lock:
                    self.channels.append(ch)

        threads = [threading.Thread(target=open_some, args=(count // workers + (i < count % workers),))
                   for i in range(workers)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()

    def close(self):
        for ch in self.channels:
            ch.close()
        self.channels = []


class PeakWatch:
    """The largest resident size of the process while it runs."""

    def __init__(self, pid):
        self.pid = pid
        self.peak = gw.rss_kib(pid)
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._watch, daemon=True)
        self.thread.start()

    def _watch(self):
        while not self.done.is_set():
            self.peak = max(self.peak, gw.rss_kib(self.pid))
            time.sleep(0.02)

    def stop(self):
        self.done.set()
        self.thread.join()
        return self.peak


@unittest.skipUnless(os.environ.get("KWQ_TSG_PROBE"), "the tsgprobe program is not named")
class HttpsStrangersTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.machine = gw.Machine(port=gw.free_port(), extra_config=gw.policy_config(), log_level=20000)
        cls.addClassCleanup(cls.machine.cleanup)
        cls.machine.add_account(rh.ALICE[1], rh.ALICE[2], domain=rh.ALICE[0])
        # The sanitizer build keeps freed memory in quarantine: kept small,
        # the resident size shows what the gateway really holds.
        cls.gateway = gw.Gateway(
            cls.machine, env_extra={"ASAN_OPTIONS": "quarantine_size_mb=1:thread_local_quarantine_size_kb=64"})
        cls.addClassCleanup(cls.gateway.kill)
        cls.gateway.start()
        cls.addClassCleanup(rh.check_stops_cleanly, cls.gateway)

    def per_stranger_kib(self):
        return PER_STRANGER_KIB_SANITIZED if sanitized(self.gateway.pid) else PER_STRANGER_KIB

    def relay(self):
        host = relay.LoopbackHost()
        self.addCleanup(host.close)
        probe = relay.Probe(self.machine.port, host.port, self.machine.tmp / ("tsgprobe-%d.log" % host.port))
        self.addCleanup(probe.stop)
        self.assertEqual(probe.wait_line("relaying") or probe.wait_line("failed", 0), "relaying",
                         self.gateway.diagnostics())
        probe.send("through")
        self.assertEqual(probe.wait_line("sent"), "sent 0")
        self.assertTrue(gw.wait_until(lambda: host.received == b"through", relay.BOUND))
        return probe

    def flood(self, count=FLOOD):
        flood = Flood(self.machine.port, count)
        self.addCleanup(flood.close)
        return flood

    def test_1_thousands_of_unended_headers_stay_within_the_bound_while_a_client_relays(self):
        # Warm up: a tunnel and a few strangers, so that what the gateway
        # keeps once (thread pools, TLS tables) is in the baseline.
        self.relay().stop()
        self.flood(16).close()
        time.sleep(1)
        before = gw.rss_kib(self.gateway.pid)
        fds_before = descriptors(self.gateway.pid)
        watch = PeakWatch(self.gateway.pid)
        try:
            flood = self.flood()
            # A client logs on and relays while every place is taken.
            probe = self.relay()
            held = descriptors(self.gateway.pid) - fds_before
        finally:
            peak = watch.stop()
        print("gateway resident size %d KiB; at most %d KiB more with %d unended headers (%d kept open); "
              "%d descriptors more" % (before, peak - before, FLOOD, len(flood.channels), held))
        bound = STRANGER_PLACES * self.per_stranger_kib()
        self.assertLess(peak - before, bound, "the gateway grew by %d KiB for %d peers without credentials"
                        % (peak - before, FLOOD))
        # The places, the tunnel's own descriptors and a few in passing.
        self.assertLess(held, STRANGER_PLACES + 32)
        self.assertIn("places of connections that have not authenticated are taken", self.machine.log_text())
        probe.send("again")
        self.assertEqual(probe.wait_line("sent 0"), "sent 0")
        flood.close()

    def test_2_memory_comes_back_after_floods_and_does_not_ratchet_up(self):
        # Idle: the smallest size over one interval of the memory's return,
        # once what an earlier test left has gone.
        idle = gw.rss_kib(self.gateway.pid)
        settle = time.monotonic() + 12
        while time.monotonic() < settle:
            idle = min(idle, gw.rss_kib(self.gateway.pid))
            time.sleep(0.5)
        settled = []
        for round_ in range(2):
            flood = self.flood()
            flooded = gw.rss_kib(self.gateway.pid)
            flood.close()
            # Within a minute the gateway is back close to its idle size.
            start = time.monotonic()
            back = gw.wait_until(lambda: gw.rss_kib(self.gateway.pid) < idle + 8192, 60, 0.5)
            # What the flood left is what stays once the return has gone
            # through its steps: the least over the few seconds after, not
            # the first sample under the bound, which may fall anywhere in a
            # return under way.
            now = gw.rss_kib(self.gateway.pid)
            steps = time.monotonic() + 3
            while back and time.monotonic() < steps:
                time.sleep(0.25)
                now = min(now, gw.rss_kib(self.gateway.pid))
            print("flood %d: idle %d KiB, %d KiB with the flood, %d KiB %.1f s after it closed"
                  % (round_ + 1, idle, flooded, now, time.monotonic() - start))
            self.assertTrue(back, "still %d KiB above idle a minute after the flood closed" % (now - idle))
            settled.append(now)
        self.assertLessEqual(settled[1], settled[0] + 2048, "the second flood left more behind than the first")

    def test_pipelined_requests_get_one_answer_each(self):
        plain = rh.rpc_request("RPC_IN_DATA")
        not_ours = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
        rows = [
            ("GET then RPC", not_ours + plain, rh.NOT_FOUND_404 + rh.PLAIN_401, False),
            ("RPC GET RPC", plain + not_ours + plain, rh.PLAIN_401 + rh.NOT_FOUND_404 + rh.PLAIN_401, False),
            ("junk then RPC", b"X\r\n\r\nX\r\n\r\n" + plain, BAD_REQUEST_400, True),
        ]
        for what, requests, answers, closes in rows:
            with self.subTest(what):
                with rh.Channel(self.machine.port) as ch:
                    ch.send(requests)
                    self.assertEqual(ch.read_exact(len(answers), timeout=10), answers, self.gateway.diagnostics())
                    self.assertEqual(ch.read_all(0.5), b"", "more answers than requests")
                    self.assertEqual(ch.eof, closes)


if __name__ == "__main__":
    unittest.main()
