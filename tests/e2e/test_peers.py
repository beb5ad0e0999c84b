"""The harness itself, without the gateway: the throw-away machine layout,
the NT hash, and the real peers (xrdp on loopback, xfreerdp under Xvfb)."""
# ctest-resource-lock: kwq_e2e_rdp

import os
import shutil
import socket
import stat
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gateway as gw  # noqa: E402

class NtHashTest(unittest.TestCase):
    def test_md4_rfc1320_vectors(self):
        cases = [
            (b"", "31d6cfe0d16ae931b73c59d7e0c089c0"),
            (b"a", "bde52cb31de33e46245e05fbdbd6fb24"),
            (b"abc", "a448017aaf21d8525fc10ae87aa6729d"),
            (b"message digest", "d9130a8164549fe818874806e1c7014b"),
            (b"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"),
            (b"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
             "e33b4ddc9c38f2199c3e7b164fcc0536"),
        ]
        for data, digest in cases:
            with self.subTest(data=data):
                self.assertEqual(gw.md4(data).hex(), digest)

    def test_md4_padding_boundaries(self):
        # Lengths around the 56-byte padding boundary need one or two blocks;
        # a wrong pad shows as digests that repeat or as a crash.
        digests = {gw.md4(b"x" * n).hex() for n in range(50, 70)}
        self.assertEqual(len(digests), 20)

    def test_nt_hash_ms_nlmp_vector(self):
        # MS-NLMP 4.2.1: password "Password".
        self.assertEqual(gw.nt_hash("Password"), "a4f49c406510bdcab6824ee7c30fd852")

    def test_nt_hash_non_ascii_uses_utf16le(self):
        self.assertEqual(gw.nt_hash("\u00e9"), gw.md4("\u00e9".encode("utf-16-le")).hex())
        self.assertNotEqual(gw.nt_hash("\u00e9"), gw.md4("\u00e9".encode("utf-8")).hex())


class MachineLayoutTest(unittest.TestCase):
    def setUp(self):
        self.machine = gw.Machine(port=12345, log_level=0)
        self.addCleanup(self.machine.cleanup)

    def test_registry_value_names_install_dir(self):
        m = self.machine
        value = m.root / "var/lib/kwqgateway/registry/HKEY_LOCAL_MACHINE/Software/Veldmark/KWQ-GATEWAY/InstallDir.sz"
        self.assertTrue(value.is_file())
        self.assertEqual(value.read_bytes(), str(m.install_dir).encode("utf-8"))
        self.assertTrue(m.install_dir.is_dir())

    def test_program_key_exists_without_install_dir(self):
        m = gw.Machine(install_dir=False)
        self.addCleanup(m.cleanup)
        self.assertTrue(m.registry_key.is_dir())
        self.assertEqual(list(m.registry_key.iterdir()), [])
        self.assertFalse(m.config_path.exists())

    def test_config_file_holds_port_and_logging(self):
        text = self.machine.config_path.read_text(encoding="utf-8")
        self.assertTrue(text.startswith('<?xml version="1.0" encoding="utf-8"?>\n<server>\n    <port>12345</port>\n'))
        self.assertTrue(text.endswith("</server>\n"))
        import xml.etree.ElementTree as ET
        root = ET.fromstring(text.encode("utf-8"))
        self.assertEqual(root.tag, "server")
        self.assertEqual(root.findtext("port"), "12345")
        self.assertEqual(root.findtext("config/logging/logLevel"), "0")
        self.assertEqual(root.findtext("config/logging/file/enabled"), "true")

    def test_config_without_logging_is_port_only(self):
        m = gw.Machine(port=4443)
        self.addCleanup(m.cleanup)
        self.assertEqual(m.config_path.read_text(encoding="utf-8"),
                         '<?xml version="1.0" encoding="utf-8"?>\n<server>\n    <port>4443</port>\n</server>\n')

    def test_accounts_file(self):
        m = self.machine
        m.add_account("alice", "Password", domain="KWQ", groups=["BUILTIN\\Administrators", "KWQ\\RDP"])
        m.add_account("bob", "secret")
        self.assertEqual(m.accounts_path, m.root / "etc/kwqgateway/accounts")
        self.assertEqual(m.accounts_path.read_text(encoding="utf-8").splitlines(), [
            "KWQ\\alice:a4f49c406510bdcab6824ee7c30fd852:BUILTIN\\Administrators,KWQ\\RDP",
            ".\\bob:%s:" % gw.nt_hash("secret"),
        ])
        self.assertEqual(stat.S_IMODE(m.accounts_path.stat().st_mode), 0o600)

    def test_environment_points_into_temp_folder(self):
        m = self.machine
        env = m.env({"EXTRA": "1"})
        self.assertEqual(env["KWQ_SYSTEM_ROOT"], str(m.root))
        self.assertEqual(env["HOME"], str(m.home))
        self.assertTrue(env["XDG_DATA_HOME"].startswith(str(m.tmp)))
        self.assertEqual(env["EXTRA"], "1")
        for var in ("NOTIFY_SOCKET", "https_proxy", "HTTPS_PROXY"):
            self.assertNotIn(var, env)
        self.assertEqual(m.unit_path, m.root / "etc/systemd/system/kwqgateway.service")

    def test_event_reader_matches_id_and_text(self):
        m = self.machine
        m.events_path.parent.mkdir(parents=True)
        m.events_path.write_text(
            "2024-01-01T10:00:00Z\tSUCCESS\t1\t100\t%s\n"
            "2024-01-01T10:00:01Z\tERROR\t1\t1000\tsomething 100 else\n"
            "2024-01-01T10:00:02Z\tSUCCESS\t1\t101\t%s\n" % (gw.EVENT_TEXTS[100], gw.EVENT_TEXTS[101]),
            encoding="utf-8")
        self.assertEqual(len(m.events(100)), 1)
        self.assertEqual(len(m.events(101)), 1)
        self.assertEqual(m.events(103), [])
        self.assertEqual(len(m.events(1000)), 1)

    def test_log_files_found_anywhere_in_temp_folder(self):
        m = self.machine
        deep = m.home / ".local/share/Veldmark/KWQ-GATEWAY"
        deep.mkdir(parents=True)
        (deep / "RADU.log").write_text("x")
        (m.cwd / "RADU.log").write_text("y")
        self.assertEqual(set(m.log_files("RADU.log")), {deep / "RADU.log", m.cwd / "RADU.log"})

    def test_cleanup_removes_everything(self):
        m = gw.Machine(port=1)
        m.cleanup()
        self.assertFalse(m.tmp.exists())


