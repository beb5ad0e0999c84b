"""The RPC engine of a virtual connection with a scripted client over real
TLS channels, no RPC authentication: the bind_ack's exact bytes and the
association groups of the process, an alter context that keeps its own
connection's group, one result per presentation context, a truncated bind,
a client that stops reading its OUT channel while answers are due, and a
client that floods its IN channel without ever being answered."""

import os
import struct
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gateway as gw  # noqa: E402
import rpchttp as rh  # noqa: E402

CLOSE_BOUND = 10.0
# What one IN channel may make the gateway hold (16 windows of 64 KiB, the
# README's bound), with room for the heap's own growth; the sanitizer
# build's allocations (redzones, headers) take about twice the release
# build's.
TINY_REQUESTS_BOUND_KIB = 1024 + 256
TINY_REQUESTS_BOUND_KIB_SANITIZED = 3 * 1024


def sanitized(pid):
    """Whether the process runs with the AddressSanitizer runtime."""
    with open("/proc/%d/maps" % pid) as maps:
        return any("libasan" in line for line in maps)

# The answer to a bind of TsProxy with NDR 2.0 and with the bind-time
# feature negotiation (what FreeRDP offers), association group 1.
BIND_ACK_GROUP_1 = bytes.fromhex(
    "05000c17100000005400000002000000"
    "f80ff80f0100000005003333383800000200000000000000045d888aeb1cc9119fe808002b10486002000000"
    "030003000000000000000000000000000000000000000000")
NDR = (rh.NDR_UUID.bytes_le, 2)
NDR64 = (rh.NDR64_UUID.bytes_le, 1)
BTFN = (rh.BTFN_SYNTAX, 1)


def flood(sock, payload, seconds, most):
    """Sends `payload` again and again for `seconds` or until `most` bytes
    went, or until the gateway stops reading and the client's buffers are
    full; the bytes sent."""
    sock.settimeout(0.5)
    sent = 0
    deadline = time.monotonic() + seconds
    try:
        while time.monotonic() < deadline and sent < most:
            sock.sendall(payload)
            sent += len(payload)
    except OSError:
        pass  # the gateway stopped reading
    return sent


class RpcEngineTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The sanitizer build keeps freed memory in quarantine: kept small,
        # the resident size shows what the gateway really holds.
        cls.machine, cls.gateway = rh.start_gateway(
            cls, log_level=20000, env_extra={"ASAN_OPTIONS": "quarantine_size_mb=1:thread_local_quarantine_size_kb=64"})

    def establish(self, **out_options):
        vc = rh.random_cookie()
        in_ch = rh.open_in_channel(self.machine.port, rh.ntlm_for(rh.ALICE), vc)
        self.addCleanup(in_ch.close)
        out_ch = rh.open_out_channel(self.machine.port, rh.ntlm_for(rh.ALICE), vc, **out_options)
        self.addCleanup(out_ch.close)
        if not out_options:
            self.assertEqual(out_ch.read_exact(len(rh.OUT_CHANNEL_START)), rh.OUT_CHANNEL_START,
                             self.gateway.diagnostics())
        return in_ch, out_ch

    # The process's groups count from 1: this test runs first on its gateway.
    def test_1_bind_answers_and_association_groups(self):
        first_in, first_out = self.establish()
        first_in.send(rh.bind_pdu(2, (NDR, BTFN)))
        self.assertEqual(rh.read_pdu(first_out), BIND_ACK_GROUP_1, self.gateway.diagnostics())

        second_in, second_out = self.establish()
        second_in.send(rh.bind_pdu(2, (NDR,)))
        self.assertEqual(struct.unpack_from("<I", rh.read_pdu(second_out), 20)[0], 2)

        # An alter context names the group of its own connection.
        first_in.send(rh.bind_pdu(3, (NDR,), ptype=14))
        alter = rh.read_pdu(first_out)
        self.assertEqual(len(alter), 60)
        self.assertEqual(alter[2], 15)
        self.assertEqual(struct.unpack_from("<I", alter, 20)[0], 1)

    def test_one_result_per_presentation_context(self):
        in_ch, out_ch = self.establish()
        in_ch.send(rh.bind_pdu(2, (NDR, NDR64, BTFN)))
        ack = rh.read_pdu(out_ch)
        self.assertEqual(len(ack), 36 + 3 * 24)
        results = [struct.unpack_from("<HH", ack, 36 + 24 * i) for i in range(3)]
        # Accepted; transfer syntax not supported; the features agreed.
        self.assertEqual(results, [(0, 0), (2, 2), (3, 3)])

    def test_truncated_bind_gets_a_fault_and_ends_the_connection(self):
        in_ch, out_ch = self.establish()
        bind = bytearray(rh.bind_pdu(9, (NDR,)))
        bind[24] = 5  # five contexts announced, one present
        in_ch.send(bytes(bind))
        fault = rh.read_pdu(out_ch)
        self.assertEqual(len(fault), 32, self.gateway.diagnostics())
        self.assertEqual(fault[2], 3)
        self.assertEqual(struct.unpack_from("<I", fault, 12)[0], 9)
        self.assertTrue(in_ch.closed_by_peer(CLOSE_BOUND), "IN left open")
        self.assertTrue(out_ch.closed_by_peer(CLOSE_BOUND), "OUT left open")

    def test_a_client_that_stops_reading_its_out_channel_holds_up_nobody(self):
        # The stalled client's answers are large (255 contexts) and its OUT
        # channel's receive buffer small: the gateway's writes to it stall.
        stalled_in, _stalled_out = self.establish(receive_buffer=4096)
        big_bind = rh.bind_pdu(2, (NDR,) * 255)
        stop = threading.Event()

        def flood():
            try:
                while not stop.is_set():
                    stalled_in.send(big_bind)
            except OSError:
                pass
        sender = threading.Thread(target=flood)
        sender.start()
        self.addCleanup(sender.join)
        self.addCleanup(stop.set)
        time.sleep(2.0)  # the stalled connection's writer is blocked by now

        started = time.monotonic()
        in_ch, out_ch = self.establish()
        in_ch.send(rh.bind_pdu(2, (NDR,)))
        ack = rh.read_pdu(out_ch, timeout=10)
        self.assertEqual(ack[:3], bytes([5, 0, 12]), self.gateway.diagnostics())
        self.assertLess(time.monotonic() - started, 10)

    def test_a_flooding_client_cannot_grow_the_gateways_memory(self):
        # Requests of an operation that does not exist, never read answers:
        # each is answered with a fault and let go.
        in_ch, out_ch = self.establish()
        request = struct.pack("<BBBB4sHHIIHH", 5, 0, 0, 3, b"\x10\0\0\0", 8024, 0, 1, 8000, 0, 77) + bytes(8000)
        before = gw.rss_kib(self.gateway.pid)
        sent = flood(in_ch.sock, request, 3.0, 64 * 1024 * 1024)
        time.sleep(0.5)
        grown = gw.rss_kib(self.gateway.pid) - before
        # What the gateway holds of a client is bounded by its window, not
        # by what the client sends.
        self.assertGreater(sent, 4 * 1024 * 1024)
        self.assertLess(grown, 16 * 1024, "RSS grew by %d KiB for %d bytes sent" % (grown, sent))

    def test_tiny_requests_hold_no_more_than_the_bound(self):
        # A client that announces a 2048-byte window and never acknowledges
        # sends 80-byte SendToServer requests regardless of the gateway's
        # window (on a bound connection without a tunnel each is answered
        # with an error result, which waits for the client's window). A
        # request the gateway holds counts at the memory it takes, however
        # tiny: one such IN channel grows the gateway by the bound of 16
        # windows (1 MiB) and a little, not by 16 windows of requests.
        vc = rh.random_cookie()
        in_ch = rh.open_in_channel(self.machine.port, rh.ntlm_for(rh.ALICE), vc)
        self.addCleanup(in_ch.close)
        out_ch = rh.open_out_channel(self.machine.port, rh.ntlm_for(rh.ALICE), vc,
                                     start_pdu=rh.conn_a1(vc, window=2048))
        self.addCleanup(out_ch.close)
        self.assertEqual(out_ch.read_exact(len(rh.OUT_CHANNEL_START)), rh.OUT_CHANNEL_START,
                         self.gateway.diagnostics())
        in_ch.send(rh.bind_pdu(2, (NDR,)))
        self.assertEqual(rh.read_pdu(out_ch, timeout=10)[:3], bytes([5, 0, 12]), self.gateway.diagnostics())
        data = bytes(24)
        stub = bytes(20) + struct.pack(">III", len(data) + 4, 1, len(data)) + data
        request = struct.pack("<BBBB4sHHIIHH", 5, 0, 0, 3, b"\x10\0\0\0", 24 + len(stub), 0, 3, len(stub), 0,
                              9) + stub
        self.assertEqual(len(request), 80)
        time.sleep(0.5)
        before = gw.rss_kib(self.gateway.pid)
        sent = flood(in_ch.sock, request * 64, 5.0, 16 * 1024 * 1024)
        time.sleep(1.0)
        grown = gw.rss_kib(self.gateway.pid) - before
        self.assertGreater(sent, 2 * 1024 * 1024)
        bound = TINY_REQUESTS_BOUND_KIB_SANITIZED if sanitized(self.gateway.pid) else TINY_REQUESTS_BOUND_KIB
        self.assertLess(grown, bound,
                        "RSS grew by %d KiB for %d bytes of 80-byte requests" % (grown, sent))


if __name__ == "__main__":
    unittest.main()
