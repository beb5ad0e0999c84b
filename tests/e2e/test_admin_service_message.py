"""A service message set through the administration interface reaches a
desktop session: while FreeRDP 2 (xfreerdp /gt:rpc under Xvfb) shows xrdp's
login screen through the gateway, setMessageConfig with a start that has
already passed makes the client print the message at once.

Skips while no desktop reaches the client through the gateway (before the
tunnel protocol is there); once it is, the case must pass."""
# ctest-resource-lock: kwq_e2e_rdp

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import adminif  # noqa: E402
import gateway as gw  # noqa: E402
import rpchttp as rh  # noqa: E402
from adminif import ttypes  # noqa: E402
from test_admin_config import time_text, utf16  # noqa: E402
from test_admin_sessions import ADMIN, NEEDS_DESKTOP_PEERS, start_desktop_session  # noqa: E402

MESSAGE_BOUND = 30.0


@NEEDS_DESKTOP_PEERS
class ServiceMessageTest(unittest.TestCase):
    def test_a_message_whose_start_has_passed_reaches_the_session_at_once(self):
        machine, gateway, client = start_desktop_session(self)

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
