"""A small RPC over HTTP v2 client for the end-to-end tests: TLS channels to
the gateway, an NTLMv2 initiator (MS-NLMP) and the RTS PDUs a client sends
(MS-RPCH 2.2.4). It opens channels the way FreeRDP 2's gateway client does:
request 1 carries the NTLM NEGOTIATE with Content-Length 0, request 2 the
AUTHENTICATE with Content-Length 1073741824 (IN) or 76 (OUT), followed at
once, without waiting for an answer, by CONN/B1 or CONN/A1.

Standard library only.
"""

import base64
import hashlib
import hmac
import os
import re
import select
import socket
import ssl
import struct
import time
import uuid

import gateway as gw

# ---------------------------------------------------------------- wire texts

ECHO_PDU = bytes.fromhex("05001403100000001400000000000000" "40000000")
CONN_A3 = bytes.fromhex(
    "05 00 14 03 10 00 00 00 1c 00 00 00 00 00 00 00 00 00 01 00 02 00 00 00 c0 d4 01 00".replace(" ", ""))
CONN_C2 = bytes.fromhex(
    ("05 00 14 03 10 00 00 00 2c 00 00 00 00 00 00 00 00 00 03 00 06 00 00 00 01 00 00 00 "
     "00 00 00 00 00 00 01 00 02 00 00 00 c0 d4 01 00").replace(" ", ""))

PLAIN_401 = (b"HTTP/1.1 401 Unauthorized\r\n"
             b"Content-Type: text/plain\r\n"
             b"Content-Length: 13\r\n"
             b"WWW-Authenticate: NTLM\r\n"
             b"WWW-Authenticate: Negotiate\r\n"
             b"\r\nAccess Denied")
NOT_FOUND_404 = (b"HTTP/1.1 404 Not Found\r\n"
                 b"Connection: Keep-Alive\r\n"
                 b"Content-Length: 13\r\n"
                 b"Content-Type: text/html\r\n"
                 b"\r\nAccess Denied")
ECHO_ANSWER = (b"HTTP/1.1 200 Success\r\n"
               b"Content-Type: application/rpc\r\n"
               b"Content-Length: 20\r\n"
               b"\r\n") + ECHO_PDU
OUT_CHANNEL_HEADER = (b"HTTP/1.1 200 Success\r\n"
                      b"Content-Length: 1073741824\r\n"
                      b"Content-Type: application/rpc\r\n\r\n")
RPC_ERROR_503 = (b"HTTP/1.0 503 RPC Error: FFEEDDAA\r\n"
                 b"Content-Length: 0\r\n"
                 b"Content-Type: application/rpc\r\n\r\n")
OUT_CHANNEL_START = OUT_CHANNEL_HEADER + CONN_A3 + CONN_C2

IN_CONTENT_LENGTH = 1073741824
OUT_CONTENT_LENGTH = 76

TSPROXY_UUID = uuid.UUID("44e265dd-7daf-42cd-8560-3cdb6e7a2729")
NDR_UUID = uuid.UUID("8a885d04-1ceb-11c9-9fe8-08002b104860")


# ---------------------------------------------------------------- NTLM

NTLMSSP_NEGOTIATE_UNICODE = 0x00000001
NTLM_NEGOTIATE_OEM = 0x00000002
NTLMSSP_REQUEST_TARGET = 0x00000004
NTLMSSP_NEGOTIATE_NTLM = 0x00000200
NTLMSSP_NEGOTIATE_ALWAYS_SIGN = 0x00008000
NTLMSSP_NEGOTIATE_EXTENDED_SESSIONSECURITY = 0x00080000
NTLMSSP_NEGOTIATE_VERSION = 0x02000000
NTLMSSP_NEGOTIATE_128 = 0x20000000

# No signing, sealing or key exchange: HTTP authentication needs none.
DEFAULT_FLAGS = (NTLMSSP_NEGOTIATE_UNICODE | NTLM_NEGOTIATE_OEM | NTLMSSP_REQUEST_TARGET | NTLMSSP_NEGOTIATE_NTLM
                 | NTLMSSP_NEGOTIATE_ALWAYS_SIGN | NTLMSSP_NEGOTIATE_EXTENDED_SESSIONSECURITY
                 | NTLMSSP_NEGOTIATE_VERSION | NTLMSSP_NEGOTIATE_128)

