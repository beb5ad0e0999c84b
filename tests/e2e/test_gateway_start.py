"""Program start and stop of the built gateway against a throw-away machine:
interactive mode, service mode under a notify socket, install and uninstall,
the usage text, the event log, the certificate files and the TLS listener.

These cases skip while the program is still the placeholder that prints
"KwqTSGateway" and exits (see gateway_present below); set
KWQ_E2E_REQUIRE_GATEWAY=1 to make them run (and fail) regardless.
"""
# ctest-resource-lock: kwq_https_443

import errno
import os
import signal
import socket
import stat
import sys
import time
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gateway as gw  # noqa: E402

# Ctrl+C is polled every 100 ms; the bound leaves room for the sanitizer
# build and a loaded machine, it is no speed goal.
STOP_BOUND = 5.0
START_BOUND = 60.0

_probe = None


def gateway_present():
    """Feature probe: the program counts as present unless it is missing or
    is the placeholder, which, run with --interactive on a throw-away machine,
    exits within a few seconds having printed only "KwqTSGateway". A program
    that listens, keeps running, or exits in any other way is present (and
    the cases below then judge it)."""
    global _probe
    if _probe is not None:
        return _probe
    if os.environ.get("KWQ_E2E_REQUIRE_GATEWAY") == "1":
        _probe = (True, "")
        return _probe
    binary = gw.gateway_binary()
    if not binary.exists():
        _probe = (False, "program not built: %s" % binary)
        return _probe
    machine = gw.Machine(port=gw.free_port())
    g = gw.Gateway(machine)
    try:
        g.start(wait_listening=False)
        gw.wait_until(lambda: not g.running() or g.listening(), 5.0, 0.1)
        if not g.running() and g.stdout().strip() == "KwqTSGateway":
            _probe = (False, "the program is still the placeholder (prints only \"KwqTSGateway\")")
        else:
            _probe = (True, "")
    finally:
        g.kill()
        machine.cleanup()
    return _probe


def skip_without_gateway(cls):
    present, reason = gateway_present()
    return unittest.skipUnless(present, reason)(cls)


GatewayCase = gw.GatewayCase


