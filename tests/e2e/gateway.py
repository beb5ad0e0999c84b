"""Harness for the end-to-end tests: drives the built KwqTSGateway program with
real peers (openssl s_client, xfreerdp under Xvfb, xrdp on loopback).

Standard library only; run by /usr/bin/python3.

Pieces:
  free_port()         a TCP port that is free on 127.0.0.1 and ::1
  nt_hash()           NT hash (MD4 of the UTF-16LE password, MS-NLMP 3.3.1)
  Machine             a throw-away machine root with the registry value
                      InstallDir, the configuration file, the account store,
                      the event log reader and a private HOME
  Gateway             the program under test, started against a Machine
  Xrdp                a real RDP host on loopback
  Xvfb                an X display for the client
  freerdp()           runs xfreerdp (directly or through the gateway)
  FreeRdpProcess      xfreerdp in the background, watched while it runs
  screenshot()        ImageMagick's `import -window root`
  GatewayCase         a TestCase that cleans up its machines and gateways
  hold_port_443()     keeps port 443 busy for a test

Everything that is started is stopped by its process id, also when a test
fails: use the objects as context managers or register their stop() with
unittest's addCleanup.
"""

import contextlib
import errno
import os
import random
import re
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
SOURCE_ROOT = HERE.parent.parent

# Texts of the program's message table (event log).
EVENT_TEXTS = {
    100: "The KWQ Gateway service has been started successful.",
    101: "The KWQ Gateway service has been shut down successful.",
    102: "The KWQ Gateway has failed to start. Error was: ",
    103: ("The KWQ Gateway has failed to start because another process is binding to port 443! "
          "End this process and start the service again."),
}

USAGE_LINES = [
    "Veldmark KWQ Gateway Server",
    "   Usage: KwqRaDUBoost.exe <parameter>",
    "      --install: installs as windows service",
    "      --uninstall: removes the windows service",
    "      --interactive: runs the service from the commandline for debugging purposes.",
]

CONFIG_FILE = "KwqTsGateWay.cfg"
REGISTRY_KEY = "var/lib/kwqgateway/registry/HKEY_LOCAL_MACHINE/Software/Veldmark/KWQ-GATEWAY"
UNIT_FILE = "etc/systemd/system/kwqgateway.service"
ACCOUNTS_FILE = "etc/kwqgateway/accounts"
EVENTS_FILE = "var/log/kwqgateway/events.log"

# Environment variables that must not leak from the caller into a peer.
_PROXY_VARS = ("https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY")


class HarnessError(AssertionError):
    """A peer or the program did not do what the harness waited for."""


def gateway_binary():
    """The program under test: $KWQ_GATEWAY_BIN, else the test build's."""
    env = os.environ.get("KWQ_GATEWAY_BIN")
    if env:
        return Path(env)
    return SOURCE_ROOT / "build" / "test" / "src" / "service" / "KwqTSGateway"


def release_binary():
    """The release program, which the tests that measure memory run:
    $KWQ_RELEASE_GATEWAY_BIN, else build/release's; None when it is not
    built."""
    env = os.environ.get("KWQ_RELEASE_GATEWAY_BIN")
    path = Path(env) if env else SOURCE_ROOT / "build" / "release" / "src" / "service" / "KwqTSGateway"
    return path if path.exists() else None


def wait_until(predicate, timeout, interval=0.05):
    """Polls predicate until it returns a true value or timeout seconds pass.
    Returns the last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


# ---------------------------------------------------------------- ports

_handed_out = set()
_handed_out_lock = threading.Lock()


def _bind_probe(family, host, port):
    s = socket.socket(family, socket.SOCK_STREAM)
    try:
        if family == socket.AF_INET6:
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        s.bind((host, port))
        return s
    except OSError:
        s.close()
        return None


def _ephemeral_floor():
    """The first port the kernel hands to outgoing connections."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