MSV_AV_EOL = 0
MSV_AV_FLAGS = 6
MSV_AV_TIMESTAMP = 7
MIC_OFFSET = 72
CLIENT_VERSION = bytes([6, 1, 0xB1, 0x1D, 0, 0, 0, 0x0F])


def _hmac_md5(key, data):
    return hmac.new(key, data, hashlib.md5).digest()


def _av_pairs(data):
    """The AV pairs of a TargetInfo as (id, value) without MsvAvEOL."""
    pairs = []
    off = 0
    while off + 4 <= len(data):
        av_id, length = struct.unpack_from("<HH", data, off)
        off += 4
        if av_id == MSV_AV_EOL:
            break
        pairs.append((av_id, data[off:off + length]))
        off += length
    return pairs


def _field(data, offset):
    length, _, where = struct.unpack_from("<HHI", data, offset)
    return data[where:where + length]


class NtlmClient:
    """One NTLMv2 logon (client side), with or without a MIC."""

    def __init__(self, user, password, domain="", workstation="KWQTEST", mic=True, flags=DEFAULT_FLAGS):
        self.user = user
        self.password = password
        self.domain = domain
        self.workstation = workstation
        self.mic = mic
        self.flags = flags
        self.negotiate_message = None

    def negotiate(self):
        msg = b"NTLMSSP\0" + struct.pack("<II", 1, self.flags) + b"\0" * 16
        if self.flags & NTLMSSP_NEGOTIATE_VERSION:
            msg += CLIENT_VERSION
        self.negotiate_message = msg
        return msg

    def authenticate(self, challenge):
        if challenge[:8] != b"NTLMSSP\0" or struct.unpack_from("<I", challenge, 8)[0] != 2:
            raise gw.HarnessError("not an NTLM CHALLENGE: %r" % challenge[:16])
        flags = struct.unpack_from("<I", challenge, 20)[0]
        server_challenge = challenge[24:32]
        target_info = _field(challenge, 40)
        pairs = [(i, v) for i, v in _av_pairs(target_info) if i != MSV_AV_FLAGS]
        timestamp = dict(pairs).get(MSV_AV_TIMESTAMP)
        if timestamp is None:
            timestamp = struct.pack("<Q", int(time.time() * 10_000_000) + 116444736000000000)
        if self.mic:
            pairs.append((MSV_AV_FLAGS, struct.pack("<I", 2)))
        av_list = b"".join(struct.pack("<HH", i, len(v)) + v for i, v in pairs) + struct.pack("<HH", MSV_AV_EOL, 0)
        client_challenge = os.urandom(8)
        temp = (b"\x01\x01" + b"\0" * 6 + timestamp + client_challenge + b"\0" * 4 + av_list + b"\0" * 4)

        nt_hash = bytes.fromhex(gw.nt_hash(self.password))
        ntowfv2 = _hmac_md5(nt_hash, (self.user.upper() + self.domain).encode("utf-16-le"))
        nt_proof = _hmac_md5(ntowfv2, server_challenge + temp)
        nt_response = nt_proof + temp
        lm_response = b"\0" * 24
        exported_key = _hmac_md5(ntowfv2, nt_proof)  # no key exchange

        domain = self.domain.encode("utf-16-le")
        user = self.user.encode("utf-16-le")
        workstation = self.workstation.encode("utf-16-le")
        fixed = 64 + len(CLIENT_VERSION) + (16 if self.mic else 0)
        payload = b""
        fields = {}
        for name, value in (("domain", domain), ("user", user), ("workstation", workstation),
                            ("lm", lm_response), ("nt", nt_response), ("key", b"")):
            fields[name] = struct.pack("<HHI", len(value), len(value), fixed + len(payload))
            payload += value
        auth_flags = flags & self.flags
        msg = (b"NTLMSSP\0" + struct.pack("<I", 3) + fields["lm"] + fields["nt"] + fields["domain"]
               + fields["user"] + fields["workstation"] + fields["key"] + struct.pack("<I", auth_flags)
               + CLIENT_VERSION + (b"\0" * 16 if self.mic else b"") + payload)
        if self.mic:
            mic = _hmac_md5(exported_key, self.negotiate_message + challenge + msg)
            msg = msg[:MIC_OFFSET] + mic + msg[MIC_OFFSET + 16:]
        return msg


