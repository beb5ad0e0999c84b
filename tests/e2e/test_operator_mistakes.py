"""What an operator sees of his mistakes in the foreground run: a
configuration file that cannot be read (truncated, empty) or a port outside
1..65535 is reported on stderr, in the event log and in syslog, naming the
file and the key; a failed start says why on stderr and exits non-zero;
SIGTERM stops the run in order like Ctrl+C; an account store that others can
read is named with its mode; a taken admin port is named with the reason;
an InstallDir value written with echo names its folder."""
# ctest-resource-lock: kwq_admin_port kwq_https_443

import os
import signal
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gateway as gw  # noqa: E402

START_BOUND = 60.0
STOP_BOUND = 10.0

# Message 1000 of category 2 carries every configuration problem.
CONFIG_EVENT = "ERROR 2 1000 The KWQ Gateway encountered the following Error: Configuration file "
CONFIG_STDERR = "KWQGateway: ERROR 1000: The KWQ Gateway encountered the following Error: Configuration file "


class ConfigurationProblemsTest(gw.GatewayCase):
    def test_unreadable_file_and_bad_port_are_reported_on_stderr_and_in_the_event_log(self):
        declaration = '<?xml version="1.0" encoding="utf-8"?>\n'
        rows = [
            ("truncated", declaration + "<server>\n    <port>%d</port>\n    <maxConn",
             "could not be read (line 4: expected >); no setting or policy was loaded from it"),
            ("empty", "", "is empty or holds no server element; no setting or policy was loaded from it"),
            ("port 70000", declaration + "<server>\n    <port>70000</port>\n</server>\n",
             'value server.port = "70000" is not a port number from 1 to 65535; the rest of the file is not read'),
        ]
        holder = gw.hold_port_443()
        if holder:
            self.addCleanup(holder.close)
        for what, text, problem in rows:
            with self.subTest(what):
                m = self.new_machine(port=gw.free_port())
                if "%d" in text:
                    text = text % m.port
                m.config_path.write_text(text, encoding="utf-8")
                g = self.new_gateway(m).start(wait_listening=False)
                # The configured port was not read (or not taken): the
                # gateway tries 443, which is held.
                code = g.wait(START_BOUND)
                self.assertIsNotNone(code, g.diagnostics())
                self.assertNotEqual(code, 0, g.diagnostics())
                expected = str(m.config_path) + (" " if problem.startswith(("could", "is ")) else ": ") + problem
                self.assertIn(CONFIG_STDERR + expected, g.stderr(), g.diagnostics())
                events = [line for line in m.event_lines() if CONFIG_EVENT in line]
                self.assertEqual(len(events), 1, g.diagnostics())
                self.assertIn(CONFIG_EVENT + expected, events[0])
                # The file is not rewritten.
                self.assertEqual(m.config_path.read_text(encoding="utf-8"), text)


class ForegroundRunTest(gw.GatewayCase):
    def test_failed_start_says_why_on_stderr_and_exits_non_zero(self):
        m = self.new_machine(port=gw.free_port())
        with gw.PortHolder(m.port):
            g = self.new_gateway(m).start(wait_listening=False)
            code = g.wait(START_BOUND)
        self.assertIsNotNone(code, g.diagnostics())
        self.assertNotEqual(code, 0, g.diagnostics())
        err = g.stderr().splitlines()
        # The events as the message table has them, then the summary.
        self.assertIn("KWQGateway: ERROR 103: " + gw.EVENT_TEXTS[103], err, g.diagnostics())
        self.assertIn("KWQGateway: SUCCESS 101: " + gw.EVENT_TEXTS[101], err, g.diagnostics())
        self.assertEqual(err[-1], "KWQGateway: the start failed: the HTTPS server did not start on port %d" % m.port,
                         g.diagnostics())

    def test_sigterm_stops_in_order_like_ctrl_c(self):
        m = self.new_machine(port=gw.free_port())
        m.add_account("alice", "Alice-Pw1", domain="LAB")
        os.chmod(m.accounts_path, 0o644)
        g = self.new_gateway(m).start(timeout=START_BOUND)
        self.assertTrue(m.wait_event(100), g.diagnostics())

        g.send_signal(signal.SIGTERM)
        code = g.wait(STOP_BOUND)
        self.assertEqual(code, 0, g.diagnostics())
        self.assertEqual(len(m.events(100)), 1, g.diagnostics())
        self.assertEqual(len(m.events(101)), 1, g.diagnostics())
        self.assertFalse(gw.port_accepts("127.0.0.1", m.port))
        err = g.stderr()
        self.assertIn("KWQGateway: SUCCESS 100: " + gw.EVENT_TEXTS[100], err)
        self.assertIn("KWQGateway: SUCCESS 101: " + gw.EVENT_TEXTS[101], err)

        # The account store holds NT hashes; mode 0644 is named at start.
        warning = ("The account store %s has mode 0644: it is readable by group and others, but it holds NT "
                   "hashes, which log on like passwords; make it readable by its owner only (chmod 600)"
                   % m.accounts_path)
        self.assertIn("KWQGateway: WARNING 1000: The KWQ Gateway encountered the following Error: " + warning, err)
        self.assertTrue(any(line.endswith(" WARNING 2 1000 The KWQ Gateway encountered the following Error: "
                                          + warning) for line in m.event_lines()), m.diagnostics())


class OperatorFilesTest(gw.GatewayCase):
    def test_a_taken_admin_port_is_named_on_stderr_and_in_the_event_log(self):
        m = self.new_machine(port=gw.free_port())
        with gw.PortHolder(m.admin_port):
            g = self.new_gateway(m).start(timeout=START_BOUND)
            self.assertTrue(m.wait_event(100), g.diagnostics())
            g.stop(timeout=STOP_BOUND)
        warning = ("The admin port %d could not be opened: Could not bind: Address already in use; the management "
                   "tool cannot connect, the gateway runs without the admin port" % m.admin_port)
        self.assertIn("KWQGateway: WARNING 1000: The KWQ Gateway encountered the following Error: " + warning,
                      g.stderr(), g.diagnostics())
        self.assertTrue(any(line.endswith(" WARNING 2 1000 The KWQ Gateway encountered the following Error: "
                                          + warning) for line in m.event_lines()), m.diagnostics())

    def test_install_dir_written_with_a_line_end_names_the_folder(self):
        for line_end in ("\n", "\r\n"):
            with self.subTest(repr(line_end)):
                m = self.new_machine(port=gw.free_port())
                m.set_registry_value("InstallDir", str(m.install_dir) + line_end)
                g = self.new_gateway(m).start(timeout=START_BOUND)
                self.assertTrue(m.wait_event(100), g.diagnostics())
                self.assertTrue(m.pem_path.exists(), g.diagnostics())
                g.stop(timeout=STOP_BOUND)


if __name__ == "__main__":
    unittest.main()