def free_port():
    """A TCP port that is free on both 127.0.0.1 and ::1 right now, and not
    handed out before by this process. It is drawn below the kernel's
    ephemeral range, which outgoing connections take their ports from: with
    several test programs at once, a port the kernel picked could be taken
    as the local port of another program's client between the probe and the
    bind of the server that was to listen on it. The port is released
    before it is returned; another program drawing the same one is left to
    chance (one in thousands)."""
    floor = _ephemeral_floor()
    low = min(10000, floor // 2)
    for _ in range(200):
        port = random.randrange(low, floor)
        with _handed_out_lock:
            if port in _handed_out:
                continue
        s4 = _bind_probe(socket.AF_INET, "127.0.0.1", port)
        s6 = _bind_probe(socket.AF_INET6, "::1", port) if s4 is not None else None
        try:
            with _handed_out_lock:
                if s4 is not None and s6 is not None and port not in _handed_out:
                    _handed_out.add(port)
                    return port
        finally:
            for s in (s4, s6):
                if s is not None:
                    s.close()
    raise HarnessError("no free TCP port found")


# The resident memory of a process, in KiB.
def rss_kib(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def port_accepts(host, port, timeout=0.5):
    """Whether a TCP connect to host:port succeeds (closed again at once)."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        try:
            s.connect((host, port))
            return True
        except OSError:
            return False


class PortHolder:
    """Holds a TCP port busy with a listening socket on the dual-stack
    wildcard address (so every local address of that port is taken). It
    binds as the gateway does (SO_REUSEADDR): connections of the port that
    linger in TIME_WAIT do not keep it from the port, which the gateway
    would take."""

    def __init__(self, port):
        self.port = port
        self.sock = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        try:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            self.sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
            self.sock.bind(("::", port))
            self.sock.listen(1)
        except OSError:
            self.sock.close()
            raise

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


# ---------------------------------------------------------------- MD4 / NT hash

def _rotl(x, n):
    x &= 0xFFFFFFFF
    return ((x << n) | (x >> (32 - n))) & 0xFFFFFFFF


def md4(data):
    """MD4 (RFC 1320). hashlib's md4 is missing under OpenSSL 3 without the
    legacy provider, so it is computed here."""
    data = bytes(data)
    length_bits = (8 * len(data)) & 0xFFFFFFFFFFFFFFFF
    data += b"\x80" + b"\x00" * ((55 - len(data)) % 64) + struct.pack("<Q", length_bits)
    a, b, c, d = 0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476

    def f(x, y, z):
        return (x & y) | (~x & z)

    def g(x, y, z):
        return (x & y) | (x & z) | (y & z)

    def h(x, y, z):
        return x ^ y ^ z

    for off in range(0, len(data), 64):
        x = struct.unpack("<16I", data[off:off + 64])
        aa, bb, cc, dd = a, b, c, d
        for i in (0, 4, 8, 12):
            a = _rotl(a + f(b, c, d) + x[i], 3)
            d = _rotl(d + f(a, b, c) + x[i + 1], 7)
            c = _rotl(c + f(d, a, b) + x[i + 2], 11)
            b = _rotl(b + f(c, d, a) + x[i + 3], 19)
        for i in (0, 1, 2, 3):
            a = _rotl(a + g(b, c, d) + x[i] + 0x5A827999, 3)
            d = _rotl(d + g(a, b, c) + x[i + 4] + 0x5A827999, 5)
            c = _rotl(c + g(d, a, b) + x[i + 8] + 0x5A827999, 9)
            b = _rotl(b + g(c, d, a) + x[i + 12] + 0x5A827999, 13)
        for i in (0, 2, 1, 3):
            a = _rotl(a + h(b, c, d) + x[i] + 0x6ED9EBA1, 3)
            d = _rotl(d + h(a, b, c) + x[i + 8] + 0x6ED9EBA1, 9)
            c = _rotl(c + h(d, a, b) + x[i + 4] + 0x6ED9EBA1, 11)
            b = _rotl(b + h(c, d, a) + x[i + 12] + 0x6ED9EBA1, 15)
        a = (a + aa) & 0xFFFFFFFF
        b = (b + bb) & 0xFFFFFFFF
        c = (c + cc) & 0xFFFFFFFF
        d = (d + dd) & 0xFFFFFFFF
    return struct.pack("<4I", a, b, c, d)


def nt_hash(password):
    """The NT hash of a password as lower-case hex: MD4(UTF-16LE(password))."""
    return md4(password.encode("utf-16-le")).hex()


# ---------------------------------------------------------------- processes

def _stop_process(proc, sig=signal.SIGTERM, timeout=10.0):
    """Sends sig to proc (by its pid), waits up to timeout, then kills it.
    Returns the exit code, or None when it was never started."""
    if proc is None:
        return None
    if proc.poll() is None:
        with contextlib.suppress(ProcessLookupError):
            proc.send_signal(sig)
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            with contextlib.suppress(ProcessLookupError):
                proc.kill()
            proc.wait(10)
    return proc.returncode


def _read(path, limit=200_000):
    try:
        data = Path(path).read_bytes()
    except OSError:
        return ""
    text = data.decode("utf-8", errors="replace")
    if len(text) > limit:
        text = "...(cut)...\n" + text[-limit:]
    return text


def clean_env(extra=None, drop=()):
    """A copy of the environment without proxies and without a notify
    socket, updated with extra."""
    env = dict(os.environ)
    for key in _PROXY_VARS + ("NOTIFY_SOCKET",) + tuple(drop):
        env.pop(key, None)
    if extra:
        env.update(extra)
    return env


# ---------------------------------------------------------------- Machine

class Machine:
    """A throw-away machine in a temporary folder:

      <tmp>/root       KWQ_SYSTEM_ROOT: registry stand-in, unit folder,
                       account store, event log
      <tmp>/install    the install directory named by the registry value
                       InstallDir (configuration file, certificate files)
      <tmp>/home       HOME; XDG_DATA_HOME is <tmp>/home/.local/share, so the
                       program's debug folder lands in the temporary folder
      <tmp>/cwd        the program's working directory (relative log file
                       names land there)

    port: written to the configuration file as server.port; None writes no
    configuration file (the program then creates one with its defaults).
    admin_port: the port of the administration interface, handed to the
    program as KWQ_ADMIN_PORT (its test hook; without it the program takes
    9090), so that tests running at the same time never compete for one;
    a free port by default.
    log_level: when not None, the configuration enables the file appender
    ("RADU.log") at this log4cplus level (0 TRACE ... 60000 OFF).
    extra_config: XML put inside <server> after the port (e.g. policies).
    install_dir: False leaves the registry value out (program key only).
    """

    def __init__(self, port=None, log_level=None, extra_config="", install_dir=True, prefix="kwq-e2e-",
                 admin_port=None):
        self.tmp = Path(tempfile.mkdtemp(prefix=prefix))
        self.root = self.tmp / "root"
        self.install_dir = self.tmp / "install"
        self.home = self.tmp / "home"
        self.cwd = self.tmp / "cwd"
        for p in (self.root, self.install_dir, self.home, self.cwd):
            p.mkdir(parents=True)
        self.registry_key = self.root / REGISTRY_KEY
        self.registry_key.mkdir(parents=True)
        if install_dir:
            self.set_registry_value("InstallDir", str(self.install_dir))
        self.port = port
        self.admin_port = admin_port if admin_port is not None else free_port()
        if port is not None:
            self.write_config(port, log_level=log_level, extra=extra_config)

    # --- layout
    @property
    def config_path(self):
        return self.install_dir / CONFIG_FILE

    @property
    def pem_path(self):
        return self.install_dir / "Server.pem"

    @property
    def crt_path(self):
        return self.install_dir / "Server.crt"

    @property
    def unit_path(self):
        return self.root / UNIT_FILE

    @property
    def accounts_path(self):
        return self.root / ACCOUNTS_FILE

    @property
    def events_path(self):
        return self.root / EVENTS_FILE

    def set_registry_value(self, name, text):
        """A REG_SZ value under the program key (UTF-8 file <name>.sz)."""
        (self.registry_key / (name + ".sz")).write_text(text, encoding="utf-8")

    def write_config(self, port, log_level=None, extra=""):
        """The configuration file with server.port (and only what is asked
        for; the program takes defaults for missing keys)."""
        body = "    <port>%d</port>\n" % port
        body += extra
        if log_level is not None:
            body += ("    <config>\n"
                     "        <logging>\n"
                     "            <logLevel>%d</logLevel>\n"
                     "            <file>\n"
                     "                <enabled>true</enabled>\n"
                     "                <filename>RADU.log</filename>\n"
                     "            </file>\n"
                     "        </logging>\n"
                     "    </config>\n") % log_level
        text = '<?xml version="1.0" encoding="utf-8"?>\n<server>\n' + body + "</server>\n"
        self.config_path.write_text(text, encoding="utf-8")
        self.port = port

    def add_account(self, user, password, domain=".", groups=()):
        """Appends DOMAIN\\user:NT-hash:group,group to the account store."""
        self.accounts_path.parent.mkdir(parents=True, exist_ok=True)
        line = "%s\\%s:%s:%s\n" % (domain, user, nt_hash(password), ",".join(groups))
        fd = os.open(self.accounts_path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
        with os.fdopen(fd, "a", encoding="utf-8") as f:
            f.write(line)

    def env(self, extra=None):
        """The program's environment on this machine."""
        env = {
            "KWQ_SYSTEM_ROOT": str(self.root),
            "KWQ_ADMIN_PORT": str(self.admin_port),
            "HOME": str(self.home),
            "XDG_DATA_HOME": str(self.home / ".local" / "share"),
        }
        env.update(extra or {})
        return clean_env(env)

    # --- event log
    def event_lines(self):
        return _read(self.events_path).splitlines()

    def events(self, event_id):
        """Lines of the event log that carry event_id (as a field of its own)
        and, for the known ids, the event's text."""
        pattern = re.compile(r"(?<![\w.:-])%d(?![\w.:-])" % event_id)
        text = EVENT_TEXTS.get(event_id)
        return [line for line in self.event_lines()
                if pattern.search(line) and (text is None or text.rstrip() in line)]

    def wait_event(self, event_id, timeout=10.0):
        return wait_until(lambda: self.events(event_id), timeout, 0.1)

    # --- program log files
    def log_files(self, name=None):
        """Log files the program wrote anywhere in the temporary folder
        (RADU.log and its rolled copies by default), event log excluded."""
        found = []
        for path in sorted(self.tmp.rglob("*")):
            if not path.is_file() or path == self.events_path:
                continue
            if name is not None:
                if path.name == name:
                    found.append(path)
            elif path.name.startswith("RADU.log") or (path.suffix == ".log" and self.home in path.parents):
                found.append(path)
        return found

    def log_text(self):
        return "".join(_read(p) for p in self.log_files())

    def diagnostics(self):
        parts = ["machine: %s" % self.tmp, "--- events.log:\n" + _read(self.events_path)]
        for p in self.log_files():
            parts.append("--- %s:\n%s" % (p, _read(p, 20_000)))
        return "\n".join(parts)

    def cleanup(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.cleanup()


# ---------------------------------------------------------------- Gateway

class Gateway:
    """The program under test, run on a Machine.

    start() runs it (by default with --interactive) and, with
    wait_listening, waits until the configured port accepts on 127.0.0.1 and
    ::1, failing with the program's output and logs when it exits first.
    stop() sends SIGINT (Ctrl+C) and waits; it kills after a bound. Use as a
    context manager, or addCleanup(gw.kill), so nothing is left running.
    """

    def __init__(self, machine, args=("--interactive",), env_extra=None, binary=None, open_files=None):
        self.machine = machine
        self.args = list(args)
        self.env_extra = env_extra
        # Soft and hard open-file limit of the process (None: inherited).
        self.open_files = open_files
        self.binary = Path(binary) if binary else gateway_binary()
        self.proc = None
        n = 0
        while (machine.tmp / ("gateway-%d.out" % n)).exists():
            n += 1
        self.stdout_path = machine.tmp / ("gateway-%d.out" % n)
        self.stderr_path = machine.tmp / ("gateway-%d.err" % n)

    @property
    def pid(self):
        return self.proc.pid if self.proc else None

    def start(self, wait_listening=True, timeout=60.0):
        if not self.binary.exists():
            raise HarnessError("program not built: %s" % self.binary)
        limit = self.open_files

        def set_limits():
            if limit is not None:
                import resource
                resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))

        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen([str(self.binary)] + self.args, stdin=subprocess.DEVNULL,
                                         stdout=out, stderr=err, cwd=str(self.machine.cwd),
                                         env=self.machine.env(self.env_extra), start_new_session=True,
                                         preexec_fn=set_limits if limit is not None else None)
        if wait_listening:
            self.wait_listening(timeout)
        return self

    def listening(self):
        port = self.machine.port
        return port_accepts("127.0.0.1", port) and port_accepts("::1", port)

    def wait_listening(self, timeout=60.0):
        port = self.machine.port
        if port is None:
            raise HarnessError("the machine has no configured port")
        ok = wait_until(lambda: self.proc.poll() is not None or self.listening(), timeout, 0.1)
        if self.proc.poll() is not None:
            raise HarnessError("gateway exited with %s before listening on port %d\n%s"
                               % (self.proc.returncode, port, self.diagnostics()))
        if not ok:
            raise HarnessError("gateway does not listen on 127.0.0.1 and ::1 port %d after %.0f s\n%s"
                               % (port, timeout, self.diagnostics()))

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def send_signal(self, sig):
        if self.running():
            self.proc.send_signal(sig)

    def wait(self, timeout=30.0):
        """Waits for the exit; returns the exit code or None on time-out."""
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def stop(self, sig=signal.SIGINT, timeout=30.0):
        """Sends sig, waits up to timeout, kills after that. Returns the exit
        code (negative for a kill)."""
        return _stop_process(self.proc, sig, timeout)

    def kill(self):
        return _stop_process(self.proc, signal.SIGKILL, 10)

    def stdout(self):
        return _read(self.stdout_path)

    def stderr(self):
        return _read(self.stderr_path)

    def diagnostics(self):
        return "--- stdout:\n%s\n--- stderr:\n%s\n%s" % (self.stdout(), self.stderr(), self.machine.diagnostics())

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.kill()


