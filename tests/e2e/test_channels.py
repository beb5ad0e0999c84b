"""Channel establishment over real TLS connections with the Python RPC over
HTTP client: IN and OUT channels authenticated the way FreeRDP does it and
joined into a virtual connection; the OUT channel's 200 header, CONN/A3 and
CONN/C2 only once both channels are in; the 503 answer for a malformed start
PDU, for a channel of another user and for a second channel of a kind the
virtual connection has; the deadline for a lone channel; the IN channel read
once the virtual connection runs."""

import os
import struct
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gateway as gw  # noqa: E402
import rpchttp as rh  # noqa: E402

# How long "nothing arrives" is watched for; no speed goal.
QUIET = 1.0
CLOSE_BOUND = 10.0
BIND_SEEN = "Handled bind request"


class ChannelCase(unittest.TestCase):
    machine = None
    gateway = None

    def open_in(self, vc, account=rh.ALICE, start_pdu=None, mic=True):
        ch = rh.open_in_channel(self.machine.port, rh.ntlm_for(account, mic), vc, start_pdu)
        self.addCleanup(ch.close)
        return ch

    def open_out(self, vc, account=rh.ALICE, start_pdu=None, mic=True):
        ch = rh.open_out_channel(self.machine.port, rh.ntlm_for(account, mic), vc, start_pdu)
        self.addCleanup(ch.close)
        return ch

    def open_first(self, kind, vc, account=rh.ALICE):
        """Opens the first channel of a virtual connection and waits until the
        gateway has taken its start PDU, so that a channel opened next cannot
        overtake it and become the first."""
        text = "Received InChannel Start PDU" if kind == "IN" else "Received OutChannel Start PDU"
        before = rh.log_count(self.machine, text)
        ch = self.open_in(vc, account) if kind == "IN" else self.open_out(vc, account)
        self.assertGreater(rh.wait_log_count(self.machine, text, before + 1), before, self.gateway.diagnostics())
        return ch

    def assert_started(self, in_ch, out_ch):
        """The OUT channel gets exactly the header, CONN/A3 and CONN/C2; the
        IN channel gets nothing."""
        got = out_ch.read_exact(len(rh.OUT_CHANNEL_START), timeout=10)
        self.assertEqual(got, rh.OUT_CHANNEL_START, self.gateway.diagnostics())
        self.assertEqual(out_ch.read_all(0.3), b"", "more than the channel start on OUT")
        self.assertEqual(in_ch.read_all(0.3), b"", "the gateway wrote on the IN channel")
        self.assertFalse(out_ch.eof or in_ch.eof)

    def assert_in_channel_read(self, in_ch, out_ch=None):
        """A bind on the IN channel reaches the gateway's PDU handling: with
        out_ch, its bind_ack is taken from the OUT channel; without, the log
        shows it (only for a connection's first bind: its later ones within
        a second are counted into the next such line)."""
        before = rh.log_count(self.machine, BIND_SEEN)
        in_ch.send(rh.bind_pdu())
        if out_ch is not None:
            head = out_ch.read_exact(16, timeout=10)
            self.assertEqual(head[:3], bytes([5, 0, 12]), "no bind_ack: %r" % head)
            out_ch.read_exact(struct.unpack_from("<H", head, 8)[0] - 16, timeout=10)
            return
        self.assertGreater(rh.wait_log_count(self.machine, BIND_SEEN, before + 1), before,
                           "no bind seen on the IN channel\n%s" % self.gateway.diagnostics())

    def assert_refused_503(self, ch):
        got = ch.read_exact(len(rh.RPC_ERROR_503), timeout=10)
        self.assertEqual(got, rh.RPC_ERROR_503, self.gateway.diagnostics())
        self.assertTrue(ch.closed_by_peer(CLOSE_BOUND), "refused channel left open")
        self.assertEqual(ch.buffer, b"")

    def establish(self, vc, account=rh.ALICE):
        in_ch = self.open_in(vc, account)
        out_ch = self.open_out(vc, account)
        self.assert_started(in_ch, out_ch)
        return in_ch, out_ch