# ---------------------------------------------------------------- PDUs

def random_cookie():
    return os.urandom(16)


def rts_pdu(flags, commands):
    body = b"".join(commands)
    length = 20 + len(body)
    return (struct.pack("<BBBB4sHHIHH", 5, 0, 20, 3, b"\x10\0\0\0", length, 0, 0, flags, len(commands)) + body)


def u32_command(cmd_type, value):
    return struct.pack("<II", cmd_type, value)


def cookie_command(cmd_type, cookie):
    return struct.pack("<I", cmd_type) + cookie


def conn_b1(vc_cookie, in_cookie=None, lifetime=0x40000000, keepalive=300000, group=None, types=None):
    """CONN/B1 (104 bytes). types overrides the six command types (to build
    malformed PDUs); the standard ones are 6, 3, 3, 4, 5, 12."""
    t = types or (6, 3, 3, 4, 5, 12)
    return rts_pdu(0, [u32_command(t[0], 1), cookie_command(t[1], vc_cookie), cookie_command(t[2], in_cookie or random_cookie()),
                    u32_command(t[3], lifetime), u32_command(t[4], keepalive), cookie_command(t[5], group or random_cookie())])


def conn_a1(vc_cookie, out_cookie=None, window=65536, types=None):
    """CONN/A1 (76 bytes); types overrides the command types 6, 3, 3, 0."""
    t = types or (6, 3, 3, 0)
    return rts_pdu(0, [u32_command(t[0], 1), cookie_command(t[1], vc_cookie), cookie_command(t[2], out_cookie or random_cookie()),
                    u32_command(t[3], window)])


BTFN_SYNTAX = bytes.fromhex("2c1cb76c12984045") + bytes([3]) + bytes(7)
NDR64_UUID = uuid.UUID("71710533-beba-4937-8319-b5dbef9ccc36")


def bind_pdu(call_id=2, transfers=((NDR_UUID.bytes_le, 2),), ptype=11, max_recv=4088):
    """An unauthenticated bind (PTYPE 11; 14 for an alter context) with one
    presentation context to TsProxy 1.3 per transfer syntax given as
    (16 UUID bytes, version) (C706 12.6.4.3)."""
    ctxs = b""
    for i, (transfer, version) in enumerate(transfers):
        ctxs += (struct.pack("<HBB", i, 1, 0) + TSPROXY_UUID.bytes_le + struct.pack("<HH", 1, 3)
                 + transfer + struct.pack("<I", version))
    body = struct.pack("<HHI", 4088, max_recv, 0) + struct.pack("<BBH", len(transfers), 0, 0) + ctxs
    length = 16 + len(body)
    return struct.pack("<BBBB4sHHI", 5, 0, ptype, 0x03, b"\x10\0\0\0", length, 0, call_id) + body


def read_pdu(channel, timeout=None):
    """The next PDU on a channel, by its frag_length (b"" when none came)."""
    head = channel.read_exact(16, timeout)
    if len(head) < 16:
        return head
    length = struct.unpack_from("<H", head, 8)[0]
    return head + channel.read_exact(length - 16, timeout)


# ---------------------------------------------------------------- channels

def rpc_request(method, authorization=None, content_length=0, resource="localhost:3388", host="127.0.0.1"):
    lines = ["%s /rpc/rpcproxy.dll?%s HTTP/1.1" % (method, resource),
             "Cache-Control: no-cache",
             "Pragma: ResourceTypeUuid=44e265dd-7daf-42cd-8560-3cdb6e7a2729, "
             "SessionId=fbd9c34f-397d-471d-a109-1b08cc554624",
             "Accept: application/rpc",
             "User-Agent: MSRPC",
             "Host: %s" % host,
             "Connection: Keep-Alive",
             "Content-Length: %d" % content_length]
    if authorization is not None:
        lines.append("Authorization: %s" % authorization)
    return ("\r\n".join(lines) + "\r\n\r\n").encode("ascii")