def hold_port_443():
    """Keeps port 443 busy, for a test whose gateway ends up there (no
    configuration file, or one it cannot read) and must fail to listen
    instead of serving. Returns the PortHolder to close, or None when another
    process listens on the port already; skips the test without the right
    to bind it, and when the port can be neither held nor found listening
    (the gateway might then take it). Tests that call it take the resource
    lock kwq_https_443."""
    try:
        return PortHolder(443)
    except PermissionError:
        raise unittest.SkipTest("port 443 needs root")
    except OSError as e:
        if e.errno != errno.EADDRINUSE:
            raise
    if port_accepts("127.0.0.1", 443) or port_accepts("::1", 443):
        return None  # busy all the same
    raise unittest.SkipTest("port 443 is bound by another process that does not listen on it")


class GatewayCase(unittest.TestCase):
    """Machines and gateways made by a test are removed and killed after it."""

    def new_machine(self, **kw):
        m = Machine(**kw)
        self.addCleanup(m.cleanup)
        return m

    def new_gateway(self, machine, **kw):
        g = Gateway(machine, **kw)
        self.addCleanup(g.kill)
        return g

    def assert_events(self, machine, present=(), absent=(), diag=None):
        for event_id in present:
            self.assertTrue(machine.wait_event(event_id, 10),
                            "event %d missing\n%s" % (event_id, diag() if diag else machine.diagnostics()))
        for event_id in absent:
            self.assertEqual(machine.events(event_id), [],
                             "unexpected event %d\n%s" % (event_id, diag() if diag else machine.diagnostics()))