class EstablishmentTest(ChannelCase):
    @classmethod
    def setUpClass(cls):
        cls.machine, cls.gateway = rh.start_gateway(cls)

    def test_both_orders_join_into_a_running_virtual_connection(self):
        for first, mic in (("IN", True), ("OUT", True), ("IN", False), ("OUT", False)):
            with self.subTest(first=first, mic=mic):
                vc = rh.random_cookie()
                in_starts = rh.log_count(self.machine, "Received InChannel Start PDU")
                out_starts = rh.log_count(self.machine, "Received OutChannel Start PDU")
                if first == "IN":
                    in_ch = self.open_in(vc, mic=mic)
                    self.assertEqual(in_ch.read_all(QUIET), b"", "answer on a lone IN channel")
                    out_ch = self.open_out(vc, mic=mic)
                else:
                    out_ch = self.open_out(vc, mic=mic)
                    # Nothing on OUT before the IN channel is in: FreeRDP
                    # would parse an early header as an RPC fragment.
                    self.assertEqual(out_ch.read_all(QUIET), b"", "OUT answered before the IN channel came")
                    self.assertFalse(out_ch.eof)
                    in_ch = self.open_in(vc, mic=mic)
                self.assert_started(in_ch, out_ch)
                self.assertGreater(rh.wait_log_count(self.machine, "Received InChannel Start PDU", in_starts + 1),
                                   in_starts)
                self.assertGreater(rh.wait_log_count(self.machine, "Received OutChannel Start PDU", out_starts + 1),
                                   out_starts)
                self.assert_in_channel_read(in_ch, out_ch)
                self.assert_in_channel_read(in_ch, out_ch)  # read on after each PDU

    def test_closed_virtual_connection_frees_its_cookie(self):
        vc = rh.random_cookie()
        in_ch, out_ch = self.establish(vc)
        in_ch.close()
        # The client's closing of IN ends the virtual connection: the OUT
        # channel is closed by the gateway and the cookie becomes free.
        self.assertTrue(out_ch.closed_by_peer(CLOSE_BOUND), "OUT left open after IN closed")
        out_ch.close()

        in2 = gw.wait_until(lambda: rh.in_channel_if_free(self.machine.port, rh.ntlm_for(rh.ALICE), vc), 10, 0.2)
        self.assertIsNotNone(in2, "cookie still taken after the virtual connection ended")
        self.addCleanup(in2.close)
        out2 = self.open_out(vc)
        self.assert_started(in2, out2)

    def test_malformed_start_pdu_gets_503_and_creates_nothing(self):
        def truncated(pdu, length):
            # A PDU shorter than its layout, with a frag_length that says so.
            return pdu[:8] + struct.pack("<H", length) + pdu[10:length]

        rows = [
            ("CONN/B1, length where the cookie belongs", "IN", lambda vc: rh.conn_b1(vc, types=(6, 4, 3, 4, 5, 12)),
             "Wrong Command Type for GUID (3 is expected) but was 4"),
            ("CONN/B1, cookie where the lifetime belongs", "IN", lambda vc: rh.conn_b1(vc, types=(6, 3, 3, 3, 5, 12)),
             "Wrong Command Type for unsigned int (4 is expected) but was 3"),
            ("CONN/B1, wrong last command only", "IN", lambda vc: rh.conn_b1(vc, types=(6, 3, 3, 4, 5, 3)),
             "Wrong Command Type for GUID (12 is expected) but was 3"),
            ("CONN/B1 cut short", "IN", lambda vc: truncated(rh.conn_b1(vc), 60), None),
            ("CONN/A1, lifetime where the window belongs", "OUT", lambda vc: rh.conn_a1(vc, types=(6, 3, 3, 4)),
             "Wrong Command Type for unsigned int (0 is expected) but was 4"),
            ("CONN/A1 cut short", "OUT", lambda vc: truncated(rh.conn_a1(vc), 40), None),
        ]
        for what, kind, make, log_text in rows:
            with self.subTest(what):
                vc = rh.random_cookie()
                opener = self.open_in if kind == "IN" else self.open_out
                bad = opener(vc, start_pdu=make(vc))
                self.assert_refused_503(bad)
                if log_text:
                    self.assertIn(log_text, self.machine.log_text())
                # Nothing was created or assigned: the cookie still takes a
                # channel of either kind, and the connection starts normally.
                self.establish(vc)

    def test_channel_of_another_user_gets_503_and_leaves_the_connection(self):
        for first in ("IN", "OUT"):
            with self.subTest(first=first):
                vc = rh.random_cookie()
                if first == "IN":
                    owner_first = self.open_first("IN", vc, rh.ALICE)
                    self.assert_refused_503(self.open_out(vc, rh.BOB))
                    owner_second = self.open_out(vc, rh.ALICE)
                    in_ch, out_ch = owner_first, owner_second
                else:
                    owner_first = self.open_first("OUT", vc, rh.ALICE)
                    self.assert_refused_503(self.open_in(vc, rh.BOB))
                    self.assertEqual(owner_first.read_all(0.3), b"")
                    owner_second = self.open_in(vc, rh.ALICE)
                    in_ch, out_ch = owner_second, owner_first
                self.assert_started(in_ch, out_ch)
                self.assert_in_channel_read(in_ch)
        self.assertIn("channel of another user for virtual connection", self.machine.log_text())

    def test_second_channel_of_a_kind_gets_503(self):
        for kind in ("IN", "OUT"):
            with self.subTest(kind=kind):
                vc = rh.random_cookie()
                if kind == "IN":
                    in_ch = self.open_first("IN", vc)
                    self.assert_refused_503(self.open_in(vc))
                    out_ch = self.open_out(vc)
                else:
                    out_ch = self.open_first("OUT", vc)
                    self.assert_refused_503(self.open_out(vc))
                    self.assertEqual(out_ch.read_all(0.3), b"")
                    in_ch = self.open_in(vc)
                self.assert_started(in_ch, out_ch)
                # The first IN channel is the one that is read.
                self.assert_in_channel_read(in_ch, out_ch)
                # A running connection refuses further channels of either kind.
                self.assert_refused_503(self.open_in(vc))
                self.assert_refused_503(self.open_out(vc))
                self.assertEqual(out_ch.read_all(0.3), b"")
                self.assert_in_channel_read(in_ch, out_ch)

    def test_authenticated_connection_is_dispatched_without_new_credentials(self):
        # After the echo answer the next request of the connection is
        # dispatched at once, without an Authorization header.
        vc = rh.random_cookie()
        in_ch = rh.Channel(self.machine.port)
        self.addCleanup(in_ch.close)
        in_ch.authenticate("RPC_IN_DATA", rh.ntlm_for(rh.ALICE), 16)
        self.assertEqual(in_ch.read_exact(len(rh.ECHO_ANSWER)), rh.ECHO_ANSWER)
        in_ch.send(rh.rpc_request("RPC_IN_DATA", None, rh.IN_CONTENT_LENGTH) + rh.conn_b1(vc))
        out_ch = self.open_out(vc)
        self.assert_started(in_ch, out_ch)
        self.assert_in_channel_read(in_ch)

    def test_keep_alive_before_conn_b1_is_skipped(self):
        vc = rh.random_cookie()
        keep_alive = rh.rts_pdu(0x0002, [rh.u32_command(5, 300000)])
        in_ch = self.open_in(vc, start_pdu=keep_alive + rh.conn_b1(vc))
        out_ch = self.open_out(vc)
        self.assert_started(in_ch, out_ch)
        self.assertIn("Client Keep Alive Packet with interval 300000 received.", self.machine.log_text())

    def test_in_channel_pdus_are_framed_by_frag_length(self):
        in_ch, out_ch = self.establish(rh.random_cookie())
        big = bytearray(20000)  # a request larger than the read buffer
        big[:16] = struct.pack("<BBBB4sHHI", 5, 0, 0, 0x03, b"\x10\0\0\0", len(big), 0, 7)
        bind = rh.bind_pdu()
        big_seen = "UNKOWN callNR"
        bigs = rh.log_count(self.machine, big_seen)
        # Three PDUs in one write, then one trickled in 5-byte pieces.
        in_ch.send(bytes(big) + bind + bind)
        for at in range(0, len(bind), 5):
            in_ch.send(bind[at:at + 5])
            time.sleep(0.01)
        # The request's fault, then a bind_ack for each bind (the log shows
        # only a connection's first bind within a second).
        answers = []
        while len(answers) < 4:
            pdu = rh.read_pdu(out_ch, timeout=10)
            self.assertGreaterEqual(len(pdu), 16, "answers so far: %r\n%s" % (answers, self.gateway.diagnostics()))
            if pdu[2] != 20:  # flow control may come between
                answers.append(pdu[2])
        self.assertEqual(answers, [3, 12, 12, 12], self.gateway.diagnostics())
        self.assertEqual(rh.log_count(self.machine, big_seen), bigs + 1)

    def test_pdu_shorter_than_its_header_ends_the_virtual_connection(self):
        for frag_length in (0, 10, 15):
            with self.subTest(frag_length=frag_length):
                in_ch, out_ch = self.establish(rh.random_cookie())
                pdu = bytearray(rh.bind_pdu()[:16])
                pdu[8:10] = struct.pack("<H", frag_length)
                in_ch.send(bytes(pdu))
                self.assertTrue(in_ch.closed_by_peer(CLOSE_BOUND), "IN left open")
                self.assertTrue(out_ch.closed_by_peer(CLOSE_BOUND), "OUT left open")
        self.establish(rh.random_cookie())