class Channel:
    """One TLS connection to the gateway."""

    def __init__(self, port, host="127.0.0.1", timeout=15.0, receive_buffer=None, source=None):
        """source: the local address to connect from (another loopback
        address, for a second client machine)."""
        self.timeout = timeout
        if receive_buffer is None:
            raw = socket.create_connection((host, port), timeout=timeout,
                                           source_address=(source, 0) if source else None)
        else:
            # A small receive buffer, set before the connection (window
            # scaling): a client that stops reading fills it soon.
            raw = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET, socket.SOCK_STREAM)
            raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
            raw.settimeout(timeout)
            raw.connect((host, port))
        # As RDP clients do: no Nagle delay between a request and the PDU
        # that follows it.
        raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        try:
            self.sock = ctx.wrap_socket(raw)
        except BaseException:
            raw.close()
            raise
        self.buffer = b""
        self.eof = False

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def send(self, data):
        self.sock.sendall(data)

    def _fill(self, deadline):
        """Reads what arrives before deadline into the buffer. Returns False
        on time-out; sets eof when the peer closed (or reset)."""
        if self.eof:
            return False
        remaining = deadline - time.monotonic()
        if remaining <= 0 and not self.sock.pending():
            return False
        if not self.sock.pending():
            # poll, not select: a test may hold descriptors beyond 1023.
            poller = select.poll()
            poller.register(self.sock, select.POLLIN)
            if not poller.poll(max(remaining, 0) * 1000):
                return False
        self.sock.settimeout(max(deadline - time.monotonic(), 0.05))
        try:
            chunk = self.sock.recv(65536)
        except (ssl.SSLWantReadError, socket.timeout):
            return False
        except (ConnectionError, ssl.SSLError, OSError):
            chunk = b""
        if not chunk:
            self.eof = True
            return False
        self.buffer += chunk
        return True

    def read_exact(self, n, timeout=None):
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        while len(self.buffer) < n:
            if not self._fill(deadline) and (self.eof or time.monotonic() >= deadline):
                break
        data, self.buffer = self.buffer[:n], self.buffer[n:]
        return data

    def read_until(self, marker, timeout=None):
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        while marker not in self.buffer:
            if not self._fill(deadline) and (self.eof or time.monotonic() >= deadline):
                data, self.buffer = self.buffer, b""
                return data
        end = self.buffer.index(marker) + len(marker)
        data, self.buffer = self.buffer[:end], self.buffer[end:]
        return data

    def read_response(self, timeout=None):
        """An HTTP response: head and a body of Content-Length bytes. Returns
        (all bytes, status code, headers as a list of (name, value))."""
        head = self.read_until(b"\r\n\r\n", timeout)
        if not head.endswith(b"\r\n\r\n"):
            raise gw.HarnessError("incomplete HTTP response: %r (eof=%s)" % (head, self.eof))
        lines = head.decode("latin-1").split("\r\n")
        m = re.match(r"HTTP/1\.[01] (\d+) ", lines[0])
        status = int(m.group(1)) if m else None
        headers = []
        for line in lines[1:]:
            if ":" in line:
                name, value = line.split(":", 1)
                headers.append((name.strip(), value.strip()))
        length = 0
        for name, value in headers:
            if name.lower() == "content-length":
                length = int(value)
        body = self.read_exact(length, timeout) if 0 < length < 65536 else b""
        return head + body, status, headers

    def read_all(self, wait):
        """Everything that arrives within wait seconds (stops early at EOF)."""
        deadline = time.monotonic() + wait
        while time.monotonic() < deadline and not self.eof:
            self._fill(deadline)
        data, self.buffer = self.buffer, b""
        return data

    def closed_by_peer(self, within):
        """Whether the peer ends the connection within the given seconds
        (bytes that arrive meanwhile are kept)."""
        deadline = time.monotonic() + within
        while not self.eof and time.monotonic() < deadline:
            self._fill(deadline)
        return self.eof

    def authenticate(self, method, ntlm, content_length, scheme="NTLM"):
        """The two requests of the NTLM exchange; returns the first answer.
        Request 2 is sent and nothing is read after it."""
        self.send(rpc_request(method, "%s %s" % (scheme, base64.b64encode(ntlm.negotiate()).decode()), 0))
        first, status, headers = self.read_response()
        challenge = None
        for name, value in headers:
            if name.lower() == "www-authenticate":
                parts = value.split()
                if len(parts) == 2 and parts[0].lower() == scheme.lower():
                    challenge = base64.b64decode(parts[1])
        if status != 401 or challenge is None:
            raise gw.HarnessError("no NTLM challenge: %r" % first)
        auth = base64.b64encode(ntlm.authenticate(challenge)).decode()
        self.send(rpc_request(method, "%s %s" % (scheme, auth), content_length))
        return first


