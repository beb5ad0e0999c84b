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
import shutil
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import adminif  # noqa: E402
import gateway as gw  # noqa: E402
import rpchttp as rh  # noqa: E402

ADMIN = ("admin", "Adm1n-Pass")
CONNECT_BOUND = 60.0
END_BOUND = 30.0
CONSENT_TEXT = "Sessions through this gateway are recorded (%d)" % os.getpid()
SERVICE_TEXT = "Maintenance tonight at 22:00 (%d)" % os.getpid()
TUNNEL_REACHED = "Entering create Tunnel"


@unittest.skipUnless(shutil.which("xfreerdp") and shutil.which("Xvfb") and shutil.which("xrdp"),
                     "xfreerdp, Xvfb or xrdp is not installed")
class FreeRdpMessagesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not gw.gateway_binary().exists() and os.environ.get("KWQ_E2E_REQUIRE_GATEWAY") != "1":
            raise unittest.SkipTest("program not built: %s" % gw.gateway_binary())
        cls.xrdp = gw.Xrdp().start()
        cls.addClassCleanup(cls.xrdp.cleanup)
        now = time.time()
        messages = gw.message_config(consent=CONSENT_TEXT, consent_forced=True, service_message=SERVICE_TEXT,
                                     start=now - 60, end=now + 3600)
        cls.machine = gw.Machine(port=gw.free_port(), extra_config=gw.policy_config(settings=messages))
        cls.addClassCleanup(cls.machine.cleanup)
        cls.machine.add_account(ADMIN[0], ADMIN[1], groups=["BUILTIN\\Administrators"])
        domain, user, password = rh.ALICE
        cls.machine.add_account(user, password, domain=domain)
        cls.gateway = gw.Gateway(cls.machine)
        cls.addClassCleanup(cls.gateway.kill)
        cls.gateway.start()
        cls.addClassCleanup(rh.check_stops_cleanly, cls.gateway)
        cls.xvfb = gw.Xvfb().start()
        cls.addClassCleanup(cls.xvfb.stop)

    def run_client(self, name, answer, screenshot=False):
        """FreeRDP as alice; answer is what it reads on standard input."""
        domain, user, password = rh.ALICE
        shot = self.machine.tmp / (name + ".png") if screenshot else None
        return gw.freerdp(self.xvfb.display, "127.0.0.1", self.xrdp.port, gateway_port=self.machine.port,
                          user=user, domain=domain, password=password, timeout=CONNECT_BOUND,
                          screenshot_path=shot, output_path=self.machine.tmp / (name + ".log"), stdin_text=answer)

    def diagnostics(self, result):
        return "--- xfreerdp:\n%s\n--- xrdp:\n%s\n%s" % (result.output[-20000:], self.xrdp.log()[-5000:],
                                                        self.gateway.diagnostics())

    def skip_unless_tunnel_reached(self):
        if TUNNEL_REACHED not in self.machine.log_text():
            self.skipTest("no tunnel operation is reached through the gateway yet")

    def assert_nothing_open(self):
        """No session, no active tunnel, no user or resource entry."""
        with adminif.AdminClient(self.machine.admin_port) as admin:
            self.assertTrue(admin.logon(*ADMIN))

            def empty():
                s = admin.calls.getServerStatistic()
                return (not admin.calls.getCurrentSessions() and
                        (s.totalConnections, s.userConnected, s.resourcenConnected) == (0, 0, 0))
            self.assertTrue(gw.wait_until(empty, END_BOUND, 0.2),
                            "still open: %s %s\n%s" % (admin.calls.getCurrentSessions(),
                                                       admin.calls.getServerStatistic(),
                                                       self.gateway.diagnostics()))

    def test_1_agreed_consent_brings_the_desktop_and_the_due_service_message(self):
        result = self.run_client("agreed", "y\n", screenshot=True)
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
        result = self.run_client("refused", "")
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