class SecondChannelDeadlineTest(ChannelCase):
    DEADLINE_MS = 2000

    @classmethod
    def setUpClass(cls):
        cls.machine, cls.gateway = rh.start_gateway(
            cls, env_extra={"KWQ_SECOND_CHANNEL_TIMEOUT_MS": str(cls.DEADLINE_MS)})

    def test_lone_channel_is_closed_after_the_deadline(self):
        for kind in ("IN", "OUT"):
            with self.subTest(kind=kind):
                vc = rh.random_cookie()
                sent = time.monotonic()
                lone = self.open_in(vc) if kind == "IN" else self.open_out(vc)
                self.assertTrue(lone.closed_by_peer(self.DEADLINE_MS / 1000 + CLOSE_BOUND),
                                "lone %s channel not closed\n%s" % (kind, self.gateway.diagnostics()))
                self.assertGreaterEqual(time.monotonic() - sent, self.DEADLINE_MS / 1000 - 0.05,
                                        "closed before the deadline")
                self.assertEqual(lone.buffer, b"", "a lone channel gets no answer")
                # The virtual connection is gone with it: the cookie is free.
                self.establish(vc)
        self.assertIn("got no second channel in time; closing it", self.machine.log_text())

    def test_started_connection_outlives_the_deadline(self):
        vc = rh.random_cookie()
        in_ch, out_ch = self.establish(vc)
        self.assertFalse(out_ch.closed_by_peer(self.DEADLINE_MS / 1000 + 1.0), "running connection closed")
        self.assertEqual(out_ch.buffer, b"")
        self.assert_in_channel_read(in_ch)