@skip_without_gateway
class InteractiveStartTest(GatewayCase):
    def test_start_serves_tls_on_both_loopbacks_and_ctrl_c_stops(self):
        m = self.new_machine(port=gw.free_port())
        config_before = m.config_path.read_text(encoding="utf-8")
        g = self.new_gateway(m).start(timeout=START_BOUND)

        # Files of the install directory.
        for path in (m.config_path, m.pem_path, m.crt_path):
            self.assertTrue(path.is_file(), "%s missing\n%s" % (path, g.diagnostics()))
        pem = m.pem_path.read_text(encoding="utf-8", errors="replace")
        crt = m.crt_path.read_text(encoding="utf-8", errors="replace")
        self.assertIn("-----BEGIN CERTIFICATE-----", pem)
        self.assertRegex(pem, r"-----BEGIN (RSA |EC )?PRIVATE KEY-----")
        self.assertEqual(stat.S_IMODE(m.pem_path.stat().st_mode) & 0o077, 0,
                         "Server.pem holds the private key and must not be readable by others")
        self.assertIn("-----BEGIN CERTIFICATE-----", crt)
        self.assertNotIn("PRIVATE KEY", crt)
        self.assertEqual(gw.pem_certificates(crt), gw.pem_certificates(pem))
        # A configuration file that exists is read, not rewritten.
        self.assertEqual(m.config_path.read_text(encoding="utf-8"), config_before)

        # TLS 1.2 and 1.3 on both loopback addresses, with the certificate of Server.crt.
        for host in ("127.0.0.1", "::1"):
            for version, protocol in (("tls1_2", "TLSv1.2"), ("tls1_3", "TLSv1.3")):
                with self.subTest(host=host, version=version):
                    ok, out, got = gw.tls_handshake(host, m.port, version)
                    self.assertTrue(ok, "handshake failed:\n%s\n%s" % (out[-3000:], g.diagnostics()))
                    self.assertEqual(got, protocol)
                    served = gw.pem_certificates(out)
                    self.assertTrue(served, out[-3000:])
                    self.assertEqual(served[0], gw.pem_certificates(crt)[0])

        self.assert_events(m, present=[100], absent=[101, 102, 103], diag=g.diagnostics)
        self.assertEqual(len(m.events(100)), 1)
        self.assertTrue(g.running())

        # Ctrl+C.
        started = time.monotonic()
        g.send_signal(signal.SIGINT)
        code = g.wait(STOP_BOUND)
        elapsed = time.monotonic() - started
        self.assertIsNotNone(code, "no exit %.0f s after SIGINT\n%s" % (STOP_BOUND, g.diagnostics()))
        self.assertEqual(code, 0, g.diagnostics())
        self.assertLess(elapsed, STOP_BOUND)
        self.assert_events(m, present=[100, 101], absent=[102, 103], diag=g.diagnostics)
        self.assertFalse(gw.port_accepts("127.0.0.1", m.port))
        self.assertFalse(gw.port_accepts("::1", m.port))

    def test_busy_port_fails_start_with_event_103(self):
        m = self.new_machine(port=gw.free_port())
        with gw.PortHolder(m.port):
            g = self.new_gateway(m).start(wait_listening=False)
            code = g.wait(START_BOUND)
            self.assertIsNotNone(code, "still running with its port busy\n%s" % g.diagnostics())
        self.assertNotEqual(code, 0, g.diagnostics())
        self.assert_events(m, present=[103, 101], absent=[100], diag=g.diagnostics)

    def test_first_start_writes_default_configuration(self):
        # Without a configuration file the defaults are written, among them
        # port 443. Port 443 is held here, so the start then fails with 103
        # and nothing of this test listens on a fixed port.
        m = self.new_machine(port=None)
        holder = gw.hold_port_443()
        try:
            g = self.new_gateway(m).start(wait_listening=False)
            code = g.wait(START_BOUND)
            self.assertIsNotNone(code, g.diagnostics())
        finally:
            if holder:
                holder.close()
        self.assertNotEqual(code, 0, g.diagnostics())
        self.assert_events(m, present=[103, 101], absent=[100], diag=g.diagnostics)

        raw = m.config_path.read_bytes()
        self.assertTrue(raw.startswith(b'<?xml version="1.0" encoding="utf-8"?>'), raw[:80])
        root = ET.fromstring(raw)
        self.assertEqual(root.tag, "server")
        self.assertEqual(root.findtext("port"), "443")
        self.assertEqual(root.findtext("maxConnections"), "30")
        self.assertEqual(root.findtext("cipher"), "ALL:+HIGH:!EXPORT:!LOW:!MEDIUM")
        for switch in ("enableTLSv1", "enableTLSv1_1", "enableTLSv1_2", "enableTLSv1_3"):
            self.assertIsNone(root.find(switch))
        self.assertEqual(root.findtext("config/consent/enabled"), "false")
        self.assertEqual(root.findtext("config/serviceMessage/enabled"), "false")
        caps = root.findall("config/policy/connectionAuthorizations/*")
        raps = root.findall("config/policy/resourceAuthorizations/*")
        self.assertEqual([c.findtext("uid") for c in caps], ["1"])
        self.assertEqual([r.findtext("uid") for r in raps], ["1"])
        self.assertIsNotNone(root.find("config/logging"))
        # The certificate check runs before the listener.
        self.assertTrue(m.pem_path.is_file())


