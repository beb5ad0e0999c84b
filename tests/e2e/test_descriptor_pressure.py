"""One account that holds virtual connections without ever asking for a
tunnel, under the usual limit of 1024 open files: another user still binds,
creates a tunnel and reaches the desktop (FreeRDP 2 through the gateway to
xrdp), because the oldest connections without an admitted tunnel give way
when descriptors run low and a relaying tunnel never does; every held
connection is closed at the admission deadline."""
# ctest-resource-lock: kwq_e2e_rdp kwq_admin_port

import concurrent.futures
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desktop  # noqa: E402
import gateway as gw  # noqa: E402
import rpchttp as rh  # noqa: E402
from test_front_door import raise_own_open_file_limit  # noqa: E402

OPEN_FILES = 1024
HELD = 340
# The admission deadline the gateway is given (its default is 60 s): long
# enough for the held connections to be opened and the desktop to come.
ADMISSION_S = 100
CLOSE_BOUND = 15.0
DESK_GROUP = "LAB\\Desk Users"


def hold(port, _):
    """A virtual connection of alice (whom no policy admits) with both
    channels started and no tunnel asked for; None when the gateway gave
    it up before it started."""
    vc = rh.random_cookie()
    channels = []
    try:
        channels.append(rh.open_in_channel(port, rh.ntlm_for(rh.ALICE), vc, timeout=30))
        out = rh.open_out_channel(port, rh.ntlm_for(rh.ALICE), vc, timeout=30)
        channels.append(out)
        if out.read_exact(len(rh.OUT_CHANNEL_START), timeout=30) != rh.OUT_CHANNEL_START:
            raise OSError("virtual connection not started")
        return channels
    except Exception:  # the gateway gave it up: a refusal, a close, a reset
        for ch in channels:
            ch.close()
        return None


@desktop.NEEDS_DESKTOP_PEERS
class DescriptorPressureTest(gw.GatewayCase):
    def test_connections_without_a_tunnel_give_way_to_another_users_desktop_and_end_at_the_deadline(self):
        raise_own_open_file_limit(2 * HELD + 1000)
        xrdp = gw.Xrdp().start()
        self.addCleanup(xrdp.cleanup)
        m = self.new_machine(port=gw.free_port(), extra_config=gw.policy_config(user_groups=(DESK_GROUP,)))
        m.add_account(rh.ALICE[1], rh.ALICE[2], domain=rh.ALICE[0])
        m.add_account(rh.BOB[1], rh.BOB[2], domain=rh.BOB[0], groups=[DESK_GROUP])
        g = self.new_gateway(m, open_files=OPEN_FILES,
                             env_extra={"KWQ_TUNNEL_ADMISSION_TIMEOUT_MS": str(ADMISSION_S * 1000)})
        g.start(timeout=60)
        self.addCleanup(rh.check_stops_cleanly, g)
        xvfb = gw.Xvfb().start()
        self.addCleanup(xvfb.stop)

        first_opened = time.monotonic()
        with concurrent.futures.ThreadPoolExecutor(16) as pool:
            held = [chs for chs in pool.map(lambda i: hold(m.port, i), range(HELD)) if chs is not None]
        last_opened = time.monotonic()
        for chs in held:
            for ch in chs:
                self.addCleanup(ch.close)
        self.assertGreater(len(held), HELD // 2, "too few held connections to press on the descriptors")
        self.assertLess(last_opened - first_opened, ADMISSION_S - 30, "the connections took too long to open")

        # bob binds, creates his tunnel and gets the desktop meanwhile.
        domain, user, password = rh.BOB
        args = gw.freerdp_args("127.0.0.1", xrdp.port, gateway_port=m.port, user=user, domain=domain,
                               password=password)
        client = gw.FreeRdpProcess(xvfb.display, args, m.tmp / "bob.log").start()
        self.addCleanup(client.stop)
        active = gw.wait_until(lambda: not client.running() or gw.FREERDP_ACTIVE in client.output(),
                               desktop.CONNECT_BOUND, 0.2)
        self.assertTrue(active and gw.FREERDP_ACTIVE in client.output(),
                        client.output()[-5000:] + g.diagnostics())
        self.assertTrue("oldest virtual connections without an admitted tunnel" in m.log_text(),
                        "no virtual connection without a tunnel was given up")

        # Every held connection ends at the deadline at the latest; bob's
        # relaying tunnel stays.
        remaining = ADMISSION_S + CLOSE_BOUND - (time.monotonic() - last_opened)
        still_open = [chs for chs in held if not chs[1].closed_by_peer(max(remaining, 0.1))]
        self.assertEqual(len(still_open), 0, "%d held connections left open" % len(still_open))
        self.assertTrue("has no admitted tunnel after %d ms; closing it" % (ADMISSION_S * 1000) in m.log_text(),
                        "no virtual connection ended at the admission deadline")
        self.assertTrue(client.running(), client.output()[-5000:])


if __name__ == "__main__":
    unittest.main()