def run_gateway(machine, args, timeout=60.0, env_extra=None, binary=None):
    """Runs the program once to its end (e.g. --install). Returns a
    CompletedProcess with text output; kills it after timeout."""
    binary = Path(binary) if binary else gateway_binary()
    return subprocess.run([str(binary)] + list(args), stdin=subprocess.DEVNULL, capture_output=True,
                          cwd=str(machine.cwd), env=machine.env(env_extra), timeout=timeout, text=True,
                          errors="replace")


# ---------------------------------------------------------------- xrdp

class Xrdp:
    """A real RDP host (xrdp) on 127.0.0.1 with a free port.

    The system's xrdp.ini is copied with: the port on loopback only, no
    forking per connection (one process, so stopping it by pid leaves no
    child behind), its log file in the work folder and no syslog. xrdp run
    with --nodaemon writes no pid file. Without sesman it serves its login
    screen, which is what a relay test needs."""

    def __init__(self, workdir=None, port=None, ini="/etc/xrdp/xrdp.ini"):
        self._own_dir = workdir is None
        self.dir = Path(workdir) if workdir else Path(tempfile.mkdtemp(prefix="kwq-xrdp-"))
        self.dir.mkdir(parents=True, exist_ok=True)
        self.port = port or free_port()
        self.ini_src = Path(ini)
        self.ini_path = self.dir / "xrdp.ini"
        self.log_path = self.dir / "xrdp.log"
        self.out_path = self.dir / "xrdp.out"
        self.proc = None

    def _write_ini(self):
        lines = self.ini_src.read_text(encoding="utf-8", errors="replace").splitlines()
        section = None
        out = []
        for line in lines:
            s = line.strip()
            if s.startswith("[") and s.endswith("]"):
                section = s[1:-1]
            elif section == "Globals" and re.match(r"^port\s*=", s):
                line = "port=tcp://127.0.0.1:%d" % self.port
            elif section == "Globals" and re.match(r"^fork\s*=", s):
                line = "fork=false"
            elif section == "Logging" and re.match(r"^LogFile\s*=", s):
                line = "LogFile=%s" % self.log_path
            elif section == "Logging" and re.match(r"^EnableSyslog\s*=", s):
                line = "EnableSyslog=false"
            out.append(line)
        self.ini_path.write_text("\n".join(out) + "\n", encoding="utf-8")

    def start(self, timeout=20.0):
        self._write_ini()
        with open(self.out_path, "wb") as out:
            self.proc = subprocess.Popen(["xrdp", "--nodaemon", "--config", str(self.ini_path)],
                                         stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                         cwd=str(self.dir), env=clean_env(), start_new_session=True)
        ok = wait_until(lambda: self.proc.poll() is not None or port_accepts("127.0.0.1", self.port),
                        timeout, 0.1)
        if self.proc.poll() is not None or not ok:
            text = "xrdp exited with %s" % self.proc.returncode if self.proc.poll() is not None \
                else "xrdp does not listen on 127.0.0.1:%d" % self.port
            self.stop()
            raise HarnessError("%s\n--- output:\n%s\n--- log:\n%s" % (text, _read(self.out_path), self.log()))
        return self

    def log(self):
        return _read(self.log_path)

    def stop(self):
        code = _stop_process(self.proc, signal.SIGTERM, 10)
        return code

    def cleanup(self):
        self.stop()
        if self._own_dir:
            shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.cleanup()


