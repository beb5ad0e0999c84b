"""OUT channel recycling under a real desktop session: FreeRDP 2 (xfreerdp
/gt:rpc under Xvfb) through the gateway to xrdp on loopback, with the
gateway's recycling threshold lowered (KWQ_OUT_RECYCLE_THRESHOLD) so that
the login screen's traffic crosses it several times.

* FreeRDP itself runs the exchange: OUT_R1/A1, its new OUT channel with
  OUT_R1/A3, OUT_R1/A6, OUT_R2/C1 and OUT_R2/A7, OUT_R1/A10. FreeRDP 2.11.7
  accepts each of the gateway's PDUs, but then reads the first PDU of its new
  OUT channel into the RTS fragment it did not reset after OUT_R2/B3 (the
  gateway's OUT_R1/A10) and ends the session on its own ("Unknown RTS
  Command Type"), whatever the gateway sends; the gateway must end the
  virtual connection cleanly then.
* The desktop goes on across several recycles: a relay (recyclingrelay.py)
  plays the client's part of the recycling in FreeRDP's order, so that the
  session survives; after the last recycling, typing into xrdp's login
  dialog still changes the screen.
* A client that ignores OUT_R1/A1 is ended by the watchdog (shortened here)
  without a final receive-pipe response."""
# ctest-resource-lock: kwq_e2e_rdp

import os
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import adminif  # noqa: E402
import gateway as gw  # noqa: E402
import recyclingrelay  # noqa: E402
import rpchttp as rh  # noqa: E402

ADMIN = ("admin", "Adm1n-Pass")
DESKTOP = ("LAB", "alice", "Alice-Pw1")
# The login screen of xrdp brings some 60-90 KB through the tunnel.
THRESHOLD = 10000
WATCHDOG_MS = 1000
CONNECT_BOUND = 60.0
END_BOUND = 30.0
SEVERAL = 3

RECYCLING_STEPS = ("OutChannel Recycling Nr.: ", "OUT R1/A7 received", "OUT_R2/C1 received...",
                   "Out channel recycling complete")
WATCHDOG_TEXT = "rdp client did not establish a recycle connection since 20 seconds. Shutting down the connection. "


@unittest.skipUnless(shutil.which("xfreerdp") and shutil.which("Xvfb") and shutil.which("xrdp")
                     and shutil.which("xdotool"), "xfreerdp, Xvfb, xrdp or xdotool is not installed")
class FreeRdpRecyclingTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not gw.gateway_binary().exists() and os.environ.get("KWQ_E2E_REQUIRE_GATEWAY") != "1":
            raise unittest.SkipTest("program not built: %s" % gw.gateway_binary())
        cls.xrdp = gw.Xrdp().start()
        cls.addClassCleanup(cls.xrdp.cleanup)
        cls.xvfb = gw.Xvfb().start()
        cls.addClassCleanup(cls.xvfb.stop)
        # A gateway whose clients have the full 20 s to follow, and one
        # whose watchdog gives up after WATCHDOG_MS.
        cls.patient = cls.start_gateway({"KWQ_OUT_RECYCLE_THRESHOLD": str(THRESHOLD)})
        cls.strict = cls.start_gateway({"KWQ_OUT_RECYCLE_THRESHOLD": str(THRESHOLD),
                                        "KWQ_RECYCLE_WATCHDOG_MS": str(WATCHDOG_MS)})

    @classmethod
    def start_gateway(cls, env):
        config = gw.policy_config(user_groups=("LAB\\Desktop Users",), computer_groups=("127.0.0.0/8",),
                                  computer_ips=("127.0.0.1",), port_list=str(cls.xrdp.port))
        machine = gw.Machine(port=gw.free_port(), extra_config=config)
        cls.addClassCleanup(machine.cleanup)
        machine.add_account(ADMIN[0], ADMIN[1], groups=["BUILTIN\\Administrators"])
        machine.add_account(DESKTOP[1], DESKTOP[2], domain=DESKTOP[0], groups=["LAB\\Desktop Users"])
        gateway = gw.Gateway(machine, env_extra=env)
        cls.addClassCleanup(gateway.kill)
        gateway.start()
        cls.addClassCleanup(rh.check_stops_cleanly, gateway)
        return gateway

    def client(self, gateway, port, name, require_active=True):
        """xfreerdp through port (the gateway's or a relay's), running once
        its RDP connection is active."""
        domain, user, password = DESKTOP
        args = gw.freerdp_args("127.0.0.1", self.xrdp.port, port, user=user, domain=domain, password=password)
        proc = gw.FreeRdpProcess(self.xvfb.display, args, gateway.machine.tmp / (name + ".log")).start()
        self.addCleanup(proc.stop)
        if require_active:
            gw.wait_until(lambda: not proc.running() or gw.FREERDP_ACTIVE in proc.output(), CONNECT_BOUND, 0.2)
            self.assertIn(gw.FREERDP_ACTIVE, proc.output(), self.diagnostics(gateway, proc))
        return proc

    def relay(self, gateway, follow=True):
        relay = recyclingrelay.RecyclingRelay(gateway.machine.port, DESKTOP, gateway.machine.pem_path, follow=follow)
        relay.start()
        self.addCleanup(relay.stop)
        return relay

    def diagnostics(self, gateway, proc=None, relay=None):
        parts = []
        if proc is not None:
            parts.append("--- xfreerdp:\n%s" % proc.output()[-20000:])
        if relay is not None:
            parts.append("--- relay: steps %s, errors %s" % (relay.steps, relay.errors))
        parts.append("--- xrdp:\n%s" % self.xrdp.log()[-3000:])
        parts.append(gateway.diagnostics())
        return "\n".join(parts)

    def count(self, gateway, text):
        return gateway.machine.log_text().count(text)

    def wait_count(self, gateway, text, at_least, timeout):
        gw.wait_until(lambda: self.count(gateway, text) >= at_least, timeout, 0.1)
        return self.count(gateway, text)

    def assert_nothing_open(self, gateway):
        ok, still_open = adminif.wait_nothing_open(gateway.machine.admin_port, ADMIN, END_BOUND)
        self.assertTrue(ok, still_open + "\n" + gateway.diagnostics())

    def test_1_freerdp_runs_the_recycling_exchange(self):
        gateway = self.patient
        before = {step: self.count(gateway, step) for step in RECYCLING_STEPS}
        proc = self.client(gateway, gateway.machine.port, "freerdp-recycles")
        for step in RECYCLING_STEPS:
            self.assertGreater(self.wait_count(gateway, step, before[step] + 1, CONNECT_BOUND), before[step],
                               "%r missing\n%s" % (step, self.diagnostics(gateway, proc)))
        # FreeRDP took the gateway's OUT_R1/A6 and OUT_R1/A10 (its OUT_R2/A6
        # and OUT_R2/B3): each matched FreeRDP's own signature.
        self.assertTrue(gw.wait_until(lambda: "Receiving OUT R2/B3 RTS PDU" in proc.output(), END_BOUND, 0.2),
                        self.diagnostics(gateway, proc))
        self.assertIn("Receiving OUT R2/A6 RTS PDU", proc.output())
        self.assertNotIn("unhandled RPC OUT Packet", gateway.machine.log_text())
        proc.stop()
        self.assert_nothing_open(gateway)

    def test_2_the_desktop_goes_on_across_several_recycles(self):
        gateway = self.patient
        relay = self.relay(gateway)
        before = {step: self.count(gateway, step) for step in RECYCLING_STEPS}
        proc = self.client(gateway, relay.port, "relayed-desktop")
        self.assertTrue(gw.wait_until(lambda: relay.switches() >= SEVERAL, CONNECT_BOUND, 0.2),
                        self.diagnostics(gateway, proc, relay))
        for step in RECYCLING_STEPS:
            self.assertGreaterEqual(self.wait_count(gateway, step, before[step] + SEVERAL, 10),
                                    before[step] + SEVERAL, "%r\n%s" % (step, self.diagnostics(gateway, proc, relay)))
        self.assertEqual(relay.errors, [])

        # After the last recycling the desktop still answers: what is typed
        # into the login dialog appears on the screen.
        time.sleep(2)
        before = gw.screenshot(self.xvfb.display, gateway.machine.tmp / "before-typing.png")
        gw.assert_xrdp_login_screen(self, before)
        subprocess.run(["xdotool", "mousemove", "512", "384", "type", "--delay", "50", "recycled"],
                       env=gw.clean_env({"DISPLAY": self.xvfb.display}), check=True, timeout=30)
        changed = gw.wait_until(lambda: self.pixels_changed(before, gateway) > 100, 15, 0.5)
        self.assertTrue(changed, "the screen did not change after typing\n" + self.diagnostics(gateway, proc, relay))
        self.assertTrue(proc.running(), self.diagnostics(gateway, proc, relay))
        self.assertEqual(relay.errors, [])
        self.assertNotIn("unhandled RPC OUT Packet", gateway.machine.log_text())
        proc.stop()
        self.assert_nothing_open(gateway)

    def pixels_changed(self, before, gateway):
        after = gw.screenshot(self.xvfb.display, gateway.machine.tmp / "after-typing.png")
        res = subprocess.run(["compare", "-metric", "AE", str(before), str(after), "null:"], capture_output=True,
                             text=True, timeout=30)
        return int(float(res.stderr.split()[0]))

    def test_3_a_client_that_ignores_the_recycling_is_ended_without_a_final_pdu(self):
        gateway = self.strict
        relay = self.relay(gateway, follow=False)
        ended = self.count(gateway, WATCHDOG_TEXT)
        # The recycling may start before the RDP connection is active.
        proc = self.client(gateway, relay.port, "ignores-recycling", require_active=False)
        self.assertGreater(self.wait_count(gateway, WATCHDOG_TEXT, ended + 1, CONNECT_BOUND), ended,
                           self.diagnostics(gateway, proc, relay))
        self.assertTrue(gw.wait_until(lambda: not proc.running(), END_BOUND, 0.2),
                        "the client's channels were not closed\n" + self.diagnostics(gateway, proc, relay))
        self.assertTrue(relay.ignored_a1)
        responses = [length for ptype, length in relay.after_a1 if ptype == recyclingrelay.RESPONSE]
        self.assertEqual(responses, [], "answers after OUT_R1/A1\n" + self.diagnostics(gateway, proc, relay))
        self.assert_nothing_open(gateway)


if __name__ == "__main__":
    unittest.main()
