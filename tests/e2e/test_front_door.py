"""The front door under hostile load, over real TLS connections: clients
that park their connection after the 401 answer, under an open-file limit
the parked ones alone would exhaust, do not keep a user from logging on, and
are closed at their deadline; a header block trickled byte by byte is cut at
the deadline; channels whose clients closed before their partner came leave
no thread or descriptor behind."""
# ctest-resource-lock: kwq_admin_port

import concurrent.futures
import os
import resource
import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gateway as gw  # noqa: E402
import rpchttp as rh  # noqa: E402

CLOSE_BOUND = 10.0


def raise_own_open_file_limit(needed):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < needed:
        if hard != resource.RLIM_INFINITY and hard < needed:
            raise unittest.SkipTest("the test process may open only %d files" % hard)
        resource.setrlimit(resource.RLIMIT_NOFILE, (needed, hard))


def gateway_counts(pid):
    """(threads, open descriptors) of the gateway process."""
    return (len(os.listdir("/proc/%d/task" % pid)), len(os.listdir("/proc/%d/fd" % pid)))


def park(port):
    """A client that asks without credentials, reads its 401 and stays."""
    try:
        ch = rh.Channel(port, timeout=20)
    except OSError:
        return None
    try:
        ch.send(rh.rpc_request("RPC_IN_DATA"))
        ch.read_exact(len(rh.PLAIN_401), timeout=20)
    except OSError:
        pass
    return ch


class ParkedConnectionsTest(unittest.TestCase):
    # Fewer descriptors than the places of connections without credentials
    # (256), so that parked connections run the descriptors low before they
    # fill their places.
    OPEN_FILES = 200
    PARKED = 300
    DEADLINE_S = 25

    @classmethod
    def setUpClass(cls):
        raise_own_open_file_limit(cls.PARKED + 200)
        cls.machine, cls.gateway = rh.start_gateway(
            cls, log_level=10000, open_files=cls.OPEN_FILES,
            env_extra={"KWQ_REQUEST_TIMEOUT_MS": str(cls.DEADLINE_S * 1000)})

    def test_parked_connections_do_not_lock_users_out_and_end_at_their_deadline(self):
        port = self.machine.port
        with concurrent.futures.ThreadPoolExecutor(16) as pool:
            parked = [ch for ch in pool.map(lambda _: park(port), range(self.PARKED)) if ch is not None]
        parked_at = time.monotonic()
        for ch in parked:
            self.addCleanup(ch.close)
        self.assertGreater(len(parked), self.OPEN_FILES - 100, "the gateway took too few connections")

        # A user logs on and starts a virtual connection within a few seconds.
        vc = rh.random_cookie()
        started = time.monotonic()
        in_ch = rh.open_in_channel(port, rh.ntlm_for(rh.ALICE), vc)
        self.addCleanup(in_ch.close)
        out_ch = rh.open_out_channel(port, rh.ntlm_for(rh.ALICE), vc)
        self.addCleanup(out_ch.close)
        self.assertEqual(out_ch.read_exact(len(rh.OUT_CHANNEL_START), timeout=15), rh.OUT_CHANNEL_START,
                         self.gateway.diagnostics())
        self.assertLess(time.monotonic() - started, 15)
        self.assertIn("Few descriptors left: closing the", self.machine.log_text())

        # Every parked connection is closed by its deadline at the latest.
        remaining = self.DEADLINE_S + CLOSE_BOUND - (time.monotonic() - parked_at)
        still_open = [ch for ch in parked if not ch.closed_by_peer(max(remaining, 0.1))]
        self.assertEqual(len(still_open), 0, "%d parked connections left open" % len(still_open))
        # The started connection is not one of them.
        self.assertFalse(out_ch.closed_by_peer(0.5))


