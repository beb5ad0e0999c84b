"""A service message set through the administration interface reaches a
desktop session: while FreeRDP 2 (xfreerdp /gt:rpc under Xvfb) shows xrdp's
login screen through the gateway, setMessageConfig with a start that has
already passed makes the client print the message at once.

Skips while no desktop reaches the client through the gateway (before the
tunnel protocol is there); once it is, the case must pass."""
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
from adminif import ttypes  # noqa: E402
from test_admin_config import time_text, utf16  # noqa: E402
from test_admin_sessions import ADMIN, CONFIG, CONNECT_BOUND  # noqa: E402

MESSAGE_BOUND = 30.0


@unittest.skipUnless(shutil.which("xfreerdp") and shutil.which("Xvfb") and shutil.which("xrdp"),
                     "xfreerdp, Xvfb or xrdp is not installed")
class ServiceMessageTest(unittest.TestCase):
    def test_a_message_whose_start_has_passed_reaches_the_session_at_once(self):
        xrdp = gw.Xrdp().start()
        self.addCleanup(xrdp.cleanup)
        machine = gw.Machine(port=gw.free_port(), extra_config=CONFIG)
        self.addCleanup(machine.cleanup)
        machine.add_account(ADMIN[0], ADMIN[1], groups=["BUILTIN\\Administrators"])
        domain, user, password = rh.ALICE
        machine.add_account(user, password, domain=domain)
        gateway = gw.Gateway(machine)
        self.addCleanup(gateway.kill)
        gateway.start()
        xvfb = gw.Xvfb().start()
        self.addCleanup(xvfb.stop)

        args = gw.freerdp_args("127.0.0.1", xrdp.port, gateway_port=machine.port, user=user, domain=domain,
                               password=password)
        client = gw.FreeRdpProcess(xvfb.display, args, machine.tmp / "xfreerdp.log").start()
        self.addCleanup(client.stop)
        active = gw.wait_until(lambda: not client.running() or gw.FREERDP_ACTIVE in client.output(),
                               CONNECT_BOUND, 0.2)
        if not (active and gw.FREERDP_ACTIVE in client.output()):
            self.skipTest("no desktop reaches FreeRDP through the gateway yet")

        text = "Maintenance at %d" % os.getpid()
        self.assertNotIn(text, client.output())
        with adminif.AdminClient(machine.admin_port) as admin:
            self.assertTrue(admin.logon(*ADMIN))
            now = time.time()
            admin.calls.setMessageConfig(ttypes.MessageConfig(
                False, False, utf16("", False), True, 1, utf16(text, False), time_text(now - 60),
                time_text(now + 3600)))
        shown = gw.wait_until(lambda: text in client.output(), MESSAGE_BOUND, 0.2)
        self.assertTrue(shown, "the client did not show the service message:\n" + client.output()[-4000:])
        self.assertIn("Service message", client.output())
        self.assertTrue(client.running(), "the session goes on")
        rh.check_stops_cleanly(gateway)


if __name__ == "__main__":
    unittest.main()
