"""FreeRDP 2 (xfreerdp /gt:rpc under Xvfb) through the gateway to xrdp on
loopback: the login screen arrives and the gateway, after the client has
gone, holds no session and serves the next client. A user whom the
connection policies refuse, and one whom the resource policies refuse a
host, each end with the refusal in the gateway's log and nothing left open.

Skips while no tunnel operation is reached through the gateway (before the
tunnel dispatcher is there); once it is, every case must pass."""
# ctest-resource-lock: kwq_e2e_rdp

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gateway as gw  # noqa: E402
from desktop import NEEDS_DESKTOP_PEERS, DesktopPeers  # noqa: E402

DESKTOP = ("LAB", "alice", "Alice-Pw1", ["LAB\\Desktop Users"])  # may reach the desktop host
GUEST = ("LAB", "bob", "Bob-Pw2", ["LAB\\Guests"])                # admitted to the gateway, to no host
STRANGER = ("LAB", "carol", "Carol-Pw3", [])                      # admitted to nothing


@NEEDS_DESKTOP_PEERS
class FreeRdpDesktopTest(DesktopPeers, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Desktop users and guests may use the gateway from this machine;
        # only desktop users may reach the desktop host.
        cls.start_peers(lambda xrdp: gw.policy_config(
            user_groups=("LAB\\Desktop Users", "LAB\\Guests"), computer_groups=("127.0.0.0/8",),
            resource_groups=("LAB\\Desktop Users",), computer_ips=("127.0.0.1",), port_list=str(xrdp.port)),
            (DESKTOP, GUEST, STRANGER))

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
