"""What floods of peers without credentials leave in the memory of the
release program goes back to the system within 30 s of each flood's end,
however short the flood (one that begins and ends within a second) and
however long, while a client's tunnel relays on beside it."""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gateway as gw  # noqa: E402
import rpchttp as rh  # noqa: E402
import test_admin_disconnect as relay  # noqa: E402
import test_stranger_flood as flood  # noqa: E402

# What a flood may leave resident beyond the idle size, and how soon.
LEFT_BEHIND_KIB = 16 * 1024
BACK_WITHIN = 30.0


class MemoryReturnTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        binary = gw.release_binary()
        if binary is None:
            if os.environ.get("KWQ_E2E_REQUIRE_GATEWAY") == "1":
                raise gw.HarnessError("the release program is not built (make build)")
            raise unittest.SkipTest("the release program is not built")
        cls.machine = gw.Machine(port=gw.free_port(), extra_config=gw.policy_config(), log_level=20000)
        cls.addClassCleanup(cls.machine.cleanup)
        cls.machine.add_account(rh.ALICE[1], rh.ALICE[2], domain=rh.ALICE[0])
        cls.gateway = gw.Gateway(cls.machine, binary=binary)
        cls.addClassCleanup(cls.gateway.kill)
        cls.gateway.start()
        cls.addClassCleanup(rh.check_stops_cleanly, cls.gateway)

    def rss(self):
        return gw.rss_kib(self.gateway.pid)

    def flood(self, seconds):
        """Unfinished headers from two processes for `seconds`, then closed."""
        running = flood.Flood("unfinished headers", flood.ONE_ADDRESS, self.machine.port, 2)
        time.sleep(seconds)
        return running.stop() * seconds

    def test_what_every_flood_leaves_goes_back_while_a_tunnel_relays(self):
        host = relay.LoopbackHost()
        self.addCleanup(host.close)
        probe = relay.Probe(self.machine.port, host.port, self.machine.tmp / "tsgprobe.log")
        self.addCleanup(probe.stop)
        self.assertEqual(probe.wait_line("relaying") or probe.wait_line("failed", 0), "relaying",
                         self.gateway.diagnostics())
        # What the program keeps once (thread pools, TLS tables) is in the idle size.
        self.flood(0.3)
        time.sleep(3)
        idle = self.rss()
        for _ in range(10):
            time.sleep(0.2)
            idle = min(idle, self.rss())
        for name, seconds in (("1 s", 1.0), ("5 s", 5.0), ("1 s, again", 1.0)):
            with self.subTest(flood=name):
                peak = self.rss()
                made = self.flood(seconds)
                end = time.monotonic()
                peak = max(peak, self.rss())
                back = gw.wait_until(lambda: self.rss() <= idle + LEFT_BEHIND_KIB, BACK_WITHIN, 0.2)
                took = time.monotonic() - end
                print("flood of %s (%d connections): idle %d KiB, %d KiB at its end, %d KiB %.1f s later"
                      % (name, made, idle, peak, self.rss(), took))
                self.assertTrue(back, "%d KiB above idle %.0f s after the flood's end" % (self.rss() - idle, took))
        probe.send("after the floods")
        self.assertEqual(probe.wait_line("sent"), "sent 0")
        self.assertTrue(gw.wait_until(lambda: host.received.endswith(b"after the floods"), relay.BOUND))


if __name__ == "__main__":
    unittest.main()