# ---------------------------------------------------------------- Xvfb

class Xvfb:
    """An X display. Xvfb picks a free display number itself (-displayfd),
    so parallel tests never race for one."""

    def __init__(self, width=1024, height=768, depth=24):
        self.geometry = "%dx%dx%d" % (width, height, depth)
        self.display = None
        self.proc = None
        self._log = tempfile.TemporaryFile()

    def start(self, timeout=20.0):
        r, w = os.pipe()
        try:
            self.proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", self.geometry,
                                          "-nolisten", "tcp"], pass_fds=(w,), stdin=subprocess.DEVNULL,
                                         stdout=self._log, stderr=self._log, start_new_session=True)
            os.close(w)
            w = None
            number = b""
            deadline = time.monotonic() + timeout
            os.set_blocking(r, False)
            while not number.endswith(b"\n"):
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    self.stop()
                    self._log.seek(0)
                    raise HarnessError("Xvfb did not start: %s" % self._log.read().decode(errors="replace"))
                try:
                    chunk = os.read(r, 16)
                except BlockingIOError:
                    time.sleep(0.05)
                    continue
                if not chunk:
                    time.sleep(0.05)
                number += chunk
            self.display = ":" + number.decode().strip()
        finally:
            os.close(r)
            if w is not None:
                os.close(w)
        return self

    def env(self, extra=None):
        return clean_env(dict({"DISPLAY": self.display}, **(extra or {})))

    def stop(self):
        return _stop_process(self.proc, signal.SIGTERM, 10)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        self._log.close()


