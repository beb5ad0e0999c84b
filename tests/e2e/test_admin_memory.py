"""What logged-on administrators can make the gateway hold at once, measured
as its resident size: the largest calls the gateway takes, sixteen at once
from sixteen logged-on connections, stay within the README's figure of
16 x (128 KiB + the bound of a call), whatever the texts they carry."""

import base64
import os
import struct
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import adminif  # noqa: E402
import gateway as gw  # noqa: E402
from test_admin_bounds import (ADMIN, LOGGED_ON_PLACES, PeakRss, call_header, sanitized,  # noqa: E402
                               start_measured_gateway)

# What the README states: a logged-on connection holds its TLS connection,
# buffers and thread, and at most the bound of a call while it reads and
# handles one.
PER_CONNECTION_KIB = 128
CALL_BOUND_KIB = 20 * 1024
# The sanitizer build of the tests puts a guard zone beside every block and
# keeps shadow memory for all of them.
SANITIZED_FACTOR = 3
POLICIES = 40


def i32(value):
    return struct.pack(">i", value)


def resource_policies(first_uid, entries, field, text):
    """setServerPolicy's arguments: POLICIES resource policies, each with
    `entries` copies of `text` in its list field `field` (5 userGroups,
    6 computerIps)."""
    item = i32(len(text)) + text
    policies = b"".join(b"\x08\x00\x01" + i32(first_uid + i) + b"\x0f\x00" + bytes([field]) + b"\x0b" + i32(entries)
                        + item * entries + b"\x00" for i in range(POLICIES))
    return b"\x0c\x00\x01" + b"\x0f\x00\x02\x0c" + i32(POLICIES) + policies + b"\x00" + b"\x00"


# The texts of the calls: those whose forms take the most memory for the
# bytes they cost on the wire (just too long to be held in place).
SHAPES = [
    ("groups of 16 Base64 characters", 5, base64.b64encode("Grp01".encode("utf-16-le") + b"\0\0")),
    ("computer addresses of 16 characters", 6, b"10.1.2.3/32:abcd"),
]


class AdminMemoryTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        start_measured_gateway(cls, 30000)
        cls.next_uid = 1000

    def logged_on(self):
        client = adminif.AdminClient(self.machine.admin_port, timeout=120)
        self.addCleanup(client.close)
        self.assertTrue(client.logon(*ADMIN))
        return client

    def call(self, client, field, text, entries):
        """Sends setServerPolicy on a logged-on connection; whether the
        gateway took it. The uids are new with every call, so that no kept
        policy is looked up."""
        AdminMemoryTest.next_uid += POLICIES
        client.transport.write(call_header("setServerPolicy") +
                               resource_policies(self.next_uid, entries, field, text))
        try:
            client.transport.flush()
            client.calls.recv_setServerPolicy()
            return True
        except Exception:  # noqa: BLE001 - the gateway closed the connection
            return False

    def largest(self, field, text):
        """The most entries a policy may have in the call the gateway
        takes."""
        low, high = 1, 16384
        self.assertTrue(self.call(self.logged_on(), field, text, low))
        while high - low > max(low // 100, 1):
            middle = (low + high) // 2
            if self.call(self.logged_on(), field, text, middle):
                low = middle
            else:
                high = middle
        return low

    def test_sixteen_largest_calls_at_once_stay_within_the_figure(self):
        allowed = LOGGED_ON_PLACES * (PER_CONNECTION_KIB + CALL_BOUND_KIB)
        if sanitized(self.gateway.pid):
            allowed *= SANITIZED_FACTOR
        for what, field, text in SHAPES:
            with self.subTest(what):
                entries = self.largest(field, text)
                time.sleep(0.5)
                before = gw.rss_kib(self.gateway.pid)
                clients = [self.logged_on() for _ in range(LOGGED_ON_PLACES)]
                start = threading.Barrier(len(clients))
                taken = []

                def send(client):
                    start.wait()
                    taken.append(self.call(client, field, text, entries))

                senders = [threading.Thread(target=send, args=(client,)) for client in clients]
                with PeakRss(self.gateway.pid, before) as peak:
                    for sender in senders:
                        sender.start()
                    for sender in senders:
                        sender.join(240)
                for client in clients:
                    client.close()
                grown = peak.peak - before
                print("%s: %d entries in each of %d policies (%d KiB on the wire); the gateway grew by %d KiB "
                      "(at most %d KiB)" % (what, entries, POLICIES,
                                            len(resource_policies(0, entries, field, text)) // 1024, grown,
                                            allowed))
                self.assertEqual(taken, [True] * len(clients), "every call was taken")
                self.assertLess(grown, allowed, "sixteen calls of %s at once" % what)
        # The connections were served, and an administrator still gets in.
        self.assertEqual(self.logged_on().calls.getServerVersion(), 7)


if __name__ == "__main__":
    unittest.main()
