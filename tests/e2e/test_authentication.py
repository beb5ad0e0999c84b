"""HTTP authentication against the machine's account store: curl --ntlm and
curl --negotiate (SPNEGO through gss-ntlmssp) get the RPC over HTTP echo
answer byte for byte; refused logons (wrong password, unknown user, foreign
scheme, missing or broken token) get the plain 401 and the connection is
closed; the Python NTLMv2 client logs on with and without a MIC."""

import base64
import os
import re
import subprocess
import sys
import unittest
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gateway as gw  # noqa: E402
import rpchttp as rh  # noqa: E402

CURL_BOUND = 30
CLOSE_BOUND = 10.0
GSS_NTLMSSP = [Path("/usr/lib/x86_64-linux-gnu/gssntlmssp/gssntlmssp.so"),
               Path("/usr/lib/aarch64-linux-gnu/gssntlmssp/gssntlmssp.so")]


class AuthenticationTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.machine, cls.gateway = rh.start_gateway(cls)

    def curl(self, *args, env_extra=None):
        """curl -sk -i against the RPC URL with Content-Length 16; returns
        (printed bytes, http code, number of connects)."""
        out = self.machine.tmp / "curl.out"
        res = subprocess.run(
            ["curl", "-sk", "-i", "--noproxy", "*", "--max-time", "20", "-o", str(out),
             "-w", "%{http_code} %{num_connects}", "-X", "RPC_IN_DATA", "-H", "Content-Length: 16"]
            + list(args) + ["https://127.0.0.1:%d/rpc/rpcproxy.dll?localhost:3388" % self.machine.port],
            stdin=subprocess.DEVNULL, capture_output=True, timeout=CURL_BOUND, env=gw.clean_env(env_extra))
        code, connects = res.stdout.decode().split()
        return out.read_bytes(), int(code), int(connects)

    def assert_challenge_then(self, output, scheme, final):
        """output is the 401 with the package's challenge, then final."""
        self.assertTrue(output.endswith(final), "%r\n%s" % (output, self.gateway.diagnostics()))
        head = output[:-len(final)].decode("latin-1")
        self.assertTrue(head.startswith("HTTP/1.1 401 Unauthorized\r\nConnection: Keep-Alive\r\n"
                                        "Content-Length: 13\r\nContent-Type: application/rpc\r\n"), head)
        m = re.search(r"\r\nWWW-Authenticate: %s ([A-Za-z0-9+/=]+)\r\n\r\n$" % scheme, head)
        self.assertIsNotNone(m, head)
        return base64.b64decode(m.group(1))

    def test_curl_ntlm_logs_on_and_gets_the_echo_answer(self):
        output, code, connects = self.curl("--ntlm", "-u", "LAB\\alice:Alice-Pw1")
        self.assertEqual((code, connects), (200, 1), output)
        token = self.assert_challenge_then(output, "NTLM", rh.ECHO_ANSWER)
        self.assertEqual(token[:12], b"NTLMSSP\0\x02\0\0\0")
        self.assertTrue(gw.wait_until(lambda: "NTLM logon of LAB\\alice from " in self.machine.log_text(), 10),
                        self.gateway.diagnostics())

    def test_curl_ntlm_refused(self):
        rows = [
            ("wrong password", "LAB\\alice:wrong-password", "NTLM logon of LAB\\alice from"),
            ("unknown user", "LAB\\mallory:Alice-Pw1", "NTLM logon of LAB\\mallory from"),
            ("unknown domain", "OTHER\\alice:Alice-Pw1", "NTLM logon of OTHER\\alice from"),
        ]
        for what, credentials, log_start in rows:
            with self.subTest(what):
                output, code, _ = self.curl("--ntlm", "-u", credentials)
                self.assertEqual(code, 401, output)
                self.assert_challenge_then(output, "NTLM", rh.PLAIN_401)
                self.assertTrue(gw.wait_until(
                    lambda: re.search(re.escape(log_start) + r" \S+ refused", self.machine.log_text()), 10),
                    self.gateway.diagnostics())

    def test_curl_negotiate_logs_on_with_the_negotiate_scheme(self):
        if not any(p.exists() for p in GSS_NTLMSSP):
            self.skipTest("gss-ntlmssp is not installed")
        users = self.machine.tmp / "ntlm-users"
        users.write_text("LAB:bob:Bob-Pw2\n", encoding="utf-8")
        env = {"NTLM_USER_FILE": str(users), "KRB5CCNAME": str(self.machine.tmp / "no-ccache")}
        output, code, connects = self.curl("--negotiate", "-u", ":", env_extra=env)
        self.assertEqual((code, connects), (200, 1), output)
        token = self.assert_challenge_then(output, "NEGOTIATE", rh.ECHO_ANSWER)
        self.assertEqual(token[0], 0xA1, "not a SPNEGO NegTokenResp: %r" % token[:8])
        self.assertIn(b"NTLMSSP\0\x02\0\0\0", token)
        self.assertTrue(gw.wait_until(lambda: "NTLM logon of LAB\\bob from " in self.machine.log_text(), 10),
                        self.gateway.diagnostics())

    def test_python_ntlm_client_with_and_without_mic_gets_the_echo(self):
        for mic in (True, False):
            with self.subTest(mic=mic):
                with rh.Channel(self.machine.port) as ch:
                    ch.authenticate("RPC_IN_DATA", rh.ntlm_for(rh.ALICE, mic=mic), 16)
                    self.assertEqual(ch.read_exact(len(rh.ECHO_ANSWER)), rh.ECHO_ANSWER, self.gateway.diagnostics())
                    self.assertEqual(ch.read_all(0.3), b"")
                    self.assertFalse(ch.eof)

    def test_refused_logon_gets_the_plain_401_and_the_connection_closes(self):
        # Refusals at the first step: the Authorization value itself.
        first_step = [
            ("foreign scheme", "Basic YWxpY2U6QWxpY2UtUHcx"),
            ("scheme without token", "NTLM"),
            ("empty token", "NTLM  "),
            ("token that is no NTLM message", "NTLM AAAAAAAA"),
            ("Negotiate token that is no SPNEGO message", "Negotiate AAAAAAAA"),
        ]
        for what, value in first_step:
            with self.subTest(what):
                with rh.Channel(self.machine.port) as ch:
                    ch.send(rh.rpc_request("RPC_IN_DATA", value, 16))
                    self.assertEqual(ch.read_exact(len(rh.PLAIN_401)), rh.PLAIN_401, self.gateway.diagnostics())
                    self.assertTrue(ch.closed_by_peer(CLOSE_BOUND), "connection left open")
                    self.assertEqual(ch.buffer, b"")
        # Refusals at the second step: the AUTHENTICATE message.
        second_step = [
            ("wrong password", ("LAB", "alice", "not-her-password"), True),
            ("unknown user", ("LAB", "mallory", "Alice-Pw1"), True),
            ("wrong password, no MIC", ("LAB", "bob", "Alice-Pw1"), False),
        ]
        for what, account, mic in second_step:
            for method, length in (("RPC_IN_DATA", rh.IN_CONTENT_LENGTH), ("RPC_OUT_DATA", rh.OUT_CONTENT_LENGTH)):
                with self.subTest(what, method=method):
                    with rh.Channel(self.machine.port) as ch:
                        ch.authenticate(method, rh.ntlm_for(account, mic=mic), length)
                        # A client sends its first PDU at once; it must not
                        # get past the refusal.
                        vc = rh.random_cookie()
                        ch.send(rh.conn_b1(vc) if method == "RPC_IN_DATA" else rh.conn_a1(vc))
                        self.assertEqual(ch.read_exact(len(rh.PLAIN_401)), rh.PLAIN_401,
                                         self.gateway.diagnostics())
                        self.assertTrue(ch.closed_by_peer(CLOSE_BOUND), "connection left open")
                        self.assertEqual(ch.buffer, b"")
        log = self.machine.log_text()
        self.assertIn("Received auth methode was not NTLM or NEGOTIATE, it was Basic", log)
        self.assertIn("no auth token was sent! ", log)
        self.assertNotIn("Received InChannel Start PDU", log)
        self.assertNotIn("Received OutChannel Start PDU", log)

    def test_gateway_still_serves_after_refusals(self):
        # A refused connection leaves nothing behind that blocks the next.
        for _ in range(3):
            with rh.Channel(self.machine.port) as ch:
                ch.authenticate("RPC_OUT_DATA", rh.ntlm_for(("LAB", "alice", "bad")), 16)
                self.assertEqual(ch.read_exact(len(rh.PLAIN_401)), rh.PLAIN_401)
        with rh.Channel(self.machine.port) as ch:
            ch.authenticate("RPC_OUT_DATA", rh.ntlm_for(rh.ALICE), 16)
            self.assertEqual(ch.read_exact(len(rh.ECHO_ANSWER)), rh.ECHO_ANSWER)


if __name__ == "__main__":
    unittest.main()