def screenshot(display, path, timeout=30.0):
    """A PNG of the whole screen of display (ImageMagick's own import)."""
    subprocess.run(["import", "-display", display, "-window", "root", str(path)], check=True,
                   stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout, env=clean_env())
    return Path(path)


def image_pixel(path, x, y):
    """The colour of one pixel as an (r, g, b) tuple of 0..255."""
    out = subprocess.run(["convert", str(path), "-format", "%%[fx:int(255*p{%d,%d}.r)],"
                          "%%[fx:int(255*p{%d,%d}.g)],%%[fx:int(255*p{%d,%d}.b)]" % (x, y, x, y, x, y),
                          "info:"], check=True, capture_output=True, text=True, timeout=30).stdout
    return tuple(int(v) for v in out.strip().split(","))


def image_colours(path):
    """The number of distinct colours in an image."""
    out = subprocess.run(["identify", "-format", "%k", str(path)], check=True, capture_output=True,
                         text=True, timeout=30).stdout
    return int(out.strip())


# xrdp's login screen background (xrdp.ini: blue=009cb5).
XRDP_TEAL = (0x00, 0x9C, 0xB5)


def assert_xrdp_login_screen(case, path, width=1024, height=768):
    """The teal background of xrdp's login screen fills the corners of the
    screenshot, and the login dialog with its logo brings many colours.
    KWQ_E2E_KEEP_SHOTS names a file that gets a copy to look at by eye."""
    for x, y in ((5, 5), (width - 9, height - 8)):
        case.assertEqual(image_pixel(path, x, y), XRDP_TEAL)
    case.assertGreater(image_colours(path), 50)
    if os.environ.get("KWQ_E2E_KEEP_SHOTS"):
        shutil.copy(path, os.environ["KWQ_E2E_KEEP_SHOTS"])


def _xml_list(indent, outer, inner, items):
    if not items:
        return "%s<%s/>\n" % (indent, outer)
    body = "".join("%s    <%s>%s</%s>\n" % (indent, inner, item, inner) for item in items)
    return "%s<%s>\n%s%s</%s>\n" % (indent, outer, body, indent, outer)


def policy_config(user_groups=("BUILTIN\\Users",), computer_groups=(), resource_groups=None, computer_ips=(),
                  port_list="", log_file="RADU.log", settings=""):
    """The <config> part of the configuration file with one connection
    policy (user_groups from computer_groups, every device redirected), one
    resource policy (resource_groups, default user_groups, to computer_ips
    on the ports of port_list) and a log file with every level. settings:
    further XML inside <config>, before the policies (e.g. from
    message_config())."""
    resource_groups = user_groups if resource_groups is None else resource_groups
    i = " " * 20
    return ("    <config>\n" + settings +
            "        <policy>\n"
            "            <connectionAuthorizations>\n"
            "                <connectionAuthorization>\n"
            "                    <uid>1</uid>\n"
            "                    <policyName>Allow Users</policyName>\n"
            "                    <policyOrder>1</policyOrder>\n"
            "                    <enabled>true</enabled>\n"
            "                    <methodes>3</methodes>\n"
            + _xml_list(i, "userGroups", "userGroup", user_groups)
            + _xml_list(i, "computerGroups", "computerGroup", computer_groups) +
            "                    <redirection>1</redirection>\n"
            "                    <customDeviceOptions>0</customDeviceOptions>\n"
            "                </connectionAuthorization>\n"
            "            </connectionAuthorizations>\n"
            "            <resourceAuthorizations>\n"
            "                <resourceAuthorization>\n"
            "                    <uid>1</uid>\n"
            "                    <policyName>Allow Users</policyName>\n"
            "                    <policyDescription>Allow all Users</policyDescription>\n"
            "                    <enabled>true</enabled>\n"
            + _xml_list(i, "userGroups", "userGroup", resource_groups)
            + _xml_list(i, "computerIPs", "computerIP", computer_ips)
            + ("%s<portList>%s</portList>\n" % (i, port_list) if port_list else "%s<portList/>\n" % i) +
            "                </resourceAuthorization>\n"
            "            </resourceAuthorizations>\n"
            "        </policy>\n"
            "        <logging>\n"
            "            <logLevel>0</logLevel>\n"
            "            <file>\n"
            "                <enabled>true</enabled>\n"
            "                <filename>%s</filename>\n"
            "            </file>\n"
            "        </logging>\n"
            "    </config>\n" % log_file)