def _open_channel(port, method, ntlm, content_length, start_pdu, **channel_options):
    ch = Channel(port, **channel_options)
    try:
        ch.authenticate(method, ntlm, content_length)
        ch.send(start_pdu())
    except BaseException:
        ch.close()
        raise
    return ch


def open_in_channel(port, ntlm, vc_cookie, start_pdu=None, **channel_options):
    """An authenticated IN channel that has sent its CONN/B1 (or start_pdu)."""
    return _open_channel(port, "RPC_IN_DATA", ntlm, IN_CONTENT_LENGTH,
                         lambda: start_pdu if start_pdu is not None else conn_b1(vc_cookie), **channel_options)


def open_out_channel(port, ntlm, vc_cookie, start_pdu=None, **channel_options):
    """An authenticated OUT channel that has sent its CONN/A1 (or start_pdu)."""
    return _open_channel(port, "RPC_OUT_DATA", ntlm, OUT_CONTENT_LENGTH,
                         lambda: start_pdu if start_pdu is not None else conn_a1(vc_cookie), **channel_options)


def in_channel_if_free(port, ntlm, vc_cookie):
    """An IN channel on vc_cookie that the gateway keeps open without a word
    (the cookie is free), or None after closing it again."""
    ch = open_in_channel(port, ntlm, vc_cookie)
    if ch.read_all(0.3) == b"" and not ch.eof:
        return ch
    ch.close()
    return None


# ---------------------------------------------------------------- fixture

ALICE = ("LAB", "alice", "Alice-Pw1")
BOB = ("LAB", "bob", "Bob-Pw2")


def ntlm_for(account, mic=True):
    domain, user, password = account
    return NtlmClient(user, password, domain, mic=mic)


def start_gateway(case_class, accounts=(ALICE, BOB), env_extra=None, log_level=0, check_stop=True, open_files=None):
    """Starts the program on a fresh machine with the given accounts and its
    log file at log_level (TRACE by default); the class's cleanups check
    that it still runs and stops cleanly (check_stop), kill it and remove
    the machine. Returns (machine, gateway). Skips when the program is not
    built, unless KWQ_E2E_REQUIRE_GATEWAY=1."""
    import unittest
    if not gw.gateway_binary().exists() and os.environ.get("KWQ_E2E_REQUIRE_GATEWAY") != "1":
        raise unittest.SkipTest("program not built: %s" % gw.gateway_binary())
    machine = gw.Machine(port=gw.free_port(), log_level=log_level)
    case_class.addClassCleanup(machine.cleanup)
    for domain, user, password in accounts:
        machine.add_account(user, password, domain=domain)
    gateway = gw.Gateway(machine, env_extra=env_extra, open_files=open_files)
    case_class.addClassCleanup(gateway.kill)
    gateway.start()
    if check_stop:
        case_class.addClassCleanup(check_stops_cleanly, gateway)
    return machine, gateway


SANITIZER_MARKS = ("ERROR: AddressSanitizer", "runtime error:", "ERROR: LeakSanitizer")


def check_stops_cleanly(gateway, timeout=30.0):
    """After a test class: the program is still running, stops on Ctrl+C
    with exit code 0 and reported no sanitizer finding."""
    running = gateway.running()
    code = gateway.stop(timeout=timeout)
    findings = [m for m in SANITIZER_MARKS if m in gateway.stderr()]
    if not running or code != 0 or findings:
        raise gw.HarnessError("gateway %s, exit code %s, sanitizer findings %s\n%s"
                              % ("was running" if running else "had exited", code, findings,
                                 gateway.diagnostics()))


def log_count(machine, text):
    return machine.log_text().count(text)


def wait_log_count(machine, text, at_least, timeout=10.0):
    """Waits until text appears at least at_least times in the program's
    log; returns the count."""
    gw.wait_until(lambda: log_count(machine, text) >= at_least, timeout, 0.05)
    return log_count(machine, text)
