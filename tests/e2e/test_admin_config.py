"""The policy, configuration, message and certificate methods of the
administration interface, from Debian's own Python with python3-thrift over
TLS: a management tool's read-change-write of the policies, settings that
survive a save and a restart, settings refused whole, and the server
certificate uploaded (PEM and PKCS#12), described, downloaded and served by
the HTTPS port after a server restart."""

import base64
import os
import stat
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import adminif  # noqa: E402
import gateway as gw  # noqa: E402
import rpchttp as rh  # noqa: E402
from adminif import RADUAdminService, TApplicationException, ttypes  # noqa: E402
from thrift.protocol import TBinaryProtocol  # noqa: E402
from test_admin import ADMIN, LISTENING, STOPPED, port_below_32768, start_gateway  # noqa: E402


def utf16(text, terminator=True):
    """A text field in UTF-16 Base64 (with the NUL unit by default)."""
    return base64.b64encode(text.encode("utf-16-le") + (b"\x00\x00" if terminator else b"")).decode()


def time_text(seconds):
    """The interface's date-time text, e.g. 2024-Mar-05 14:30:00 (UTC)."""
    return time.strftime("%Y-%b-%d %H:%M:%S", time.gmtime(seconds))


def openssl(*args, cwd):
    result = subprocess.run(["openssl"] + list(args), cwd=str(cwd), capture_output=True, text=True,
                            env=gw.clean_env(), stdin=subprocess.DEVNULL, timeout=60)
    if result.returncode != 0:
        raise gw.HarnessError("openssl %s failed:\n%s%s" % (" ".join(args), result.stdout, result.stderr))
    return result.stdout


def make_identity(folder, name):
    """A self-signed certificate for CN=name and its key: (certificate PEM,
    key PEM) as text."""
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/O=Test/CN=" + name, "-days", "30",
            "-keyout", name + ".key", "-out", name + ".crt", cwd=folder)
    return (folder / (name + ".crt")).read_text(), (folder / (name + ".key")).read_text()


def file_field(data):
    """A Base64 file field."""
    if isinstance(data, str):
        data = data.encode()
    return base64.b64encode(data).decode()


def logged_on(case, machine, timeout=30.0):
    client = adminif.AdminClient(machine.admin_port, timeout=timeout)
    case.addCleanup(client.close)
    case.assertTrue(client.logon(*ADMIN))
    return client.calls


class BytesProtocol(TBinaryProtocol.TBinaryProtocol):
    """The binary protocol that writes a string given as bytes as it is (the
    generated client writes a str as UTF-8): bytes that are no UTF-8, as a
    careless tool may send them."""

    def writeString(self, value):
        self.writeBinary(value if isinstance(value, bytes) else value.encode("utf-8"))


def logged_on_with_bytes(case, machine):
    client = adminif.AdminClient(machine.admin_port)
    case.addCleanup(client.close)
    client.calls = RADUAdminService.Client(BytesProtocol(client.transport))
    case.assertTrue(client.logon(*ADMIN))
    return client.calls


def restart(case, machine, gateway):
    """Stops the gateway (Ctrl+C, cleanly) and starts it again on the same
    machine; returns the new one."""
    rh.check_stops_cleanly(gateway)
    again = gw.Gateway(machine)
    case.addCleanup(again.kill)
    again.start()
    return again


