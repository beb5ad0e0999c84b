"""The consent and the service message of the configuration file through the
gateway to FreeRDP 2 (xfreerdp /gt:rpc under Xvfb) and xrdp on loopback.

Consent is enabled and forced, and a service message is due (its start
has passed). A user who agrees to the consent text on standard input gets
xrdp's login screen, and FreeRDP prints the service message during the
session; a user who does not agree (standard input at its end) ends the
session before the tunnel is authorised, and the gateway holds nothing of
it afterwards.

Skips while no tunnel operation is reached through the gateway; once it
is, every case must pass."""
# ctest-resource-lock: kwq_e2e_rdp

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gateway as gw  # noqa: E402
import rpchttp as rh  # noqa: E402
from desktop import END_BOUND, NEEDS_DESKTOP_PEERS, TUNNEL_REACHED, DesktopPeers  # noqa: E402

ALICE = rh.ALICE + ((),)
CONSENT_TEXT = "Sessions through this gateway are recorded (%d)" % os.getpid()
SERVICE_TEXT = "Maintenance tonight at 22:00 (%d)" % os.getpid()


@NEEDS_DESKTOP_PEERS
class FreeRdpMessagesTest(DesktopPeers, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        now = time.time()
        messages = gw.message_config(consent=CONSENT_TEXT, consent_forced=True, service_message=SERVICE_TEXT,
                                     start=now - 60, end=now + 3600)
        cls.start_peers(lambda xrdp: gw.policy_config(settings=messages), (ALICE,))

    def test_1_agreed_consent_brings_the_desktop_and_the_due_service_message(self):
        result = self.run_client(ALICE, "agreed", screenshot=True, answer="y\n")
        self.skip_unless_tunnel_reached()
        self.assertIn("Consent message", result.output, self.diagnostics(result))
        self.assertIn(CONSENT_TEXT, result.output)
        self.assertTrue(result.connected, self.diagnostics(result))
        self.assertFalse(result.exited_by_itself, self.diagnostics(result))
        gw.assert_xrdp_login_screen(self, result.screenshot)
        # FreeRDP logs the message it got and prints it for the user.
        self.assertEqual(result.output.count("Service Message: " + SERVICE_TEXT), 1, self.diagnostics(result))
        self.assertIn("Service message:\n" + SERVICE_TEXT, result.output)
        self.assert_nothing_open()

    def test_2_refused_consent_ends_the_session_before_its_authorisation(self):
        before = len(self.machine.log_text())
        result = self.run_client(ALICE, "refused")
        self.skip_unless_tunnel_reached()
        self.assertIn(CONSENT_TEXT, result.output, self.diagnostics(result))
        self.assertIn("Could not read answer from stdin", result.output)
        self.assertFalse(result.connected, self.diagnostics(result))
        self.assertTrue(result.exited_by_itself, self.diagnostics(result))
        self.assertNotIn(SERVICE_TEXT, result.output)
        # The tunnel was created and never authorised; the client's close
        # ended its virtual connection.
        ended = gw.wait_until(lambda: "Shutting down RPC proxy finished." in self.machine.log_text()[before:],
                              END_BOUND, 0.2)
        log = self.machine.log_text()[before:]
        self.assertTrue(ended, log[-5000:])
        self.assertLess(log.index(TUNNEL_REACHED), log.index("Shutting down RPC proxy finished."))
        self.assertNotIn("Entering authorize Tunnel", log)
        self.assert_nothing_open()


if __name__ == "__main__":
    unittest.main()
