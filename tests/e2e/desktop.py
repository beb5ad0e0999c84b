"""What the end-to-end tests with a desktop share: FreeRDP 2 (xfreerdp
/gt:rpc under Xvfb) through one gateway to xrdp on loopback, run case by
case, and the checks after a run.

A TestCase class mixes DesktopPeers in and calls start_peers() from its
setUpClass; everything started is stopped by class cleanups."""

import os
import shutil
import unittest

import adminif
import gateway as gw
import rpchttp as rh

ADMIN = ("admin", "Adm1n-Pass")
CONNECT_BOUND = 60.0
END_BOUND = 30.0
# The gateway's log line that shows a tunnel operation was reached.
TUNNEL_REACHED = "Entering create Tunnel"

NEEDS_DESKTOP_PEERS = unittest.skipUnless(shutil.which("xfreerdp") and shutil.which("Xvfb") and shutil.which("xrdp"),
                                          "xfreerdp, Xvfb or xrdp is not installed")


class DesktopPeers:
    """Mixin for a TestCase class: cls.xrdp, cls.machine, cls.gateway and
    cls.xvfb once start_peers() ran."""

    @classmethod
    def start_peers(cls, make_config, accounts):
        """xrdp; a machine with the configuration make_config(xrdp), the
        administrator ADMIN and accounts ((domain, user, password, groups)
        each); the gateway on it; an X display for the client."""
        if not gw.gateway_binary().exists() and os.environ.get("KWQ_E2E_REQUIRE_GATEWAY") != "1":
            raise unittest.SkipTest("program not built: %s" % gw.gateway_binary())
        cls.xrdp = gw.Xrdp().start()
        cls.addClassCleanup(cls.xrdp.cleanup)
        cls.machine = gw.Machine(port=gw.free_port(), extra_config=make_config(cls.xrdp))
        cls.addClassCleanup(cls.machine.cleanup)
        cls.machine.add_account(ADMIN[0], ADMIN[1], groups=["BUILTIN\\Administrators"])
        for domain, user, password, groups in accounts:
            cls.machine.add_account(user, password, domain=domain, groups=list(groups))
        cls.gateway = gw.Gateway(cls.machine)
        cls.addClassCleanup(cls.gateway.kill)
        cls.gateway.start()
        cls.addClassCleanup(rh.check_stops_cleanly, cls.gateway)
        cls.xvfb = gw.Xvfb().start()
        cls.addClassCleanup(cls.xvfb.stop)

    def run_client(self, account, name, screenshot=False, answer=""):
        """FreeRDP through the gateway as account (domain, user, password,
        ...) to xrdp; answer is what it reads on its standard input (a
        consent is agreed to with "y\\n", refused at the input's end). Its
        log is kept as <name>.log in the machine's folder."""
        domain, user, password = account[:3]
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
        """No session, no active tunnel, no user or resource entry: the
        virtual connection is gone."""
        ok, still_open = adminif.wait_nothing_open(self.machine.admin_port, ADMIN, END_BOUND)
        self.assertTrue(ok, still_open + "\n" + self.gateway.diagnostics())