class DeadlineTest(unittest.TestCase):
    DEADLINE_MS = 1500

    @classmethod
    def setUpClass(cls):
        cls.machine, cls.gateway = rh.start_gateway(
            cls, env_extra={"KWQ_REQUEST_TIMEOUT_MS": str(cls.DEADLINE_MS)})

    def test_trickled_header_block_is_cut_at_the_deadline(self):
        ch = rh.Channel(self.machine.port)
        self.addCleanup(ch.close)
        ch.send(rh.rpc_request("RPC_IN_DATA"))
        self.assertEqual(ch.read_exact(len(rh.PLAIN_401)), rh.PLAIN_401)
        # The next block comes one byte at a time, faster than the deadline
        # but never complete within it.
        sent = time.monotonic()
        request = rh.rpc_request("RPC_IN_DATA")
        for byte in request[:-4]:
            try:
                ch.send(bytes([byte]))
            except OSError:
                break
            if ch.closed_by_peer(0.2):
                break
        self.assertTrue(ch.closed_by_peer(CLOSE_BOUND), "trickled block not cut")
        elapsed = time.monotonic() - sent
        self.assertGreaterEqual(elapsed, self.DEADLINE_MS / 1000 - 0.1)
        self.assertLess(elapsed, self.DEADLINE_MS / 1000 + CLOSE_BOUND)

    def test_channel_without_its_first_pdu_is_closed_at_the_deadline(self):
        ch = rh.Channel(self.machine.port)
        self.addCleanup(ch.close)
        ch.authenticate("RPC_IN_DATA", rh.ntlm_for(rh.ALICE), rh.IN_CONTENT_LENGTH)
        sent = time.monotonic()
        self.assertTrue(ch.closed_by_peer(self.DEADLINE_MS / 1000 + CLOSE_BOUND), "silent channel not closed")
        self.assertGreaterEqual(time.monotonic() - sent, self.DEADLINE_MS / 1000 - 0.1)

    def test_keep_alives_do_not_hold_an_in_channel_without_its_conn_b1(self):
        ch = rh.Channel(self.machine.port)
        self.addCleanup(ch.close)
        ch.authenticate("RPC_IN_DATA", rh.ntlm_for(rh.ALICE), rh.IN_CONTENT_LENGTH)
        keep_alive = rh.rts_pdu(0x0002, [rh.u32_command(5, 300000)])
        sent = time.monotonic()
        closed = False
        # Keep-alives, several within the deadline, never CONN/B1.
        while not closed and time.monotonic() - sent < self.DEADLINE_MS / 1000 + CLOSE_BOUND:
            try:
                ch.send(keep_alive)
            except OSError:
                closed = True
                break
            closed = ch.closed_by_peer(0.25)
        elapsed = time.monotonic() - sent
        self.assertTrue(closed, "an IN channel that sends only keep-alives stays open\n" + self.gateway.diagnostics())
        self.assertGreaterEqual(elapsed, self.DEADLINE_MS / 1000 - 0.1)
        self.assertLess(elapsed, self.DEADLINE_MS / 1000 + CLOSE_BOUND)


class HalfOpenConnectionsTest(unittest.TestCase):
    COUNT = 2000
    BATCH = 50
    SETTLE = 5.0  # how long the counts may take to return; far below the 30 s partner deadline

    @classmethod
    def setUpClass(cls):
        raise_own_open_file_limit(4 * cls.BATCH + 200)
        cls.machine, cls.gateway = rh.start_gateway(cls, log_level=20000)

    def test_lone_channels_whose_clients_closed_leave_nothing_behind(self):
        port = self.machine.port
        pid = self.gateway.pid
        # Warm up (the first logon loads what stays loaded), then count.
        rh.open_in_channel(port, rh.ntlm_for(rh.ALICE), rh.random_cookie()).close()
        gw.wait_until(lambda: gateway_counts(pid)[0] <= 4, 5)
        base_threads, base_fds = gateway_counts(pid)

        def lone(i):
            opener = rh.open_in_channel if i % 2 == 0 else rh.open_out_channel
            return opener(port, rh.ntlm_for(rh.ALICE), rh.random_cookie())

        peak_threads = 0
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            for first in range(0, self.COUNT, self.BATCH):
                channels = list(pool.map(lone, range(first, first + self.BATCH)))
                gw.wait_until(lambda: gateway_counts(pid)[0] >= base_threads + self.BATCH, 5)
                peak_threads = max(peak_threads, gateway_counts(pid)[0])
                for ch in channels:
                    ch.close()
        closed_at = time.monotonic()
        settled = gw.wait_until(lambda: gateway_counts(pid) <= (base_threads, base_fds) or
                                (gateway_counts(pid)[0] <= base_threads and gateway_counts(pid)[1] <= base_fds),
                                self.SETTLE, 0.02)
        took = time.monotonic() - closed_at
        threads, fds = gateway_counts(pid)
        self.assertGreaterEqual(peak_threads, base_threads + self.BATCH, "the channels had no thread each")
        self.assertTrue(settled, "after %.1f s: %d threads (before %d), %d descriptors (before %d)\n%s"
                        % (took, threads, base_threads, fds, base_fds, self.gateway.diagnostics()))


if __name__ == "__main__":
    unittest.main()
