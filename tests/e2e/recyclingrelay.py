"""A TLS relay between an RDP client and the gateway that plays the client's
part of OUT channel recycling (MS-RPCH 3.2.2.5.5 ff, the R2 variant as
FreeRDP 2 speaks it) in the client's place.

Why: FreeRDP 2.11.7 runs the whole exchange (OUT_R1/A3 on a new channel,
OUT_R2/C1 and OUT_R2/A7 after OUT_R2/A6, the switch after OUT_R2/B3) but
then parses the first PDU of its new OUT channel into the RTS fragment
buffer it did not reset after OUT_R2/B3, and ends the session. To show
that a desktop session goes on across recycles of the gateway's OUT channel,
the relay hides the recycling from the client and does it itself, in the
client's order:

  OUT_R1/A1 on the old OUT channel   -> a new TLS connection, NTLM as the
                                         client's account, RPC_OUT_DATA with
                                         Content-Length 120 and OUT_R1/A3
  OUT_R1/A6 on the old OUT channel   -> OUT_R2/C1 on the new channel,
                                         OUT_R2/A7 on the IN channel
  OUT_R1/A10 on the old OUT channel  -> the old channel is dropped; the new
                                         one's HTTP 200 header is read and its
                                         PDUs go to the client from now on

Everything else passes unchanged, except the client's FlowControlAck on the
IN channel: the client counts the bytes it received since its one OUT
channel opened, the gateway those since its current OUT channel opened, so
BytesReceived is counted from the last switch (and names the current
channel's cookie).

One thread per accepted connection moves the bytes of both its TLS streams
(no stream is used by two threads); the OUT connection's thread hands
OUT_R2/A7 to the IN connection's thread, which sends it between two PDUs.

Standard library only.
"""

import os
import select
import socket
import ssl
import struct
import threading
import time

import gateway as gw
import rpchttp as rh

RTS = 20
RESPONSE = 2
RTS_FLAG_PING = 0x0001
RTS_FLAG_OTHER_CMD = 0x0002
RTS_FLAG_RECYCLE_CHANNEL = 0x0004
RTS_FLAG_OUT_CHANNEL = 0x0010
RTS_FLAG_EOF = 0x0020
CMD_RECEIVE_WINDOW_SIZE = 0
CMD_FLOW_CONTROL_ACK = 1
CMD_COOKIE = 3
CMD_VERSION = 6
CMD_EMPTY = 7
CMD_DESTINATION = 13
FD_SERVER = 2
OUT_RECYCLE_CONTENT_LENGTH = 120
RECEIVE_WINDOW = 65536


def rts_fields(pdu):
    """(flags, number of commands) of an RTS PDU, or None for any other."""
    if len(pdu) < 20 or pdu[2] != RTS:
        return None
    return struct.unpack_from("<HH", pdu, 16)


def out_r1_a3(vc_cookie, predecessor, successor):
    return rh.rts_pdu(RTS_FLAG_RECYCLE_CHANNEL, [
        rh.u32_command(CMD_VERSION, 1), rh.cookie_command(CMD_COOKIE, vc_cookie),
        rh.cookie_command(CMD_COOKIE, predecessor), rh.cookie_command(CMD_COOKIE, successor),
        rh.u32_command(CMD_RECEIVE_WINDOW_SIZE, RECEIVE_WINDOW)])


def out_r2_c1():
    return rh.rts_pdu(RTS_FLAG_PING, [struct.pack("<I", CMD_EMPTY)])


def out_r2_a7(successor):
    return rh.rts_pdu(RTS_FLAG_OUT_CHANNEL, [
        rh.u32_command(CMD_DESTINATION, FD_SERVER), rh.cookie_command(CMD_COOKIE, successor),
        rh.u32_command(CMD_VERSION, 1)])


def _wrap(sock):
    """An accepted TLS socket with rpchttp.Channel's buffered reads."""
    ch = rh.Channel.__new__(rh.Channel)
    ch.timeout = 15.0
    ch.sock = sock
    ch.buffer = b""
    ch.eof = False
    return ch


def _take_pdu(ch):
    """A whole PDU from the channel's buffer, or None while it is short."""
    if len(ch.buffer) < 10:
        return None
    length = struct.unpack_from("<H", ch.buffer, 8)[0]
    if length < 16:
        raise gw.HarnessError("PDU with frag_length %d" % length)
    if len(ch.buffer) < length:
        return None
    pdu, ch.buffer = ch.buffer[:length], ch.buffer[length:]
    return pdu


def _take_head(ch):
    """A whole HTTP header block from the buffer, or None."""
    end = ch.buffer.find(b"\r\n\r\n")
    if end < 0:
        return None
    head, ch.buffer = ch.buffer[:end + 4], ch.buffer[end + 4:]
    return head