@skip_without_gateway
class CommandLineTest(GatewayCase):
    def test_no_argument_prints_usage_and_returns_outside_systemd(self):
        m = self.new_machine(port=gw.free_port())
        res = gw.run_gateway(m, [])
        self.assertEqual(res.stdout.splitlines(), gw.USAGE_LINES, res.stderr)
        self.assertEqual(res.returncode, 0, res.stderr)
        self.assertFalse(m.unit_path.exists())

    def test_unknown_argument_goes_to_dispatcher_silently(self):
        m = self.new_machine(port=gw.free_port())
        res = gw.run_gateway(m, ["--bogus"])
        self.assertEqual(res.stdout, "", res.stderr)
        self.assertEqual(res.returncode, 0, res.stderr)

    def test_install_and_uninstall(self):
        binary = os.path.realpath(gw.gateway_binary())
        for install, uninstall in (("--install", "--uninstall"), ("--INSTALL", "--UnInstall")):
            with self.subTest(install=install, uninstall=uninstall):
                m = self.new_machine(port=gw.free_port())
                res = gw.run_gateway(m, [install])
                self.assertEqual((res.returncode, res.stdout), (0, "installed Service."), res.stderr)
                unit = m.unit_path.read_text(encoding="utf-8")
                lines = unit.splitlines()
                self.assertIn("Description=Veldmark KWQ Gateway", lines)
                self.assertIn("Type=notify", lines)
                self.assertIn("ExecStart=%s" % binary, lines)
                self.assertNotIn("[Install]", lines)  # started on demand only

                again = gw.run_gateway(m, [install])
                self.assertEqual((again.returncode, again.stdout), (0, "fail to install"), again.stderr)
                self.assertEqual(m.unit_path.read_text(encoding="utf-8"), unit)

                res = gw.run_gateway(m, [uninstall])
                self.assertEqual((res.returncode, res.stdout), (0, ""), res.stderr)
                self.assertFalse(m.unit_path.exists())
                res = gw.run_gateway(m, [uninstall])
                self.assertEqual((res.returncode, res.stdout), (0, ""), res.stderr)


@skip_without_gateway
class ServiceModeTest(GatewayCase):
    def test_notify_ready_when_listening_and_stopping_on_sigterm(self):
        m = self.new_machine(port=gw.free_port())
        ns = gw.NotifySocket(m.tmp)
        self.addCleanup(ns.close)
        g = self.new_gateway(m, args=[], env_extra=ns.env()).start(wait_listening=False)

        ready = gw.wait_until(lambda: not g.running() or "READY=1" in ns.assignments(), START_BOUND, 0.05)
        self.assertTrue(ready and "READY=1" in ns.assignments(),
                        "no READY=1: %s\n%s" % (ns.assignments(), g.diagnostics()))
        self.assertTrue(g.listening(), "READY=1 before the port accepts\n%s" % g.diagnostics())
        self.assertNotIn("STOPPING=1", ns.assignments())
        self.assert_events(m, present=[100], absent=[101], diag=g.diagnostics)
        self.assertEqual(g.stdout().splitlines()[:5], gw.USAGE_LINES)

        g.send_signal(signal.SIGTERM)
        code = g.wait(STOP_BOUND * 2)
        self.assertIsNotNone(code, "no exit after SIGTERM\n%s" % g.diagnostics())
        self.assertEqual(code, 0, g.diagnostics())
        lines = ns.assignments()
        self.assertIn("STOPPING=1", lines)
        self.assertGreater(lines.index("STOPPING=1"), lines.index("READY=1"))
        self.assert_events(m, present=[101], diag=g.diagnostics)
        self.assertFalse(gw.port_accepts("127.0.0.1", m.port))


class PortHolderTest(unittest.TestCase):
    """The harness's port holder, which the busy-port cases rely on."""

    def test_the_holder_takes_a_port_whose_connections_linger_in_time_wait(self):
        # A port that served a connection its server side closed first (as
        # a gateway that ran on it shortly before): that connection stays in
        # TIME_WAIT on the port. The holder must still take the port, as the
        # gateway would (SO_REUSEADDR); otherwise it takes it as busy while
        # the gateway starts on it.
        port = gw.free_port()
        server = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        server.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        server.bind(("::", port))
        server.listen(1)
        client = socket.create_connection(("127.0.0.1", port), timeout=5)
        conn, _ = server.accept()
        conn.close()
        self.assertEqual(client.recv(1), b"")
        client.close()
        server.close()
        # The connection lingers: a bind without SO_REUSEADDR is refused.
        plain = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        plain.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        with self.assertRaises(OSError) as refused:
            plain.bind(("::", port))
        plain.close()
        self.assertEqual(refused.exception.errno, errno.EADDRINUSE)
        with gw.PortHolder(port):
            self.assertTrue(gw.port_accepts("127.0.0.1", port))


if __name__ == "__main__":
    unittest.main()
