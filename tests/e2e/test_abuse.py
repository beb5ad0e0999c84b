"""Peers that hold places without using them, and a stop by SIGHUP: silent
TCP peers that re-open their admin connections keep no administrator from
logging on for longer than the short logon deadline; SIGHUP stops the
foreground gateway in order, with the final PDU for each live tunnel and the
stop event."""
# ctest-resource-lock: kwq_e2e_rdp

import os
import signal
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import adminif  # noqa: E402
import desktop  # noqa: E402
import gateway as gw  # noqa: E402
import rpchttp as rh  # noqa: E402

START_BOUND = 60.0
STOP_BOUND = 30.0
ADMIN = ("admin", "Adm1n-Pass")
# The time a connection of the admin port has for its TLS handshake and logon.
LOGON_DEADLINE_S = 10.0


class SilentPeers:
    """`count` threads that each keep one plain TCP connection to the port
    open without sending anything, and open a new one whenever the gateway
    closes theirs."""

    def __init__(self, port, count):
        self.port = port
        self.stopping = threading.Event()
        self.opened = 0
        self.lock = threading.Lock()
        self.threads = [threading.Thread(target=self.run, daemon=True) for _ in range(count)]

    def run(self):
        while not self.stopping.is_set():
            try:
                s = socket.create_connection(("127.0.0.1", self.port), timeout=5)
            except OSError:
                time.sleep(0.05)
                continue
            with self.lock:
                self.opened += 1
            s.settimeout(0.2)
            try:
                while not self.stopping.is_set():
                    try:
                        if s.recv(1) == b"":
                            break
                    except socket.timeout:
                        continue
                    except OSError:
                        break
            finally:
                s.close()

    def __enter__(self):
        for t in self.threads:
            t.start()
        return self

    def __exit__(self, *exc):
        self.stopping.set()
        for t in self.threads:
            t.join(5)


class AdminPlacesTest(gw.GatewayCase):
    SILENT = 40

    def test_silent_peers_reopening_do_not_hold_up_an_administrator(self):
        m = self.new_machine(port=gw.free_port())
        m.add_account(ADMIN[0], ADMIN[1], groups=["BUILTIN\\Administrators"])
        g = self.new_gateway(m).start(timeout=START_BOUND)
        self.addCleanup(g.stop)
        with SilentPeers(m.admin_port, self.SILENT) as peers:
            gw.wait_until(lambda: peers.opened >= self.SILENT, 10)
            time.sleep(1.0)  # every peer holds its connection
            for attempt in range(3):
                started = time.monotonic()
                with adminif.AdminClient(m.admin_port, timeout=90) as admin:
                    self.assertTrue(admin.logon(*ADMIN))
                    self.assertEqual(admin.calls.getServerVersion(), 7)
                waited = time.monotonic() - started
                self.assertLess(waited, LOGON_DEADLINE_S, "logon %d took %.1f s behind %d silent peers\n%s"
                                % (attempt + 1, waited, self.SILENT, g.diagnostics()))
        self.assertTrue(g.running(), g.diagnostics())


@desktop.NEEDS_DESKTOP_PEERS
class SighupTest(gw.GatewayCase):
    def test_sighup_stops_in_order_with_the_final_pdu_for_each_tunnel(self):
        xrdp = gw.Xrdp().start()
        self.addCleanup(xrdp.cleanup)
        self.machine = self.new_machine(port=gw.free_port(), extra_config=gw.policy_config())
        for domain, user, password in (rh.ALICE, rh.BOB):
            self.machine.add_account(user, password, domain=domain)
        self.gateway = self.new_gateway(self.machine).start(timeout=START_BOUND)
        xvfb = gw.Xvfb().start()
        self.addCleanup(xvfb.stop)
        clients = []
        for domain, user, password in (rh.ALICE, rh.BOB):
            args = gw.freerdp_args("127.0.0.1", xrdp.port, gateway_port=self.machine.port, user=user,
                                   domain=domain, password=password)
            client = gw.FreeRdpProcess(xvfb.display, args, self.machine.tmp / (user + ".log")).start()
            self.addCleanup(client.stop)
            clients.append(client)
        for client in clients:
            active = gw.wait_until(lambda: not client.running() or gw.FREERDP_ACTIVE in client.output(),
                                   desktop.CONNECT_BOUND, 0.2)
            self.assertTrue(active and gw.FREERDP_ACTIVE in client.output(),
                            client.output()[-5000:] + self.gateway.diagnostics())

        self.gateway.send_signal(signal.SIGHUP)
        code = self.gateway.wait(STOP_BOUND)
        self.assertEqual(code, 0, self.gateway.diagnostics())
        self.assertEqual(len(self.machine.events(101)), 1, self.machine.diagnostics())
        log = self.machine.log_text()
        self.assertEqual(log.count("Ending the receive pipe with its final PDU, result 1236"), 2,
                         self.gateway.diagnostics())
        # The clients learn of the end and stop by themselves.
        for client in clients:
            self.assertTrue(gw.wait_until(lambda: not client.running(), desktop.END_BOUND, 0.2),
                            client.output()[-5000:])


if __name__ == "__main__":
    unittest.main()