def _content_length(head):
    for line in head.decode("latin-1").split("\r\n")[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "content-length":
            return int(value.strip())
    return 0


class _VirtualConnection:
    """What the IN and OUT connections of one virtual connection share."""

    def __init__(self):
        self.lock = threading.Lock()
        self.in_pair = None
        self.out_cookie = None
        self.received = 0  # response bytes passed to the client
        self.base = 0      # ... up to the last switch


class _Pair:
    """One client connection and its connection to the gateway."""

    def __init__(self, relay, client_sock):
        self.relay = relay
        self.client = _wrap(client_sock)
        self.gateway = rh.Channel(relay.gateway_port)
        self.wake_r, self.wake_w = os.pipe()
        self.inject = []  # PDUs for the gateway, sent between two of the client's
        self.inject_lock = threading.Lock()
        self.kind = None  # "IN" or "OUT" once the second request is seen
        self.vc = None
        self.up_state = "http"    # client -> gateway
        self.down_state = "http"  # gateway -> client
        self.successor = None     # the new OUT channel during a recycling
        self.successor_cookie = None
        self.thread = threading.Thread(target=self.run, daemon=True)

    # --- plumbing
    def close(self):
        for ch in (self.client, self.gateway, self.successor):
            if ch is not None:
                ch.close()

    def send_to_gateway_soon(self, pdu):
        """From another thread: pdu goes to the gateway between two PDUs."""
        with self.inject_lock:
            self.inject.append(pdu)
        os.write(self.wake_w, b"x")

    def run(self):
        try:
            self.loop()
        except Exception as e:  # noqa: BLE001 - reported by the relay
            if not self.relay.stopping:
                self.relay.errors.append("%s %s: %r" % (self.kind, self.up_state, e))
        finally:
            self.close()
            os.close(self.wake_r)
            os.close(self.wake_w)

    def loop(self):
        while not self.relay.stopping:
            poller = select.poll()
            poller.register(self.client.sock, select.POLLIN)
            poller.register(self.gateway.sock, select.POLLIN)
            poller.register(self.wake_r, select.POLLIN)
            ready = {fd for fd, _ in poller.poll(200)}
            if self.wake_r in ready:
                os.read(self.wake_r, 64)
                self.flush_injected()
            for ch, step in ((self.client, self.up), (self.gateway, self.down)):
                if ch.sock.fileno() in ready or ch.sock.pending():
                    ch._fill(time.monotonic() + 0.05)
                    while ch.sock.pending():
                        ch._fill(time.monotonic() + 0.05)
                    step()
                    if ch.eof:
                        return

    def flush_injected(self):
        with self.inject_lock:
            pending, self.inject = self.inject, []
        for pdu in pending:
            self.gateway.send(pdu)

    # --- client -> gateway
    def up(self):
        ch = self.client
        while True:
            if self.up_state == "http":
                head = _take_head(ch)
                if head is None:
                    return
                self.gateway.send(head)
                if _content_length(head) > 0:  # the second request: the channel follows
                    self.kind = "OUT" if head.startswith(b"RPC_OUT_DATA") else "IN"
                    self.up_state = "start"
            elif self.up_state == "start":
                pdu = _take_pdu(ch)
                if pdu is None:
                    return
                self.vc = self.relay.virtual_connection(pdu[32:48])
                with self.vc.lock:
                    if self.kind == "IN":
                        self.vc.in_pair = self
                    else:
                        self.vc.out_cookie = pdu[52:68]
                self.gateway.send(pdu)
                self.up_state = "pdus" if self.kind == "IN" else "raw"
            elif self.up_state == "pdus":
                pdu = _take_pdu(ch)
                if pdu is None:
                    return
                self.flush_injected()
                self.gateway.send(self.rebased_ack(pdu))
            else:
                data, ch.buffer = ch.buffer, b""
                if data:
                    self.gateway.send(data)
                return

    def rebased_ack(self, pdu):
        """The client's FlowControlAck, counted from the last switch."""
        if rts_fields(pdu) != (RTS_FLAG_OTHER_CMD, 2) or len(pdu) != 56:
            return pdu
        with self.vc.lock:
            received = struct.unpack_from("<I", pdu, 32)[0]
            rebased = max(0, received - (self.vc.base & 0xFFFFFFFF)) & 0xFFFFFFFF
            cookie = self.vc.out_cookie
        return pdu[:32] + struct.pack("<I", rebased) + pdu[36:40] + cookie

    # --- gateway -> client
    def down(self):
        ch = self.gateway
        while True:
            if self.down_state == "http":
                head = _take_head(ch)
                if head is None:
                    return
                length = _content_length(head)
                if head.startswith(b"HTTP/1.1 200") and length == rh.IN_CONTENT_LENGTH:
                    self.client.send(head)  # the OUT channel's answer: PDUs follow
                    self.down_state = "pdus"
                    continue
                body = ch.read_exact(length) if length < 65536 else b""
                self.client.send(head + body)
            else:
                pdu = _take_pdu(ch)
                if pdu is None:
                    return
                self.out_pdu(pdu)
                ch = self.gateway  # a switch replaces it

    def out_pdu(self, pdu):
        fields = rts_fields(pdu)
        if self.relay.ignored_a1:
            self.relay.note_after_a1(pdu)
        if fields == (RTS_FLAG_RECYCLE_CHANNEL, 1) and len(pdu) == 28 and self.successor is None:
            if self.relay.follow:
                self.open_successor()
            else:
                self.relay.ignored_a1 = True
                self.relay.note("A1 ignored")
        elif fields == (0, 2) and len(pdu) == 32 and self.successor is not None:
            self.successor.send(out_r2_c1())
            self.vc.in_pair.send_to_gateway_soon(out_r2_a7(self.successor_cookie))
            self.relay.note("A6")
        elif fields == (RTS_FLAG_EOF, 1) and len(pdu) == 24 and self.successor is not None:
            self.switch()
        else:
            if pdu[2] == RESPONSE:
                with self.vc.lock:
                    self.vc.received += len(pdu)
            self.client.send(pdu)

    def open_successor(self):
        """OUT_R1/A1: a new OUT channel that names the current one."""
        self.successor_cookie = rh.random_cookie()
        with self.vc.lock:
            predecessor = self.vc.out_cookie
        ch = rh.Channel(self.relay.gateway_port)
        try:
            ch.authenticate("RPC_OUT_DATA", rh.ntlm_for(self.relay.account), OUT_RECYCLE_CONTENT_LENGTH)
            ch.send(out_r1_a3(self.vc_cookie(), predecessor, self.successor_cookie))
        except BaseException:
            ch.close()
            raise
        self.successor = ch
        self.relay.note("A3")

    def switch(self):
        """OUT_R1/A10: the new channel's answer, then its PDUs."""
        new = self.successor
        head = new.read_until(b"\r\n\r\n")
        if not head.startswith(b"HTTP/1.1 200"):
            raise gw.HarnessError("new OUT channel answered %r" % head)
        self.gateway.close()
        self.gateway, self.successor = new, None
        with self.vc.lock:
            self.vc.out_cookie = self.successor_cookie
            self.vc.base = self.vc.received
        self.relay.note("switch")

    def vc_cookie(self):
        return self.relay.cookie_of(self.vc)


class RecyclingRelay:
    """Listens on 127.0.0.1 (a free port) with the gateway's certificate and
    relays every connection to the gateway on gateway_port. account is the
    (domain, user, password) the new OUT channels authenticate as. With
    follow False the relay neither passes OUT_R1/A1 on nor answers it (a
    client that ignores it) and keeps what the gateway sends after it."""

    def __init__(self, gateway_port, account, certificate, follow=True):
        self.gateway_port = gateway_port
        self.account = account
        self.follow = follow
        self.ignored_a1 = False
        self.after_a1 = []  # (PTYPE, length) of each PDU after an ignored OUT_R1/A1
        self.port = gw.free_port()
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(str(certificate))
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", self.port))
        self.listener.listen(8)
        self.listener.settimeout(0.2)
        self.stopping = False
        self.errors = []
        self.steps = []  # "A3", "A6", "switch" in the order they happened
        self.lock = threading.Lock()
        self.vcs = {}
        self.pairs = []
        self.thread = threading.Thread(target=self.accept_loop, daemon=True)

    def start(self):
        self.thread.start()
        return self

    def note(self, step):
        with self.lock:
            self.steps.append(step)

    def note_after_a1(self, pdu):
        with self.lock:
            self.after_a1.append((pdu[2], len(pdu)))

    def switches(self):
        with self.lock:
            return self.steps.count("switch")

    def virtual_connection(self, cookie):
        with self.lock:
            return self.vcs.setdefault(bytes(cookie), _VirtualConnection())

    def cookie_of(self, vc):
        with self.lock:
            return next(c for c, v in self.vcs.items() if v is vc)

    def accept_loop(self):
        while not self.stopping:
            try:
                raw, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            try:
                raw.settimeout(15.0)
                raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                pair = _Pair(self, self.context.wrap_socket(raw, server_side=True))
            except Exception as e:  # noqa: BLE001 - reported by the relay
                self.errors.append("accept: %r" % e)
                raw.close()
                continue
            with self.lock:
                self.pairs.append(pair)
            pair.thread.start()

    def stop(self):
        self.stopping = True
        self.listener.close()
        self.thread.join(10)
        with self.lock:
            pairs = list(self.pairs)
        for pair in pairs:
            pair.thread.join(10)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
