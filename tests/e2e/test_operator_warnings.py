"""What an operator sees with the default settings (no log file switched on)
of trouble and attacks: the event log carries, as warnings, an account store
that cannot be read (with the true reason), a server certificate replaced by
a new self-signed one (naming the kept .old file), an account locked out
(once per lock) and a flood of failed logons (summarised, once a minute);
none of them holds a password."""

import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import adminif  # noqa: E402
import gateway as gw  # noqa: E402

START_BOUND = 60.0
WARNING = " WARNING %d 1000 The KWQ Gateway encountered the following Error: "
GENERAL_WARNING = WARNING % 2
LOGON_WARNING = WARNING % 3
FLOOD = "Failed logons far above normal: more than 100 within one minute"


class OperatorWarningsTest(gw.GatewayCase):
    def start(self, machine):
        g = self.new_gateway(machine).start(timeout=START_BOUND)
        self.assertTrue(machine.wait_event(100), g.diagnostics())
        return g

    def warnings(self, machine, category_text):
        return [line.split(category_text, 1)[1] for line in machine.event_lines() if category_text in line]

    def test_an_account_store_that_cannot_be_read_is_named_with_its_reason(self):
        rows = [
            ("missing", lambda path: None, "No account store at %s; no account can log on"),
            ("directory", lambda path: path.mkdir(mode=0o755, parents=True),
             "The account store %s is a directory, not a file; no account can log on"),
        ]
        for what, make, reason in rows:
            with self.subTest(what):
                m = self.new_machine(port=gw.free_port())
                make(m.accounts_path)
                g = self.start(m)
                g.stop()
                warnings = self.warnings(m, GENERAL_WARNING)
                self.assertEqual(warnings, [reason % m.accounts_path], m.diagnostics())
                # No word of a mode for what is no file.
                self.assertNotIn("has mode", "\n".join(m.event_lines()))

    def test_a_replaced_certificate_names_the_file_kept(self):
        m = self.new_machine(port=gw.free_port())
        m.add_account("alice", "Alice-Pw1")
        m.pem_path.write_text("no certificate here\n")
        g = self.start(m)
        g.stop()
        kept = sorted(p for p in m.install_dir.iterdir() if p.name.endswith(".old"))
        self.assertEqual(len(kept), 1, list(m.install_dir.iterdir()))
        self.assertEqual(kept[0].read_text(), "no certificate here\n")
        warnings = self.warnings(m, GENERAL_WARNING)
        self.assertEqual(len(warnings), 1, m.diagnostics())
        self.assertTrue(warnings[0].startswith("The certificate file %s could not be loaded (" % m.pem_path),
                        warnings[0])
        self.assertTrue(warnings[0].endswith("); it was kept as %s and replaced by a new self-signed certificate."
                                             % kept[0]), warnings[0])

    def test_a_lockout_and_a_flood_of_failed_logons_are_warned_of_once(self):
        m = self.new_machine(port=gw.free_port())
        m.add_account("admin", "Adm1n-Pass", groups=["BUILTIN\\Administrators"])
        m.add_account("alice", "Alice-Pw1", domain="LAB")
        g = self.start(m)
        self.addCleanup(g.stop)

        def failed_logon(user, password, domain="."):
            with adminif.AdminClient(m.admin_port, timeout=15) as admin:
                self.assertFalse(admin.logon(user, password, domain))

        # Ten wrong passwords lock alice; further tries do not lock her anew.
        for i in range(14):
            failed_logon("alice", "Wrong-Pw-%d" % i, "LAB")
        lockouts = self.warnings(m, LOGON_WARNING)
        self.assertEqual(len(lockouts), 1, m.diagnostics())
        self.assertRegex(lockouts[0], r"^Account [^\\ ]+\\alice locked out after 10 failed logons within 600 "
                                      r"seconds; its logons are refused for 600 seconds$")
        # A flood of failed logons, mostly of names nobody has, is summed up
        # once: the second hundred within the minute adds no event.
        for i in range(200):
            failed_logon("nobody%d" % (i % 7), "Guess-%d" % i)
        floods = [w for w in self.warnings(m, LOGON_WARNING) if w.startswith(FLOOD)]
        self.assertEqual(len(floods), 1, m.diagnostics())
        self.assertTrue(re.search(r", \d+ since the last such warning\.", floods[0]), floods[0])
        events = "\n".join(m.event_lines())
        for secret in ("Wrong-Pw-", "Guess-", "Alice-Pw1", "Adm1n-Pass"):
            self.assertNotIn(secret, events)
        # The administrator still logs on.
        with adminif.AdminClient(m.admin_port) as admin:
            self.assertTrue(admin.logon("admin", "Adm1n-Pass"))


if __name__ == "__main__":
    unittest.main()