class ServiceStopTest(ChannelCase):
    @classmethod
    def setUpClass(cls):
        cls.machine, cls.gateway = rh.start_gateway(cls, check_stop=False)

    def test_stop_with_live_connections(self):
        # Ctrl+C while a virtual connection runs (its IN channel being read),
        # another waits for its second channel and a client has not
        # authenticated yet: the program closes them all and ends cleanly.
        running = [self.establish(rh.random_cookie()) for _ in range(4)]
        for in_ch, _ in running:
            self.assert_in_channel_read(in_ch)
        lone = self.open_out(rh.random_cookie())
        fresh = rh.Channel(self.machine.port)
        self.addCleanup(fresh.close)
        code = self.gateway.stop(timeout=30)
        self.assertEqual(code, 0, self.gateway.diagnostics())
        findings = [m for m in rh.SANITIZER_MARKS if m in self.gateway.stderr()]
        self.assertEqual(findings, [], self.gateway.stderr()[-20000:])
        channels = [("IN", i) for i, _ in running] + [("OUT", o) for _, o in running]
        for name, ch in channels + [("lone OUT", lone), ("unauthenticated", fresh)]:
            self.assertTrue(ch.closed_by_peer(CLOSE_BOUND), "%s connection left open" % name)


if __name__ == "__main__":
    unittest.main()