def _xml_text(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def message_config(consent=None, consent_forced=False, service_message=None, start=None, end=None):
    """The consent and service-message blocks for policy_config(settings=):
    consent enabled with the text consent (forced when consent_forced) when
    it is not None; the service message enabled with its text and its UTC
    window (start and end as seconds since the epoch) when service_message
    is not None."""
    text = ""
    if consent is not None:
        text += ("        <consent>\n"
                 "            <enabled>true</enabled>\n"
                 "            <forced>%s</forced>\n"
                 "            <message>%s</message>\n"
                 "        </consent>\n") % ("true" if consent_forced else "false", _xml_text(consent))
    if service_message is not None:
        text += ("        <serviceMessage>\n"
                 "            <enabled>true</enabled>\n"
                 "            <message>%s</message>\n"
                 "            <start>%s</start>\n"
                 "            <end>%s</end>\n"
                 "        </serviceMessage>\n") % (_xml_text(service_message), time_text(start), time_text(end))
    return text


def time_text(seconds):
    """The configuration's date-time text (UTC), e.g. 2024-Mar-05 14:30:00."""
    months = ("Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec")
    t = time.gmtime(seconds)
    return "%04d-%s-%02d %02d:%02d:%02d" % (t.tm_year, months[t.tm_mon - 1], t.tm_mday, t.tm_hour, t.tm_min,
                                            t.tm_sec)


# ---------------------------------------------------------------- xfreerdp

# Log line of FreeRDP that says the RDP connection is up (connection
# finalisation done), logged at DEBUG by com.freerdp.core.connection.
FREERDP_ACTIVE = "CONNECTION_STATE_ACTIVE"
# WLog filters: the first that matches a logger wins. FreeRDP 2.11 applies an
# exact tag ("com.freerdp.core.connection:DEBUG") to nothing here, while a
# wildcard works, hence the core.* filter after the gateway's.
GATEWAY_LOG_FILTERS = "com.freerdp.core.gateway.*:TRACE,com.winpr.sspi.NTLM:DEBUG"
CONNECTION_LOG_FILTER = "com.freerdp.core.*:DEBUG"


class FreeRdpResult:
    def __init__(self, returncode, output, connected, screenshot_path, exited_by_itself):
        self.returncode = returncode
        self.output = output
        self.connected = connected
        self.screenshot = screenshot_path
        self.exited_by_itself = exited_by_itself

    def __repr__(self):
        return "FreeRdpResult(connected=%s, returncode=%s, exited_by_itself=%s)" % (
            self.connected, self.returncode, self.exited_by_itself)


def freerdp_args(host, port, gateway_port=None, gateway_host="127.0.0.1", user=None, domain=None, password=None,
                 extra_args=()):
    """The xfreerdp command line of freerdp() (see there)."""
    filters = []
    args = ["xfreerdp", "/v:%s:%d" % (host, port), "/cert:ignore", "/sec:tls", "-authentication"]
    if gateway_port is not None:
        args += ["/g:%s:%d" % (gateway_host, gateway_port), "/gt:rpc"]
        if user is not None:
            args.append("/gu:%s" % user)
        if domain is not None:
            args.append("/gd:%s" % domain)
        if password is not None:
            args.append("/gp:%s" % password)
        filters.append(GATEWAY_LOG_FILTERS)
    filters.append(CONNECTION_LOG_FILTER)
    args.append("/log-filters:" + ",".join(filters))
    return args + list(extra_args)


class FreeRdpProcess:
    """xfreerdp running in the background (for tests that watch it while it
    runs, e.g. one that waits for an answer that never comes). args from
    freerdp_args(); its output goes to output_path, line-buffered (stdbuf),
    so that a client stopped by a signal has written every log line up to
    then. stop() ends it by pid (SIGTERM, kill after a bound); also use it
    as a context manager."""

    def __init__(self, display, args, output_path):
        self.display = display
        stdbuf = shutil.which("stdbuf")
        # stdbuf execs the client: the pid stays the client's.
        self.args = ([stdbuf, "-oL", "-eL"] if stdbuf else []) + list(args)
        self.output_path = Path(output_path)
        self.proc = None

    def start(self):
        with open(self.output_path, "wb") as out:
            self.proc = subprocess.Popen(self.args, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                         env=clean_env({"DISPLAY": self.display}), start_new_session=True)
        return self

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def output(self):
        return _read(self.output_path)

    def stop(self):
        return _stop_process(self.proc, signal.SIGTERM, 10)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def freerdp(display, host, port, gateway_port=None, gateway_host="127.0.0.1", user=None, domain=None,
            password=None, timeout=60.0, settle=3.0, screenshot_path=None, output_path=None, stdin_text="",
            extra_args=()):
    """Runs xfreerdp on display to host:port (TLS security, certificate
    ignored, no credentials so that xrdp shows its login screen), through the
    gateway with the RPC transport when gateway_port is given.

    Waits at most timeout seconds for the connection to become active
    (FREERDP_ACTIVE in its log) or for the client to exit. When it became
    active, waits settle seconds for the screen to be drawn, takes the
    screenshot when a path is given, then stops the client (SIGTERM, kill
    after a bound). Returns a FreeRdpResult with the whole client log."""
    args = freerdp_args(host, port, gateway_port, gateway_host, user, domain, password, extra_args)
    own_output = output_path is None
    if own_output:
        fd, name = tempfile.mkstemp(prefix="kwq-xfreerdp-", suffix=".log")
        os.close(fd)
        output_path = Path(name)
    output_path = Path(output_path)
    proc = None
    try:
        with open(output_path, "wb") as out:
            proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=out, stderr=subprocess.STDOUT,
                                    env=clean_env({"DISPLAY": display}), start_new_session=True)
        try:
            # A consent text is confirmed on stdin; EOF refuses it.
            proc.stdin.write(stdin_text.encode())
            proc.stdin.close()
        except BrokenPipeError:
            pass
        connected = bool(wait_until(
            lambda: proc.poll() is not None or FREERDP_ACTIVE in _read(output_path), timeout, 0.2))
        connected = FREERDP_ACTIVE in _read(output_path)
        shot = None
        if connected and proc.poll() is None:
            time.sleep(settle)
            if screenshot_path is not None and proc.poll() is None:
                shot = screenshot(display, screenshot_path)
        exited_by_itself = proc.poll() is not None
        code = _stop_process(proc, signal.SIGTERM, 10)
        return FreeRdpResult(code, _read(output_path), connected, shot, exited_by_itself)
    finally:
        _stop_process(proc, signal.SIGKILL, 10)
        if own_output:
            with contextlib.suppress(OSError):
                output_path.unlink()


