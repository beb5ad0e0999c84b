"""FreeRDP 2 (xfreerdp /gt:rpc under Xvfb) against the gateway: both
channels authenticate and are dispatched, the OUT channel brings the 200
header, CONN/A3 and CONN/C2; the client's signed bind and auth3 complete the
RPC security context, which names the account, and its signed CreateTunnel
request (its first sequence number) is verified and dispatched, and its
answer read by the client. The gateway cleans up after the client and keeps
serving."""
# ctest-resource-lock: kwq_e2e_rdp

import os
import re
import shutil
import sys
import time
import unittest
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gateway as gw  # noqa: E402
import rpchttp as rh  # noqa: E402

CLIENT_BOUND = 60.0    # until the bind reaches the gateway
CREATE_TUNNEL_SEEN = "calling CreateTunnel"
WAITING = 3.0          # the client is watched waiting for its bind_ack
CLOSE_BOUND = 15.0
BIND_SEEN = "Handled bind request"


@unittest.skipUnless(shutil.which("xfreerdp") and shutil.which("Xvfb"), "xfreerdp or Xvfb is not installed")
class FreeRdpGatewayTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.machine, cls.gateway = rh.start_gateway(cls)

    def start_client(self, account, name):
        xvfb = gw.Xvfb().start()
        self.addCleanup(xvfb.stop)
        domain, user, password = account
        # The target is never reached: the tunnel is not created yet.
        args = gw.freerdp_args("127.0.0.1", gw.free_port(), gateway_port=self.machine.port, user=user,
                               domain=domain, password=password)
        client = gw.FreeRdpProcess(xvfb.display, args, self.machine.tmp / name).start()
        self.addCleanup(client.stop)
        return client

    def diagnostics(self, client):
        return "--- xfreerdp:\n%s\n%s" % (client.output()[-20000:], self.gateway.diagnostics())

    def test_freerdp_opens_both_channels_and_sends_its_bind(self):
        client = self.start_client(rh.ALICE, "xfreerdp.log")
        seen = gw.wait_until(lambda: not client.running() or BIND_SEEN in self.machine.log_text(), CLIENT_BOUND, 0.2)
        self.assertTrue(seen and BIND_SEEN in self.machine.log_text(),
                        "no bind on the IN channel\n%s" % self.diagnostics(client))

        log = self.machine.log_text()
        self.assertIn("Received InChannel Start PDU", log)
        self.assertIn("Received OutChannel Start PDU", log)
        cookies = set(re.findall(r"virtual channel cookie: ([0-9a-f-]{36})", log))
        self.assertEqual(len(cookies), 1, "both channels name one virtual connection: %s" % cookies)

        # The RPC security: bind and auth3 name the account; the signed
        # CreateTunnel (sequence 0) passes the check and reaches the
        # dispatcher.
        seen = gw.wait_until(lambda: CREATE_TUNNEL_SEEN in self.machine.log_text(), CLIENT_BOUND, 0.2)
        self.assertTrue(seen, "no CreateTunnel dispatched\n%s" % self.diagnostics(client))
        log = self.machine.log_text()
        self.assertIn("User identified as LAB\\alice", log)
        self.assertIn("Groups identified as BUILTIN\\Users", log)
        # Three logons, each naming the client's address: the two channels'
        # and the RPC bind's.
        logons = re.findall(r"NTLM logon of LAB\\alice from 127\.0\.0\.1:\d+$", log, re.M)
        self.assertEqual(len(logons), 3, self.diagnostics(client))
        self.assertNotIn("VerifySignature was failed", log)
        self.assertNotIn("DecryptMessage was failed", log)

        # The client's side: CONN/A3 and CONN/C2 taken, the virtual
        # connection open, bind, bind_ack and auth3, the tunnel call
        # answered with a response it read.
        gw.wait_until(lambda: "Reading PDU type PTYPE_RESPONSE" in client.output(), WAITING, 0.2)
        out = client.output()
        for text in ("Receiving CONN/A3 RTS PDU: ConnectionTimeout: 120000",
                     "VIRTUAL_CONNECTION_STATE_WAIT_C2",
                     "Receiving CONN/C2 RTS PDU",
                     "VIRTUAL_CONNECTION_STATE_OPENED",
                     "Sending Bind PDU",
                     "Receiving BindAck PDU",
                     "Sending RpcAuth3 PDU",
                     "Reading PDU type PTYPE_RESPONSE"):
            self.assertIn(text, out, self.diagnostics(client))
        self.assertLess(out.index("VIRTUAL_CONNECTION_STATE_WAIT_C2"), out.index("Receiving CONN/C2 RTS PDU"))
        self.assertNotIn("unexpected RTS PDU", out)

        client.stop()

        # The client is gone: its virtual connection is removed, so its
        # cookie takes new channels, and the gateway serves a new client.
        vc = uuid.UUID(cookies.pop()).bytes_le

        in_ch = gw.wait_until(lambda: rh.in_channel_if_free(self.machine.port, rh.ntlm_for(rh.ALICE), vc),
                              CLOSE_BOUND, 0.3)
        self.assertIsNotNone(in_ch, "the client's virtual connection stayed\n%s" % self.gateway.diagnostics())
        self.addCleanup(in_ch.close)
        out_ch = rh.open_out_channel(self.machine.port, rh.ntlm_for(rh.ALICE), vc)
        self.addCleanup(out_ch.close)
        self.assertEqual(out_ch.read_exact(len(rh.OUT_CHANNEL_START), timeout=10), rh.OUT_CHANNEL_START,
                         self.gateway.diagnostics())

        # And xfreerdp itself once more.
        binds = rh.log_count(self.machine, BIND_SEEN)
        again = self.start_client(rh.ALICE, "xfreerdp-2.log")
        self.assertGreater(rh.wait_log_count(self.machine, BIND_SEEN, binds + 1, CLIENT_BOUND), binds,
                           self.diagnostics(again))
        again.stop()

    def test_freerdp_with_wrong_gateway_password_is_refused(self):
        client = self.start_client(("LAB", "alice", "not-her-password"), "xfreerdp-refused.log")
        ended = gw.wait_until(lambda: not client.running(), CLIENT_BOUND, 0.2)
        self.assertTrue(ended, "the client kept running after a refused logon\n%s" % self.diagnostics(client))
        self.assertNotEqual(client.proc.returncode, 0)
        log = self.machine.log_text()
        self.assertIn("NTLM logon of LAB\\alice from", log)
        self.assertRegex(log, r"NTLM logon of LAB\\alice from \S+ refused: wrong password")
        self.assertNotIn("Received OutChannel Start PDU", log.split("refused: wrong password")[-1])


if __name__ == "__main__":
    unittest.main()
