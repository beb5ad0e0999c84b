"""A desktop session through the gateway as the administration interface
sees it: while FreeRDP 2 (xfreerdp /gt:rpc under Xvfb) shows xrdp's login
screen through the gateway, getCurrentSessions lists the session with its
cookie, user, host and client address, the statistic counts it, and
disconnectSession ends it.

Skips while no desktop reaches the client through the gateway (before the
tunnel protocol is there); once it is, the case must pass."""
# ctest-resource-lock: kwq_e2e_rdp

import os
import re
import shutil
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import adminif  # noqa: E402
import gateway as gw  # noqa: E402
import rpchttp as rh  # noqa: E402
from adminif import ttypes  # noqa: E402,F401

ADMIN = ("admin", "Adm1n-Pass")
CONNECT_BOUND = 60.0
END_BOUND = 30.0
TUNNEL_STATES = (3, 4, 5)

# Policies that admit the built-in Users to every host, and the log file.
CONFIG = gw.policy_config()


NEEDS_DESKTOP_PEERS = unittest.skipUnless(shutil.which("xfreerdp") and shutil.which("Xvfb") and shutil.which("xrdp"),
                                          "xfreerdp, Xvfb or xrdp is not installed")


def start_desktop_session(case):
    """xrdp, a gateway whose policies admit alice to every host, and FreeRDP
    showing xrdp's login screen through it; skips the case while no desktop
    reaches the client. Returns (machine, gateway, client); everything is
    stopped by the case's cleanups."""
    xrdp = gw.Xrdp().start()
    case.addCleanup(xrdp.cleanup)
    machine = gw.Machine(port=gw.free_port(), extra_config=CONFIG)
    case.addCleanup(machine.cleanup)
    machine.add_account(ADMIN[0], ADMIN[1], groups=["BUILTIN\\Administrators"])
    domain, user, password = rh.ALICE
    machine.add_account(user, password, domain=domain)
    gateway = gw.Gateway(machine)
    case.addCleanup(gateway.kill)
    gateway.start()
    xvfb = gw.Xvfb().start()
    case.addCleanup(xvfb.stop)

    args = gw.freerdp_args("127.0.0.1", xrdp.port, gateway_port=machine.port, user=user, domain=domain,
                           password=password)
    client = gw.FreeRdpProcess(xvfb.display, args, machine.tmp / "xfreerdp.log").start()
    case.addCleanup(client.stop)
    active = gw.wait_until(lambda: not client.running() or gw.FREERDP_ACTIVE in client.output(),
                           CONNECT_BOUND, 0.2)
    if not (active and gw.FREERDP_ACTIVE in client.output()):
        case.skipTest("no desktop reaches FreeRDP through the gateway yet")
    return machine, gateway, client


@NEEDS_DESKTOP_PEERS
class AdminSessionsTest(unittest.TestCase):
    def test_a_desktop_session_is_listed_and_disconnect_session_ends_it(self):
        machine, gateway, client = start_desktop_session(self)
        domain, user, _ = rh.ALICE

        with adminif.AdminClient(machine.admin_port) as admin:
            self.assertTrue(admin.logon(*ADMIN))
            sessions = [s for s in admin.calls.getCurrentSessions()]
            self.assertEqual(len(sessions), 1, sessions)
            session = sessions[0]
            cookies = set(re.findall(r"virtual channel cookie: ([0-9a-f-]{36})", machine.log_text()))
            self.assertEqual({session.connectionCookie}, cookies)
            self.assertEqual(adminif.utf16_base64(session.userName), "%s\\%s" % (domain, user))
            self.assertEqual(session.userID, "AAA=")
            self.assertEqual(adminif.utf16_base64(session.targetComputer), "127.0.0.1")
            self.assertIn(session.clientIP, ("127.0.0.1", "::ffff:127.0.0.1"))
            self.assertGreater(session.bytesReceived, 0)
            self.assertGreater(session.byteSent, 0)
            statistic = admin.calls.getServerStatistic()
            self.assertEqual((statistic.totalConnections, statistic.userConnected), (1, 1))

            admin.calls.disconnectSession(session.connectionCookie)
            ended = gw.wait_until(lambda: not client.running() or not admin.calls.getCurrentSessions(),
                                  END_BOUND, 0.2)
            self.assertTrue(ended, "the session is still listed")
            self.assertEqual(admin.calls.getCurrentSessions(), [])
        rh.check_stops_cleanly(gateway)


if __name__ == "__main__":
    unittest.main()