# ---------------------------------------------------------------- openssl

def tls_handshake(host, port, version, timeout=30.0, servername=None):
    """openssl s_client against host:port with one TLS version ("tls1_2",
    "tls1_3"). Returns (ok, output, protocol) where protocol is the
    negotiated protocol text (e.g. "TLSv1.3") or None."""
    target = "[%s]:%d" % (host, port) if ":" in host else "%s:%d" % (host, port)
    args = ["openssl", "s_client", "-connect", target, "-" + version, "-showcerts"]
    if servername:
        args += ["-servername", servername]
    try:
        res = subprocess.run(args, input="", capture_output=True, text=True, errors="replace",
                             timeout=timeout, env=clean_env())
    except subprocess.TimeoutExpired as e:
        return False, "timed out: %s" % e, None
    output = res.stdout + res.stderr
    # "New, TLSv1.3, Cipher is ..." is printed once the handshake completed;
    # a failed one prints "New, (NONE), Cipher is (NONE)". The exit code is
    # not looked at: it also reports how the server closed afterwards.
    m = re.search(r"^New, (TLSv[\d.]+), Cipher is (?!\(NONE\))", output, re.M)
    protocol = m.group(1) if m else None
    return protocol is not None, output, protocol


def pem_certificates(text):
    """The PEM certificate blocks in a text, whitespace normalised."""
    blocks = re.findall(r"-----BEGIN CERTIFICATE-----.*?-----END CERTIFICATE-----", text, re.S)
    return ["".join(b.split()) for b in blocks]


# ---------------------------------------------------------------- notify socket

class NotifySocket:
    """An AF_UNIX datagram socket standing in for systemd's notify socket.
    Pass env() to the program; messages() returns what it has sent."""

    def __init__(self, directory):
        self.path = Path(directory) / "notify.sock"
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(str(self.path))
        self.sock.settimeout(0.1)
        self.received = []

    def env(self):
        return {"NOTIFY_SOCKET": str(self.path)}

    def _drain(self):
        while True:
            try:
                data = self.sock.recv(65536)
            except (socket.timeout, BlockingIOError):
                return
            self.received.append(data.decode("utf-8", errors="replace"))

    def assignments(self):
        """Every VAR=value line received so far, in order."""
        self._drain()
        return [line for msg in self.received for line in msg.splitlines() if line]

    def wait_for(self, line, timeout=60.0):
        return wait_until(lambda: line in self.assignments(), timeout, 0.05)

    def close(self):
        self.sock.close()
        with contextlib.suppress(OSError):
            self.path.unlink()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
