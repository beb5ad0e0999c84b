"""FreeRDP 2 (xfreerdp /gt:rpc under Xvfb) through the gateway to xrdp on
loopback: the login screen arrives and the gateway, after the client has
gone, holds no session and serves the next client. A user whom the
connection policies refuse, and one whom the resource policies refuse a
host, each end with the refusal in the gateway's log and nothing left open.

Skips while no tunnel operation is reached through the gateway (before the
tunnel dispatcher is there); once it is, every case must pass."""
# ctest-resource-lock: kwq_e2e_rdp

import os
import shutil
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import adminif  # noqa: E402
import gateway as gw  # noqa: E402
import rpchttp as rh  # noqa: E402

ADMIN = ("admin", "Adm1n-Pass")
DESKTOP = ("LAB", "alice", "Alice-Pw1")   # may reach the desktop host
GUEST = ("LAB", "bob", "Bob-Pw2")         # admitted to the gateway, to no host
STRANGER = ("LAB", "carol", "Carol-Pw3")  # admitted to nothing
CONNECT_BOUND = 60.0
END_BOUND = 30.0
TUNNEL_REACHED = "Entering create Tunnel"


@unittest.skipUnless(shutil.which("xfreerdp") and shutil.which("Xvfb") and shutil.which("xrdp"),
                     "xfreerdp, Xvfb or xrdp is not installed")
class FreeRdpDesktopTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not gw.gateway_binary().exists() and os.environ.get("KWQ_E2E_REQUIRE_GATEWAY") != "1":
            raise unittest.SkipTest("program not built: %s" % gw.gateway_binary())
        cls.xrdp = gw.Xrdp().start()
        cls.addClassCleanup(cls.xrdp.cleanup)
        # Desktop users and guests may use the gateway from this machine;
        # only desktop users may reach the desktop host.
        config = gw.policy_config(user_groups=("LAB\\Desktop Users", "LAB\\Guests"),
                                  computer_groups=("127.0.0.0/8",), resource_groups=("LAB\\Desktop Users",),
                                  computer_ips=("127.0.0.1",), port_list=str(cls.xrdp.port))
        cls.machine = gw.Machine(port=gw.free_port(), extra_config=config)
        cls.addClassCleanup(cls.machine.cleanup)
        cls.machine.add_account(ADMIN[0], ADMIN[1], groups=["BUILTIN\\Administrators"])
        cls.machine.add_account(DESKTOP[1], DESKTOP[2], domain=DESKTOP[0], groups=["LAB\\Desktop Users"])
        cls.machine.add_account(GUEST[1], GUEST[2], domain=GUEST[0], groups=["LAB\\Guests"])
        cls.machine.add_account(STRANGER[1], STRANGER[2], domain=STRANGER[0])
        cls.gateway = gw.Gateway(cls.machine)
        cls.addClassCleanup(cls.gateway.kill)
        cls.gateway.start()
        cls.addClassCleanup(rh.check_stops_cleanly, cls.gateway)
        cls.xvfb = gw.Xvfb().start()
        cls.addClassCleanup(cls.xvfb.stop)

    def run_client(self, account, name, screenshot=False):
        domain, user, password = account
        shot = self.machine.tmp / (name + ".png") if screenshot else None
        return gw.freerdp(self.xvfb.display, "127.0.0.1", self.xrdp.port, gateway_port=self.machine.port,
                          user=user, domain=domain, password=password, timeout=CONNECT_BOUND,
                          screenshot_path=shot, output_path=self.machine.tmp / (name + ".log"))

    def diagnostics(self, result):
        return "--- xfreerdp:\n%s\n--- xrdp:\n%s\n%s" % (result.output[-20000:], self.xrdp.log()[-5000:],
                                                        self.gateway.diagnostics())

    def skip_unless_tunnel_reached(self):
        if TUNNEL_REACHED not in self.machine.log_text():
            self.skipTest("no tunnel operation is reached through the gateway yet")

    def assert_nothing_open(self):
        """No session, no active tunnel, no user or resource entry: the
        virtual connection is gone."""
        ok, still_open = adminif.wait_nothing_open(self.machine.admin_port, ADMIN, END_BOUND)
        self.assertTrue(ok, still_open + "\n" + self.gateway.diagnostics())

    def test_1_the_login_screen_arrives_and_the_next_client_is_served(self):
        result = self.run_client(DESKTOP, "desktop", screenshot=True)
        self.skip_unless_tunnel_reached()
        self.assertTrue(result.connected, self.diagnostics(result))
        self.assertFalse(result.exited_by_itself, self.diagnostics(result))
        self.assertIsNotNone(result.screenshot, self.diagnostics(result))
        gw.assert_xrdp_login_screen(self, result.screenshot)
        self.assertIn("Connected to TS Server 127.0.0.1 on port %d" % self.xrdp.port, self.machine.log_text())
        self.assert_nothing_open()

        again = self.run_client(DESKTOP, "desktop-again", screenshot=True)
        self.assertTrue(again.connected, self.diagnostics(again))
        gw.assert_xrdp_login_screen(self, again.screenshot)
        self.assert_nothing_open()

    def test_2_a_user_the_connection_policies_refuse(self):
        result = self.run_client(STRANGER, "stranger")
        self.skip_unless_tunnel_reached()
        self.assertFalse(result.connected, self.diagnostics(result))
        self.assertRegex(self.machine.log_text(), r"Tunnel \d+ of LAB\\carol from \S+ refused: no connection "
                                                  r"policy admits it")
        self.assert_nothing_open()

    def test_3_a_host_the_resource_policies_refuse(self):
        result = self.run_client(GUEST, "guest")
        self.skip_unless_tunnel_reached()
        self.assertFalse(result.connected, self.diagnostics(result))
        self.assertRegex(self.machine.log_text(), r"Channel of tunnel \d+ to 127\.0\.0\.1:%d refused: no "
                                                  r"resource policy admits it" % self.xrdp.port)
        self.assertNotIn("Connected to TS Server 127.0.0.1 on port %d" % self.xrdp.port,
                         self.machine.log_text().split("LAB\\bob")[-1])
        self.assert_nothing_open()


if __name__ == "__main__":
    unittest.main()
