"""The gateway's HTTP front before authentication: the plain 401 challenge
for an RPC over HTTP request without credentials, the 404 alone for any
other HTTP request line, nothing for an empty line, and the next request
read on the same connection. Real peers: curl and Python's ssl."""

import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gateway as gw  # noqa: E402
import rpchttp as rh  # noqa: E402

CURL_BOUND = 30


def curl(*args):
    """curl -sk -i with a bound; returns the raw bytes it printed."""
    res = subprocess.run(["curl", "-sk", "-i", "-g", "--noproxy", "*", "--max-time", "20"] + list(args),
                         stdin=subprocess.DEVNULL, capture_output=True, timeout=CURL_BOUND, env=gw.clean_env())
    return res.stdout


class HttpFrontTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.machine, cls.gateway = rh.start_gateway(cls)

    def url(self, host, path):
        return "https://%s:%d%s" % (host, self.machine.port, path)

    def test_rpc_request_without_credentials_gets_the_401_challenge(self):
        for host in ("127.0.0.1", "[::1]"):
            with self.subTest(host=host):
                out = curl("-X", "RPC_IN_DATA", self.url(host, "/rpc/rpcproxy.dll?localhost:3388"))
                self.assertEqual(out, rh.PLAIN_401, self.gateway.diagnostics())

    def test_other_path_gets_the_404(self):
        out = curl(self.url("127.0.0.1", "/"))
        self.assertEqual(out, rh.NOT_FOUND_404, self.gateway.diagnostics())

    def test_request_lines_on_a_fresh_connection(self):
        # (request line, what the gateway answers on a fresh connection).
        # The request line is searched, case-sensitively, for
        # "/rpc/rpcproxy.dll?" followed by a host, a colon and a port.
        rows = [
            (b"RPC_IN_DATA /rpc/rpcproxy.dll?localhost:3388 HTTP/1.1", rh.PLAIN_401),
            (b"RPC_OUT_DATA /rpc/rpcproxy.dll?gw.example:443 HTTP/1.1", rh.PLAIN_401),
            (b"  RPC_IN_DATA /rpc/rpcproxy.dll?localhost:3388 HTTP/1.1", rh.PLAIN_401),
            (b"GET / HTTP/1.1", rh.NOT_FOUND_404),
            (b"RPC_IN_DATA /RPC/RpcProxy.dll?localhost:3388 HTTP/1.1", rh.NOT_FOUND_404),
            (b"RPC_IN_DATA /rpc/rpcproxy.dll?localhost HTTP/1.1", rh.NOT_FOUND_404),
            (b"RPC_IN_DATA /rpc/rpcproxy.dll HTTP/1.1", rh.NOT_FOUND_404),
            (b"", b""),  # empty request line: logged, not answered
        ]
        for line, expected in rows:
            with self.subTest(line=line):
                with rh.Channel(self.machine.port) as ch:
                    ch.send(line + b"\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n" if line else b"\r\n\r\n")
                    got = ch.read_exact(len(expected), timeout=10)
                    self.assertEqual(got, expected, self.gateway.diagnostics())
                    self.assertEqual(ch.read_all(0.3), b"", "more than one answer")
                    self.assertFalse(ch.eof, "the gateway closed the connection")
                    # The next header block is read on the same connection.
                    ch.send(rh.rpc_request("RPC_IN_DATA"))
                    self.assertEqual(ch.read_exact(len(rh.PLAIN_401), timeout=10), rh.PLAIN_401)
        self.assertIn("Invalid (empty) HTTP request", self.machine.log_text())

    def test_answers_many_requests_on_one_connection(self):
        with rh.Channel(self.machine.port) as ch:
            for _ in range(5):
                ch.send(rh.rpc_request("RPC_OUT_DATA", content_length=76))
                self.assertEqual(ch.read_exact(len(rh.PLAIN_401), timeout=10), rh.PLAIN_401)
            self.assertEqual(ch.read_all(0.2), b"")

    def test_pipelined_requests_are_answered_in_order(self):
        # Requests written one behind the other in one write, before any
        # answer: each gets its answer, in order; the connection stays open.
        plain = rh.rpc_request("RPC_IN_DATA")
        not_ours = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n"
        rows = [
            ("three", plain * 3, rh.PLAIN_401 * 3),
            ("two hundred", plain * 200, rh.PLAIN_401 * 200),
            ("one not ours in between", plain + not_ours + plain,
             rh.PLAIN_401 + rh.NOT_FOUND_404 + rh.PLAIN_401),
        ]
        for what, requests, answers in rows:
            with self.subTest(what):
                with rh.Channel(self.machine.port) as ch:
                    ch.send(requests)
                    got = ch.read_exact(len(answers), timeout=10)
                    self.assertEqual(len(got), len(answers), self.gateway.diagnostics())
                    self.assertEqual(got, answers)
                    self.assertEqual(ch.read_all(0.3), b"", "more answers than requests")
                    self.assertFalse(ch.eof, "the gateway closed the connection")
                    ch.send(plain)
                    self.assertEqual(ch.read_exact(len(rh.PLAIN_401), timeout=10), rh.PLAIN_401)

    def test_requests_behind_a_refused_logon_end_with_the_connection(self):
        # A refused logon is answered once and the connection closed: what
        # was sent behind it gets no answer, and no silence either.
        with rh.Channel(self.machine.port) as ch:
            ch.send(rh.rpc_request("RPC_IN_DATA", authorization="Basic YWxpY2U6eA==")
                    + rh.rpc_request("RPC_IN_DATA") * 2)
            self.assertEqual(ch.read_exact(len(rh.PLAIN_401), timeout=10), rh.PLAIN_401)
            self.assertEqual(ch.read_all(5), b"")
            self.assertTrue(ch.eof, "the connection stayed open")


if __name__ == "__main__":
    unittest.main()