class PortTest(unittest.TestCase):
    def test_free_ports_are_distinct_and_bindable_on_both_loopbacks(self):
        ports = [gw.free_port() for _ in range(5)]
        self.assertEqual(len(set(ports)), 5)
        # None from the range the kernel gives outgoing connections, where
        # another program's client could take it before the server binds.
        self.assertTrue(all(port < gw._ephemeral_floor() for port in ports), ports)
        for port in ports:
            for family, host in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
                with socket.socket(family, socket.SOCK_STREAM) as s:
                    s.bind((host, port))

    def test_port_holder_blocks_both_loopbacks(self):
        port = gw.free_port()
        with gw.PortHolder(port):
            self.assertTrue(gw.port_accepts("127.0.0.1", port))
            self.assertTrue(gw.port_accepts("::1", port))
            with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
                with self.assertRaises(OSError):
                    s.bind(("127.0.0.1", port))
        self.assertFalse(gw.port_accepts("127.0.0.1", port))


class NotifySocketTest(unittest.TestCase):
    def test_receives_assignments(self):
        with tempfile.TemporaryDirectory() as d, gw.NotifySocket(d) as ns:
            with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as c:
                c.sendto(b"STATUS=Starting", str(ns.path))
                c.sendto(b"READY=1\nSTATUS=Running", str(ns.path))
            self.assertTrue(ns.wait_for("READY=1", 5))
            self.assertEqual(ns.assignments(), ["STATUS=Starting", "READY=1", "STATUS=Running"])


class RdpPeersTest(unittest.TestCase):
    """xrdp on loopback and xfreerdp straight to it: the road the gateway
    tests later put the gateway on."""

    def setUp(self):
        self.work = Path(tempfile.mkdtemp(prefix="kwq-peers-"))
        self.addCleanup(shutil.rmtree, self.work, True)
        self.xvfb = gw.Xvfb()
        self.xvfb.start()
        self.addCleanup(self.xvfb.__exit__)
        self.xrdp = gw.Xrdp(workdir=self.work / "xrdp")
        self.addCleanup(self.xrdp.cleanup)
        self.xrdp.start()

    def test_xrdp_listens_on_loopback_only(self):
        ini = self.xrdp.ini_path.read_text()
        self.assertIn("port=tcp://127.0.0.1:%d\n" % self.xrdp.port, ini)
        self.assertIn("fork=false\n", ini)
        self.assertTrue(gw.port_accepts("127.0.0.1", self.xrdp.port))
        self.assertFalse(gw.port_accepts("::1", self.xrdp.port))

    def test_xfreerdp_shows_xrdp_login_screen(self):
        shot = self.work / "direct.png"
        res = gw.freerdp(self.xvfb.display, "127.0.0.1", self.xrdp.port, screenshot_path=shot, timeout=60)
        self.assertTrue(res.connected, "xfreerdp did not connect:\n%s\n--- xrdp log:\n%s"
                        % (res.output[-5000:], self.xrdp.log()))
        self.assertFalse(res.exited_by_itself, res.output[-5000:])
        self.assertIn("TLS connection established from 127.0.0.1", self.xrdp.log())
        self.assertIsNotNone(res.screenshot)
        gw.assert_xrdp_login_screen(self, shot)

    def test_stopping_leaves_nothing_running(self):
        xrdp_pid, xvfb_pid = self.xrdp.proc.pid, self.xvfb.proc.pid
        self.xrdp.stop()
        self.xvfb.stop()
        for pid in (xrdp_pid, xvfb_pid):
            with self.assertRaises(ProcessLookupError):
                os.kill(pid, 0)
        self.assertFalse(gw.port_accepts("127.0.0.1", self.xrdp.port))

    def test_xfreerdp_reports_refused_host(self):
        port = gw.free_port()
        res = gw.freerdp(self.xvfb.display, "127.0.0.1", port, timeout=30)
        self.assertFalse(res.connected)
        self.assertTrue(res.exited_by_itself)
        self.assertNotEqual(res.returncode, 0)


if __name__ == "__main__":
    unittest.main()
