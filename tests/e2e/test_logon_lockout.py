"""Account lockout over HTTP: the tenth wrong password in a row locks the
account, which is then refused like a wrong password, also with the right
one, until the lock ends (shortened through the lockout file); a success
clears the count; other accounts are not touched; the lock is logged once."""
# ctest-resource-lock: kwq_admin_port

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gateway as gw  # noqa: E402
import rpchttp as rh  # noqa: E402

LOCK_SECONDS = 5
WRONG = ("LAB", "alice", "not-her-password")


class LogonLockoutTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.machine, cls.gateway = rh.start_gateway(cls)
        lockout = cls.machine.accounts_path.parent / "lockout"
        lockout.write_text("# shortened for the test\nduration-seconds=%d\n" % LOCK_SECONDS, encoding="utf-8")

    def logon(self, account):
        """One NTLM logon over HTTP: True for the echo answer, False for the
        plain 401 that every refusal gets."""
        with rh.Channel(self.machine.port) as ch:
            ch.authenticate("RPC_IN_DATA", rh.ntlm_for(account), 16)
            answer = ch.read_exact(len(rh.ECHO_ANSWER), timeout=10)
            if answer == rh.ECHO_ANSWER:
                return True
            answer += ch.read_exact(len(rh.PLAIN_401) - len(answer), timeout=10)
        self.assertEqual(answer, rh.PLAIN_401, self.gateway.diagnostics())
        return False

    def test_tenth_wrong_password_locks_until_the_lock_ends_and_a_success_clears_the_count(self):
        for _ in range(9):
            self.assertFalse(self.logon(WRONG))
        self.assertTrue(self.logon(rh.ALICE), "nine failures must not lock\n" + self.gateway.diagnostics())

        for _ in range(9):
            self.assertFalse(self.logon(WRONG))
        self.assertFalse(self.logon(WRONG))  # the tenth in a row
        locked_at = time.monotonic()
        self.assertFalse(self.logon(rh.ALICE), "the right password must be refused while locked")
        self.assertTrue(self.logon(rh.BOB), "other accounts log on")
        self.assertFalse(self.logon(WRONG))
        self.assertLess(time.monotonic() - locked_at, LOCK_SECONDS, "the machine is too slow for this check")

        log = self.machine.log_text()
        self.assertEqual(log.count("LAB\\alice locked out after 10 failed logons within 600 seconds; "
                                   "its logons are refused for %d seconds" % LOCK_SECONDS), 1, log[-5000:])
        self.assertRegex(log, r"NTLM logon of LAB\\alice from \S+ refused: account locked out")

        time.sleep(max(0.0, locked_at + LOCK_SECONDS + 0.5 - time.monotonic()))
        self.assertTrue(self.logon(rh.ALICE), "the lock must end\n" + self.gateway.diagnostics())


if __name__ == "__main__":
    unittest.main()
