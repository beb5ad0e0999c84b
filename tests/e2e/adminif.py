"""The client side of the administration interface for the end-to-end tests:
Debian's python3-thrift with the package "kwqgateway" that the build
generates from the interface definition (its folder is $KWQ_ADMIN_PY, else
the test build's).

  admin_client()   a RADUAdminService client over TLS (certificate not
                   checked: the gateway's is self-signed)
  tls_socket()     a bare TLS connection, for tests about the bytes
  message()        one binary-protocol message as bytes
  read_message()   reads one reply message from a TLS connection
"""

import contextlib
import os
import socket
import ssl
import struct
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
SOURCE_ROOT = HERE.parent.parent


def package_dir():
    env = os.environ.get("KWQ_ADMIN_PY")
    if env:
        return Path(env)
    return SOURCE_ROOT / "build" / "test" / "src" / "admin" / "gen-py"


if str(package_dir()) not in sys.path:
    sys.path.insert(0, str(package_dir()))

from thrift.Thrift import TApplicationException, TMessageType  # noqa: E402,F401
from thrift.protocol import TBinaryProtocol  # noqa: E402
from thrift.transport import TSSLSocket, TTransport  # noqa: E402
from kwqgateway import RADUAdminService, ttypes  # noqa: E402,F401

VERSION_1 = 0x80010000


def client_context(minimum=ssl.TLSVersion.TLSv1_2, maximum=ssl.TLSVersion.MAXIMUM_SUPPORTED):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    context.minimum_version = minimum
    context.maximum_version = maximum
    return context


class AdminClient:
    """One connection of the administration interface. `calls` is the
    generated RADUAdminService client; logon() logs on with an account."""

    def __init__(self, port, host="127.0.0.1", timeout=30.0):
        self.socket = TSSLSocket.TSSLSocket(host, port, ssl_context=client_context())
        self.socket.setTimeout(timeout * 1000)
        self.transport = TTransport.TBufferedTransport(self.socket)
        self.calls = RADUAdminService.Client(TBinaryProtocol.TBinaryProtocol(self.transport))
        self.transport.open()

    def logon(self, user, password, domain="."):
        return self.calls.logon(ttypes.LoginAuthInfo(userName=user, domain=domain, password=password))

    def close(self):
        with contextlib.suppress(Exception):
            self.transport.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def wait_nothing_open(port, account, timeout, interval=0.2):
    """Logs on to the administration interface on port as account (user,
    password) and waits up to timeout seconds until the gateway reports no
    session and no connection, user or resource entry. Returns (True, "")
    or (False, what is still open)."""
    with AdminClient(port) as admin:
        if not admin.logon(*account):
            return False, "admin logon refused"
        deadline = time.monotonic() + timeout
        while True:
            sessions = admin.calls.getCurrentSessions()
            s = admin.calls.getServerStatistic()
            counts = (s.totalConnections, s.userConnected, s.resourcenConnected)
            if not sessions and counts == (0, 0, 0):
                return True, ""
            if time.monotonic() >= deadline:
                return False, "still open: %s %s" % (sessions, s)
            time.sleep(interval)


def tls_socket(port, host="127.0.0.1", timeout=15.0, context=None):
    raw = socket.create_connection((host, port), timeout=timeout)
    try:
        return (context or client_context()).wrap_socket(raw)
    except BaseException:
        raw.close()
        raise


def message(name, message_type, seqid, body=b"\x00", strict=True):
    """A binary-protocol message: the header (strict, with the version word,
    or the old form: name first, then the type byte) and the argument or
    result struct `body` (by default the empty struct: the field stop)."""
    encoded = name.encode()
    if strict:
        return struct.pack(">Ii", VERSION_1 | message_type, len(encoded)) + encoded + struct.pack(">i", seqid) + body
    return struct.pack(">i", len(encoded)) + encoded + struct.pack(">bi", message_type, seqid) + body


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise ConnectionError("connection closed after %d of %d bytes" % (len(data), n))
        data += chunk
    return data


def read_message(sock):
    """Reads one strict-header reply: returns (name, type, seqid, the rest
    read as TApplicationException for EXCEPTION replies, else None) and the
    bytes of the header. The struct of a REPLY is left unread."""
    word, length = struct.unpack(">Ii", recv_exact(sock, 8))
    if word & 0xFFFF0000 != VERSION_1:
        raise AssertionError("reply without the strict header: %08x" % word)
    name = recv_exact(sock, length).decode()
    (seqid,) = struct.unpack(">i", recv_exact(sock, 4))
    message_type = word & 0xFF
    if message_type != TMessageType.EXCEPTION:
        return name, message_type, seqid, None

    class SocketTransport(TTransport.TTransportBase):
        def read(self, sz):
            return sock.recv(sz)

        def readAll(self, sz):
            return recv_exact(sock, sz)

    error = TApplicationException()
    error.read(TBinaryProtocol.TBinaryProtocol(SocketTransport()))
    return name, message_type, seqid, error


def utf16_base64(field):
    """Reads a UTF-16 Base64 text field: the UTF-16LE units up to the first
    NUL unit."""
    import base64
    data = base64.b64decode(field)
    units = [data[i:i + 2] for i in range(0, len(data) - 1, 2)]
    text = b""
    for unit in units:
        if unit == b"\x00\x00":
            break
        text += unit
    return text.decode("utf-16-le")