class PoliciesAndSettingsTest(unittest.TestCase):
    def test_a_tool_reads_changes_and_writes_back_the_policies(self):
        machine, gateway = start_gateway(self)
        calls = logged_on(self, machine)
        self.assertEqual(calls.getServerPolicy(), ttypes.ServerPolicies([], []), "a file without policy lists")

        connection_uids = [calls.getNextCapUID(), calls.getNextCapUID()]
        resource_uids = [calls.getNextRapUID(), calls.getNextRapUID()]
        self.assertEqual(connection_uids[1], connection_uids[0] + 1)
        policies = ttypes.ServerPolicies(
            [ttypes.ConnectionAuthorizationPolicy(uid, utf16(name), order, True, ttypes.AuthenticationMethodes.BOTH,
                                                  [utf16("BUILTIN\\Users")], [], ttypes.DeviceRedirection.ENABLED, 0)
             for uid, name, order in ((connection_uids[1], "Staff", 1), (connection_uids[0], "Guests", 2))],
            [ttypes.ResourceAuthorizationPolicy(resource_uids[0], utf16("Desktops"), utf16("all desktops"), True,
                                                [utf16("BUILTIN\\Users")],
                                                [utf16("10.1.0.0/16"), utf16("rdhost01")], "3389;3390"),
             ttypes.ResourceAuthorizationPolicy(resource_uids[1], utf16("Servers"), utf16(""), False,
                                                [utf16("LAB\\admins")], [utf16("fe80::/10")], "")])
        calls.setServerPolicy(policies)
        read = calls.getServerPolicy()
        self.assertEqual([p.uid for p in read.ConnectionAuthorization], [connection_uids[1], connection_uids[0]])
        self.assertEqual([adminif.utf16_base64(p.policyName) for p in read.ConnectionAuthorization],
                         ["Staff", "Guests"])
        self.assertEqual([p.computerIps for p in read.ResourceAuthorization],
                         [["10.1.0.0/16", "rdhost01"], ["fe80::/10"]], "addresses go out as plain text")
        self.assertEqual(read.ResourceAuthorization[0].portList, "3389;3390")

        # One change, everything else sent back as it was read.
        read.ConnectionAuthorization[1].enabled = False
        read.ResourceAuthorization[1].policyName = utf16("Servers (old)")
        calls.setServerPolicy(read)
        again = calls.getServerPolicy()
        self.assertEqual(again.ConnectionAuthorization, read.ConnectionAuthorization)
        self.assertEqual(again.ResourceAuthorization, read.ResourceAuthorization)
        self.assertEqual([p.computerIps for p in again.ResourceAuthorization],
                         [["10.1.0.0/16", "rdhost01"], ["fe80::/10"]], "the round trip keeps the addresses")
        self.assertGreater(calls.getNextRapUID(), resource_uids[1])
        rh.check_stops_cleanly(gateway)

    def test_saved_settings_are_there_after_a_restart(self):
        machine, gateway = start_gateway(self)
        calls = logged_on(self, machine)
        uid = calls.getNextRapUID()
        calls.setServerPolicy(ttypes.ServerPolicies(
            [], [ttypes.ResourceAuthorizationPolicy(uid, utf16("Desktops"), utf16(""), True, [utf16("BUILTIN\\Users")],
                                                    [utf16("10.1.0.0/16")], "3389")]))
        calls.saveConfig()
        start = int(time.time()) + 3600
        messages = ttypes.MessageConfig(True, True, utf16("Only for staff.\r\nAll use is logged.", False), True, 3,
                                        utf16("Maintenance at 18:00", False), time_text(start), time_text(start + 7200))
        calls.setMessageConfig(messages)
        new_port = port_below_32768()
        calls.saveServerConfig(ttypes.ServerConfig(new_port, 12))
        self.assertEqual(calls.getServerConfig(), ttypes.ServerConfig(new_port, 12))
        self.assertEqual(calls.getMessageConfig(), messages)
        policies = calls.getServerPolicy()

        machine.port = new_port
        gateway = restart(self, machine, gateway)
        calls = logged_on(self, machine)
        self.assertEqual(calls.getServerPolicy(), policies)
        self.assertEqual(calls.getServerConfig(), ttypes.ServerConfig(new_port, 12))
        loaded = calls.getMessageConfig()
        messages.serviceMessageID = 1  # the id is not saved: a load with the message enabled numbers it 1
        self.assertEqual(loaded, messages)
        self.assertEqual(calls.getNextRapUID(), uid + 1)
        rh.check_stops_cleanly(gateway)

    def test_messages_prepared_while_switched_off_survive_a_restart(self):
        # An operator prepares a maintenance notice ahead, both messages
        # switched off: every setting is there after a restart.
        machine, gateway = start_gateway(self)
        calls = logged_on(self, machine)
        start = 1900000000  # in 2030
        prepared = ttypes.MessageConfig(False, True, utf16("Only for staff.", False), False, 0,
                                        utf16("Maintenance on Sunday, 18:00 to 20:00", False), time_text(start),
                                        time_text(start + 7200))
        calls.setMessageConfig(prepared)
        self.assertEqual(calls.getMessageConfig(), prepared)

        gateway = restart(self, machine, gateway)
        self.assertEqual(logged_on(self, machine).getMessageConfig(), prepared)
        rh.check_stops_cleanly(gateway)

    def test_host_names_are_kept_as_sent_and_every_policy_stays_readable(self):
        machine, gateway = start_gateway(self)
        calls = logged_on(self, machine)
        uid = calls.getNextRapUID()
        plain = ["server01", "RDHOST42", "workstation12345", "10.1.0.0/16", "fe80::/10", "desk1.example"]
        calls.setServerPolicy(ttypes.ServerPolicies([], [ttypes.ResourceAuthorizationPolicy(
            uid, utf16("Desktops"), utf16(""), True, [utf16("BUILTIN\\Users")],
            [utf16(name) for name in plain] + [utf16("rdhost07", False)], "3389")]))
        read = calls.getServerPolicy()
        self.assertEqual(read.ResourceAuthorization[0].computerIps, plain + ["rdhost07"],
                         "UTF-16 Base64 is read, with or without its NUL unit")

        # A tool copies the policy under a new uid, sending back what it read.
        copy = ttypes.ResourceAuthorizationPolicy(**dict(read.ResourceAuthorization[0].__dict__,
                                                         uid=calls.getNextRapUID()))
        calls.setServerPolicy(ttypes.ServerPolicies([], read.ResourceAuthorization + [copy]))
        copied = calls.getServerPolicy()
        self.assertEqual(copied.ResourceAuthorization, read.ResourceAuthorization + [copy])

        # A name that is not ASCII, in either form, is refused naming the
        # field; nothing is stored and every policy stays readable.
        for what, field in (("UTF-16 Base64", utf16("d\u00ebsk.corp")), ("plain", "d\u00ebsk.corp")):
            with self.subTest(what):
                accented = ttypes.ResourceAuthorizationPolicy(**dict(copy.__dict__, computerIps=["server01", field]))
                with self.assertRaises(TApplicationException) as raised:
                    calls.setServerPolicy(ttypes.ServerPolicies([], read.ResourceAuthorization + [accented]))
                self.assertTrue(raised.exception.message.startswith(
                    "The resource policy %d computerIps entry 2 is not ASCII" % copy.uid), raised.exception.message)
                self.assertEqual(calls.getServerPolicy(), copied)
        calls.saveConfig()
        gateway = restart(self, machine, gateway)
        self.assertEqual(logged_on(self, machine).getServerPolicy(), copied)
        rh.check_stops_cleanly(gateway)

    def test_policies_the_file_could_not_hold_are_refused_and_what_is_taken_survives_a_restart(self):
        machine, gateway = start_gateway(self)
        calls = logged_on(self, machine)
        before = calls.getServerPolicy()
        # A careless tool: enumerations left unset (they arrive as 0), a NUL
        # byte in a port list, a control character in a name.
        careless = [
            ("methodes unset", ttypes.ConnectionAuthorizationPolicy(
                uid=2, policyName=utf16("Staff"), policyOrder=1, enabled=True, userGroupMemebership=[],
                clientComputerGroupMembership=[], redirection=1, customDeviceOptions=0),
             "The connection policy 2 methodes 0 is none of PASSWORD (1), SMARTCARD (2), BOTH (3).", None),
            ("redirection unset", ttypes.ConnectionAuthorizationPolicy(
                uid=2, policyName=utf16("Staff"), policyOrder=1, enabled=True, methodes=1, userGroupMemebership=[],
                clientComputerGroupMembership=[], customDeviceOptions=0),
             "The connection policy 2 redirection 0 is none of ENABLED (1), DISABLEDEXSMARTCARD (2), CUSTOM (3).",
             None),
            ("NUL in a port list", None,
             "The resource policy 3 portList holds the character U+0000 at position 5, which the configuration file "
             "cannot hold.", ttypes.ResourceAuthorizationPolicy(3, utf16("Desktops"), utf16(""), True, [], [],
                                                                 "3389\x00")),
            ("a control character in a name", None,
             "The resource policy 3 policyName holds the character U+0007 at position 5, which the configuration "
             "file cannot hold.", ttypes.ResourceAuthorizationPolicy(3, utf16("Desk\x07"), utf16(""), True, [], [],
                                                                      "3389")),
        ]
        for what, connection, text, resource in careless:
            with self.subTest(what):
                with self.assertRaises(TApplicationException) as raised:
                    calls.setServerPolicy(ttypes.ServerPolicies(
                        before.ConnectionAuthorization + ([connection] if connection else []),
                        before.ResourceAuthorization + ([resource] if resource else [])))
                self.assertEqual(raised.exception.message, text)
                self.assertEqual(calls.getServerPolicy(), before)
        # What is taken is read back after a save and a restart.
        taken = ttypes.ServerPolicies(
            before.ConnectionAuthorization + [ttypes.ConnectionAuthorizationPolicy(
                2, utf16(" Staff\tnight "), 1, True, 3, [utf16("BUILTIN\\Users")], [], 3, 5)],
            before.ResourceAuthorization + [ttypes.ResourceAuthorizationPolicy(
                3, utf16("Desktops & <servers>"), utf16("line one\r\nline two"), True, [], [utf16("10.1.0.0/16")],
                "3389,\xe4")])
        calls.setServerPolicy(taken)
        policies = calls.getServerPolicy()
        calls.saveConfig()
        gateway = restart(self, machine, gateway)
        self.assertEqual(logged_on(self, machine).getServerPolicy(), policies)
        rh.check_stops_cleanly(gateway)

    def test_text_sent_as_bytes_is_read_as_utf8(self):
        # A port list, a certificate host name and a connection cookie are
        # UTF-8, as a Thrift client writes every string: bytes that are no
        # UTF-8 are refused naming the field and nothing is stored; a port
        # list reads back as it was sent, after a restart too; a host name
        # outside ASCII, which a certificate cannot carry, is refused.
        machine, gateway = start_gateway(self)
        calls = logged_on_with_bytes(self, machine)
        uid = calls.getNextRapUID()

        def policies(ports):
            return ttypes.ServerPolicies([], [ttypes.ResourceAuthorizationPolicy(
                uid, utf16("Desktops"), utf16(""), True, [utf16("BUILTIN\\Users")], [utf16("10.1.0.0/16")], ports)])

        calls.setServerPolicy(policies("3389"))
        stored = calls.getServerPolicy()
        for ports, byte in ((b"ab\xff\xfecd", 3), (b"33\xc0\xaf89", 3), (b"\xed\xa0\x80" b"3389", 1),
                            (b"3389;\xf4\x90\x80\x80", 6)):
            with self.subTest(ports=ports):
                with self.assertRaises(TApplicationException) as raised:
                    calls.setServerPolicy(policies(ports))
                self.assertEqual(raised.exception.message,
                                 "The resource policy %d portList is not UTF-8 text: a malformed sequence at byte %d."
                                 % (uid, byte))
                self.assertEqual(calls.getServerPolicy(), stored, "nothing stored")
        for ports in ("x\U0001F600y;3389", "\u200f3389", "3389,\u00c3\u00a4"):
            with self.subTest(ports=ports):
                calls.setServerPolicy(policies(ports))
                self.assertEqual(calls.getServerPolicy().ResourceAuthorization[0].portList, ports)
        calls.saveConfig()

        pem = machine.pem_path.read_bytes()
        host = calls.getCertificateInfo().certHostName
        refused = [
            (lambda: calls.createselfSignedCertificate(b"gw\xff\xfe.example"),
             "The hostName of createselfSignedCertificate is not UTF-8 text: a malformed sequence at byte 3."),
            (lambda: calls.createselfSignedCertificate("x\U0001F600y"),
             "The hostName of createselfSignedCertificate holds the character U+1F600 at position 2, outside ASCII: "
             "a certificate's host name is ASCII (an international name is given in its ASCII form)."),
            (lambda: calls.createselfSignedCertificate("\u200fgw.example"),
             "The hostName of createselfSignedCertificate holds the character U+200F at position 1, outside ASCII: "
             "a certificate's host name is ASCII (an international name is given in its ASCII form)."),
            (lambda: calls.disconnectSession(b"0a1b2c3d-\xe9"),
             "The connectionCookie of disconnectSession is not UTF-8 text: a malformed sequence at byte 10."),
        ]
        for call, text in refused:
            with self.subTest(text):
                with self.assertRaises(TApplicationException) as raised:
                    call()
                self.assertEqual(raised.exception.message, text)
        self.assertEqual(machine.pem_path.read_bytes(), pem, "Server.pem not replaced")
        self.assertEqual(calls.getCertificateInfo().certHostName, host)

        gateway = restart(self, machine, gateway)
        self.assertEqual(logged_on(self, machine).getServerPolicy().ResourceAuthorization[0].portList,
                         "3389,\u00c3\u00a4")
        rh.check_stops_cleanly(gateway)

    def test_a_large_policy_is_set_back_in_about_the_time_it_took_to_set(self):
        # A tool reads a policy of 20 000 addresses, changes it and saves it
        # back. Each address sent is looked up among those the policy keeps;
        # setting back what was read, or as many other addresses, takes about
        # as long as setting them first (new), not many times as long. The
        # bound is wide: times on a loaded machine and the sanitizer build.
        machine, gateway = start_gateway(self)
        calls = logged_on(self, machine, timeout=280)
        uid = calls.getNextRapUID()
        count = 20000

        def policies(addresses):
            return ttypes.ServerPolicies([], [ttypes.ResourceAuthorizationPolicy(
                uid, utf16("Many"), utf16(""), True, [utf16("BUILTIN\\Users")], addresses, "3389")])

        def timed(call):
            start = time.monotonic()
            call()
            return time.monotonic() - start

        first = ["10.%d.%d.1" % (n // 256, n % 256) for n in range(count)]
        other = ["172.%d.%d.2" % (n // 256, n % 256) for n in range(count)]
        new = timed(lambda: calls.setServerPolicy(policies([utf16(a) for a in first])))
        read = calls.getServerPolicy()
        self.assertEqual(read.ResourceAuthorization[0].computerIps, first)
        back = timed(lambda: calls.setServerPolicy(read))
        self.assertEqual(calls.getServerPolicy(), read)
        others = timed(lambda: calls.setServerPolicy(policies([utf16(a) for a in other])))
        self.assertEqual(calls.getServerPolicy().ResourceAuthorization[0].computerIps, other)
        print("%d addresses: set new %.2f s, set back as read %.2f s, set %d others %.2f s"
              % (count, new, back, count, others))
        for what, seconds in (("set back as read", back), ("set other addresses", others)):
            self.assertLess(seconds, 4 * new + 3.0, "%s: %.2f s, the first set %.2f s" % (what, seconds, new))
        rh.check_stops_cleanly(gateway)

    def test_settings_that_cannot_be_used_change_nothing(self):
        machine, gateway = start_gateway(self)
        calls = logged_on(self, machine)
        good = ttypes.MessageConfig(True, False, utf16("consent", False), True, 2, utf16("service", False),
                                    time_text(time.time() + 60), time_text(time.time() + 3600))
        calls.setMessageConfig(good)
        saved = machine.config_path.read_bytes()
        server = calls.getServerConfig()

        bad_messages = [
            ("a word as start", dict(serviceMessageStartString="tomorrow"),
             'The service message start "tomorrow" is not a date and time such as 2024-Mar-05 14:30:00.'),
            ("a day out of range", dict(serviceMessageEndString="2024-Feb-30 10:00:00"),
             'The service message end "2024-Feb-30 10:00:00" is not a date and time such as 2024-Mar-05 14:30:00.'),
            ("a service text no client can be sent", dict(serviceMessage=utf16("x" * 32768, False)),
             "The service message is longer than 32767 UTF-16 units, more than a client can be sent."),
        ]
        for what, change, text in bad_messages:
            with self.subTest(what):
                bad = ttypes.MessageConfig(**dict(good.__dict__, consentMessage=utf16("other consent", False),
                                                  **change))
                with self.assertRaises(TApplicationException) as raised:
                    calls.setMessageConfig(bad)
                self.assertEqual(raised.exception.message, text)
                self.assertEqual(calls.getMessageConfig(), good)
        for what, config, text in [("port 0", ttypes.ServerConfig(0, 30), "The port 0 is outside 1..65535."),
                                   ("a negative port", ttypes.ServerConfig(-2, 30), "The port -2 is outside 1..65535."),
                                   ("no connection", ttypes.ServerConfig(443, 0),
                                    "The connection limit 0 is below 1.")]:
            with self.subTest(what):
                with self.assertRaises(TApplicationException) as raised:
                    calls.saveServerConfig(config)
                self.assertEqual(raised.exception.message, text)
                self.assertEqual(calls.getServerConfig(), server)
        self.assertEqual(machine.config_path.read_bytes(), saved, "nothing reached the file")
        rh.check_stops_cleanly(gateway)


class CertificateTest(unittest.TestCase):
    def setUp(self):
        self.machine, self.gateway = start_gateway(self)
        self.calls = logged_on(self, self.machine)
        self.folder = self.machine.tmp / "certificates"
        self.folder.mkdir()

    def served_certificates(self):
        ok, output, _ = gw.tls_handshake("127.0.0.1", self.machine.port, "tls1_2")
        self.assertTrue(ok, output)
        return gw.pem_certificates(output)

    def test_an_uploaded_pem_is_described_downloaded_and_served_after_a_server_restart(self):
        certificate, key = make_identity(self.folder, "gw-new.example.test")
        old = self.served_certificates()
        self.assertEqual(self.calls.uploadGivenPem(file_field(certificate + key)), "")
        self.assertEqual(stat.S_IMODE(self.machine.pem_path.stat().st_mode), 0o600)

        info = self.calls.getCertificateInfo()
        self.assertEqual((info.error, info.version, info.certHostName), (0, 2, "gw-new.example.test"))
        self.assertEqual(info.issuerName, "/O=Test/CN=gw-new.example.test")
        self.assertEqual(info.alogoUsed, "sha256WithRSAEncryption")
        downloaded = base64.b64decode(self.calls.downloadCertificate()).decode()
        self.assertEqual(gw.pem_certificates(downloaded), gw.pem_certificates(certificate))
        self.assertEqual(self.served_certificates(), old, "the running server keeps its certificate")

        self.assertEqual(self.calls.stopServer(), STOPPED)
        self.assertEqual(self.calls.startServer(0), LISTENING)
        self.assertEqual(self.served_certificates()[:1], gw.pem_certificates(certificate))
        rh.check_stops_cleanly(self.gateway)

    def test_refused_uploads_leave_the_old_files_whole(self):
        certificate, key = make_identity(self.folder, "gw-a.example.test")
        _, other_key = make_identity(self.folder, "gw-b.example.test")
        openssl("pkcs12", "-export", "-in", "gw-a.example.test.crt", "-inkey", "gw-a.example.test.key",
                "-passout", "pass:right", "-out", "gw-a.p12", cwd=self.folder)
        pfx = (self.folder / "gw-a.p12").read_bytes()
        before = self.machine.pem_path.read_bytes()
        host = self.calls.getCertificateInfo().certHostName
        cases = [
            ("a key of another certificate", lambda: self.calls.uploadGivenPem(file_field(certificate + other_key)),
             "The private key does not belong to the certificate."),
            ("a certificate only", lambda: self.calls.uploadGivenPem(file_field(certificate)),
             "No or invalid private key"),
            ("a key only", lambda: self.calls.uploadGivenPem(file_field(key)), "Invalid X.509 Certificate"),
            ("a PKCS#12 file with a wrong password", lambda: self.calls.uploadGivenPfx(file_field(pfx), "wrong"),
             "mac verify failure"),
        ]
        for what, call, answer in cases:
            with self.subTest(what):
                self.assertEqual(call(), answer)
                self.assertEqual(self.machine.pem_path.read_bytes(), before)
                self.assertEqual(self.calls.getCertificateInfo().certHostName, host)
        self.assertEqual(sorted(p.name for p in self.machine.install_dir.iterdir()),
                         ["KwqTsGateWay.cfg", "Server.crt", "Server.pem"], "no temporary file left")

        # The right password: the file is replaced, with the certificate's name.
        self.assertEqual(self.calls.uploadGivenPfx(file_field(pfx), "right"), "")
        self.assertEqual(self.calls.getCertificateInfo().certHostName, "gw-a.example.test")
        downloaded = base64.b64decode(self.calls.downloadCertificate()).decode()
        self.assertEqual(gw.pem_certificates(downloaded), gw.pem_certificates(certificate))
        rh.check_stops_cleanly(self.gateway)

    def test_two_uploads_at_once_leave_one_whole_file(self):
        uploads = [make_identity(self.folder, "gw-%d.example.test" % n) for n in range(2)]
        second = logged_on(self, self.machine)
        answers = [None, None]
        barrier = threading.Barrier(2)

        def upload(n, calls):
            barrier.wait()
            for _ in range(5):
                answers[n] = calls.uploadGivenPem(file_field(uploads[n][0] + uploads[n][1]))

        threads = [threading.Thread(target=upload, args=(n, calls)) for n, calls in enumerate((self.calls, second))]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        self.assertEqual(answers, ["", ""])
        stored = self.machine.pem_path.read_bytes()
        self.assertIn(stored, [(c + k).replace("\n", "\r\n").encode() for c, k in uploads])
        self.assertEqual(stat.S_IMODE(self.machine.pem_path.stat().st_mode), 0o600)
        info = self.calls.getCertificateInfo()
        self.assertEqual(info.error, 0)
        self.assertTrue(info.issuerName.endswith("/CN=" + info.certHostName), info)
        self.assertEqual(self.calls.stopServer(), STOPPED)
        self.assertEqual(self.calls.startServer(0), LISTENING)
        self.assertEqual(len(self.served_certificates()), 1)
        rh.check_stops_cleanly(self.gateway)


if __name__ == "__main__":
    unittest.main()
