#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz programs: a few real inputs each,
one file per input, into fuzz/corpus/<program>/. Run it again after
changing it; the files are kept in the repository."""
import base64
import os
import shutil
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def write(program, name, data):
    folder = os.path.join(HERE, program)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data.encode() if isinstance(data, str) else data)


# ---- HTTP request header blocks (FreeRDP's order of headers) -----------------

def request(method, length, auth):
    return (f"{method} /rpc/rpcproxy.dll?localhost:3388 HTTP/1.1\r\n"
            "Cache-Control: no-cache\r\n"
            "Pragma: ResourceTypeUuid=44e265dd-7daf-42cd-8560-3cdb6e7a2729, "
            "SessionId=fbd9c34f-397d-471d-a109-1b08cc554624\r\n"
            "Accept: application/rpc\r\nUser-Agent: MSRPC\r\nHost: gateway\r\n"
            "Connection: Keep-Alive\r\n"
            f"Content-Length: {length}\r\nAuthorization: NTLM {auth}\r\n\r\n")


# ---- RTS PDUs (MS-RPCH 2.2.4) --------------------------------------------------

def rts(flags, commands, big_endian=False):
    e = ">" if big_endian else "<"
    body = b"".join(struct.pack(e + "I", t) + (struct.pack(e + "I", v) if isinstance(v, int) else v)
                    for t, v in commands)
    length = 20 + len(body)
    drep = b"\x00\x00\x00\x00" if big_endian else b"\x10\x00\x00\x00"
    return (bytes([5, 0, 20, 3]) + drep + struct.pack("<HHI", length, 0, 0) +
            struct.pack("<HH", flags, len(commands)) + body)


COOKIE_VC = bytes(range(16))
COOKIE_A = bytes(range(16, 32))
COOKIE_B = bytes(range(32, 48))
VERSION, COOKIE, LIFETIME, KEEPALIVE, RWS, ASSOC = 6, 3, 4, 5, 0, 12

# ---- connection-oriented RPC PDUs (C706 12.6, MS-RPCE 2.2.2) -----------------------

TSPROXY = bytes.fromhex("dd65e244af7dcd4285603cdb6e7a2729") + struct.pack("<I", 0x00030001)
NDR = bytes.fromhex("045d888aeb1cc9119fe808002b104860") + struct.pack("<I", 2)
NDR64 = bytes.fromhex("33057171babe37498319b5dbef9ccc36") + struct.pack("<I", 1)
BTFN = bytes.fromhex("2c1cb76c129840450300000000000000") + struct.pack("<I", 1)


def rpc_pdu(ptype, flags, call_id, body, auth=None, pad=0, big_endian=False):
    """Header, body, then with an auth value the padding, sec_trailer
    (NTLM, packet integrity) and the value."""
    tail = b""
    if auth is not None:
        tail = bytes(pad) + bytes([10, 5, pad, 0]) + struct.pack("<I", 0) + auth
    length = 16 + len(body) + len(tail)
    drep = b"\x00\x00\x00\x00" if big_endian else b"\x10\x00\x00\x00"
    return (bytes([5, 0, ptype, flags]) + drep + struct.pack("<HHI", length, len(auth or b""), call_id) +
            body + tail)


def bind_body(contexts, assoc_group=0):
    out = struct.pack("<HHIB3x", 4088, 4088, assoc_group, len(contexts))
    for i, (abstract, transfers) in enumerate(contexts):
        out += struct.pack("<HBx", i, len(transfers)) + abstract + b"".join(transfers)
    return out


def request_body(opnum, stub, big_endian=False, obj=None):
    e = ">" if big_endian else "<"
    return struct.pack(e + "I", len(stub)) + struct.pack("<H", 0) + struct.pack(e + "H", opnum) + (obj or b"") + stub


# ---- NTLM (MS-NLMP 2.2.1) --------------------------------------------------------

SIG = b"NTLMSSP\x00"
VERSION_FIELD = bytes([10, 0, 0x7C, 0x4F, 0, 0, 0, 0x0F])


def utf16(text):
    return text.encode("utf-16-le")


def negotiate(flags=0xE20882B7):
    return SIG + struct.pack("<II", 1, flags) + struct.pack("<HHI", 0, 0, 40) * 2 + VERSION_FIELD


def av_list(pairs):
    return b"".join(struct.pack("<HH", i, len(v)) + v for i, v in pairs) + b"\x00\x00\x00\x00"


TIMESTAMP = struct.pack("<Q", 133000000000000000)
TARGET_INFO = av_list([(2, utf16("KWQ")), (1, utf16("GATEWAY")), (4, utf16("kwq.test")),
                       (3, utf16("gateway.kwq.test")), (7, TIMESTAMP)])


def challenge():
    name = utf16("KWQ")
    head = (SIG + struct.pack("<I", 2) + struct.pack("<HHI", len(name), len(name), 56) +
            struct.pack("<I", 0xE28A8235) + bytes(range(1, 9)) + bytes(8) +
            struct.pack("<HHI", len(TARGET_INFO), len(TARGET_INFO), 56 + len(name)) + VERSION_FIELD)
    return head + name + TARGET_INFO


def authenticate():
    blob = (b"\x01\x01\x00\x00" + bytes(4) + TIMESTAMP + bytes(range(100, 108)) + bytes(4) +
            av_list([(2, utf16("KWQ")), (1, utf16("GATEWAY")), (7, TIMESTAMP), (6, struct.pack("<I", 2)),
                     (9, utf16("HTTP/gateway"))]) + bytes(4))
    fields = [utf16(""), utf16("alice"), utf16("TESTCLIENT"), bytes(24), bytes(range(200, 216)) + blob,
              bytes(range(50, 66))]
    offset, layout, payload = 88, {}, b""
    for i, f in enumerate(fields):
        layout[i] = struct.pack("<HHI", len(f), len(f), offset)
        offset += len(f)
        payload += f
    # Descriptor order: LM, NT, domain, user, workstation, session key.
    head = (SIG + struct.pack("<I", 3) + layout[3] + layout[4] + layout[0] + layout[1] + layout[2] + layout[5] +
            struct.pack("<I", 0xE2888235) + VERSION_FIELD + bytes(16))
    return head + payload


# ---- SPNEGO (RFC 4178) -------------------------------------------------------------

def der(tag, content):
    n = len(content)
    if n < 0x80:
        return bytes([tag, n]) + content
    size = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([tag, 0x80 | len(size)]) + size + content


OID_SPNEGO = bytes([0x2B, 0x06, 0x01, 0x05, 0x05, 0x02])
OID_NTLM = bytes([0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x02, 0x0A])
OID_KERBEROS = bytes([0x2A, 0x86, 0x48, 0x86, 0xF7, 0x12, 0x01, 0x02, 0x02])


def neg_token_init(mechs, token):
    fields = der(0xA0, der(0x30, b"".join(der(0x06, m) for m in mechs)))
    if token is not None:
        fields += der(0xA2, der(0x04, token))
    return der(0x60, der(0x06, OID_SPNEGO) + der(0xA0, der(0x30, fields)))


def neg_token_resp(state=None, mech=None, token=None, mic=None):
    fields = b""
    if state is not None:
        fields += der(0xA0, der(0x0A, bytes([state])))
    if mech is not None:
        fields += der(0xA1, der(0x06, mech))
    if token is not None:
        fields += der(0xA2, der(0x04, token))
    if mic is not None:
        fields += der(0xA3, der(0x04, mic))
    return der(0xA1, der(0x30, fields))


def buffers(*items):
    """The message layout of fuzz_sspimessage: count, then per buffer a
    layout byte, a length byte and the content."""
    out = bytes([len(items)])
    for layout, content in items:
        out += bytes([layout, len(content)]) + content
    return out


DATA, TOKEN, PADDING, READONLY, NOMEM = 1, 2, 3, 4, 16


# ---- TsProxy requests (MS-TSGU, in the shape FreeRDP 2 sends them) -------

TUNNEL_HANDLE = bytes.fromhex("00000000 5119fbd5 ba341d27 c3f58b33 5b98a944")
VERSIONCAPS = bytes.fromhex("43560000 43560000 00000200 52544356 04000200 01000000 0100 0100 0000 0000"
                            "01000000 01000000 01000000 1f000000")
CREATE_TUNNEL = VERSIONCAPS + bytes.fromhex(
    "8ae31371 02f43671 01000400 01000000 02402800 dd65e244 af7dcd42 85603cdb 6e7a2729 01000300"
    "045d888a eb1cc911 9fe80800 2b104860 02000000")
AUTHORIZE_TUNNEL = TUNNEL_HANDLE + bytes.fromhex(
    "52510000 52510000 00000200 00000000 04000200 0b000000 08000200 00000000 0b000000 00000000 0b000000") + \
    utf16("TESTCLIENT\0") + bytes.fromhex("0000 00000000")
MAKE_TUNNEL_CALL = TUNNEL_HANDLE + bytes.fromhex("01000000 52470000 52470000 00000200 01000000")
CREATE_CHANNEL = TUNNEL_HANDLE + bytes.fromhex(
    "00000200 01000000 00000000 0000 0000 03003d0d 01000000 04000200 07000000 00000000 07000000") + \
    utf16("rdhost\0")
REAUTH = bytes.fromhex("50520000 50520000 00000200 00000000 8877665544332211 43560000 43560000 04000200"
                       "52544356 08000200 01000000 0100 0100 0000 0000 01000000 01000000 01000000 1f000000")
AUTH = bytes.fromhex("54400000 54400000 00000200 52544356 04000200 01000000 0100 0100 0000 0000"
                     "04000000 08000200 01000000 01000000 01000000 1f000000 04000000 deadbeef")
CONSENT = bytes.fromhex(
    "50430000 50430000 04000200 00000000 00000000 00000000 33221100 5544 7766 8899aabbccddeeff 08000200"
    "01000000 01000000 01000000 01000000 0c000200 52544356 10000200 01000000 0100 0100 0000 0000"
    "01000000 01000000 01000000 0d000000 01000000 01000000 06000000 14000200 06000000 00000000 03000000") + \
    utf16("OK\0")


def send_to_server(*buffers):
    body = b"".join(buffers)
    return (TUNNEL_HANDLE + struct.pack(">II", len(body) + 4 * len(buffers), len(buffers)) +
            b"".join(struct.pack(">I", len(b)) for b in buffers) + body)


def tsproxy_pdu(opnum, call_id, stub):
    """A signed request PDU as FreeRDP frames it: the stub padded to 4, the
    security trailer and a 16-byte verifier."""
    pad = (4 - len(stub) % 4) % 4
    length = 24 + len(stub) + pad + 8 + 16
    return (bytes([5, 0, 0, 3, 0x10, 0, 0, 0]) + struct.pack("<HHIIHH", length, 16, call_id, len(stub), 0, opnum) +
            stub + bytes(pad) + bytes([10, 5, pad, 0]) + bytes(4) + bytes.fromhex("01000000") + bytes(12))


# The first byte of a fuzz_tsproxyrequest input: the operation's index in
# (1, 2, 3, 4, 6, 7, 8, 9), 0x08 big-endian, 0x10 a whole PDU follows.
OPNUM_INDEX = {1: 0, 2: 1, 3: 2, 4: 3, 6: 4, 7: 5, 8: 6, 9: 7}
WHOLE_PDU = 0x10

# ---- calls of the administration interface (Thrift binary protocol) ---------

def thrift_call(name, body=b"\x00", seqid=1, strict=True):
    encoded = name.encode()
    if strict:
        return struct.pack(">Ii", 0x80010001, len(encoded)) + encoded + struct.pack(">i", seqid) + body
    return struct.pack(">i", len(encoded)) + encoded + struct.pack(">bi", 1, seqid) + body


def thrift_string(field_id, text):
    data = text.encode() if isinstance(text, str) else text
    return struct.pack(">bhi", 11, field_id, len(data)) + data


def thrift_list(field_id, element_type, elements):
    return struct.pack(">bhbi", 15, field_id, element_type, len(elements)) + b"".join(elements)


def main():
    for program in os.listdir(HERE):
        if os.path.isdir(os.path.join(HERE, program)):
            shutil.rmtree(os.path.join(HERE, program))

    neg64 = base64.b64encode(negotiate()).decode()
    write("httpheader", "in-negotiate", request("RPC_IN_DATA", 0, neg64))
    write("httpheader", "in-authenticate", request("RPC_IN_DATA", 1073741824, base64.b64encode(authenticate()).decode()))
    write("httpheader", "out-negotiate", request("RPC_OUT_DATA", 76, neg64))
    write("httpheader", "odd-values", "GET x /rpc/rpcproxy.dll?h:1\r\nContent-Length:   -2147483649x\r\n"
                                      "authorization:\tNegotiate YII=\r\nX: y\r\n\r\n")
    write("httpheader", "not-found", "GET / HTTP/1.1\r\nHost: gateway\r\n\r\n")
    write("httpheader", "empty-line", "\r\n")
    write("httpheader", "pipelined", request("RPC_IN_DATA", 0, neg64) + "GET / HTTP/1.1\r\nHost: gateway\r\n\r\n"
          + "\r\n\r\n" + request("RPC_OUT_DATA", 76, neg64))

    b1 = rts(0, [(VERSION, 1), (COOKIE, COOKIE_VC), (COOKIE, COOKIE_A), (LIFETIME, 1073741824),
                 (KEEPALIVE, 300000), (ASSOC, COOKIE_B)])
    write("rts", "conn-b1", b1)
    write("rts", "conn-b1-big-endian", rts(0, [(VERSION, 1), (COOKIE, COOKIE_VC), (COOKIE, COOKIE_A),
                                                (LIFETIME, 1073741824), (KEEPALIVE, 300000), (ASSOC, COOKIE_B)],
                                            big_endian=True))
    write("rts", "conn-a1", rts(0, [(VERSION, 1), (COOKIE, COOKIE_VC), (COOKIE, COOKIE_B), (RWS, 65536)]))
    write("rts", "in-r1-a1", rts(4, [(VERSION, 1), (COOKIE, COOKIE_VC), (COOKIE, COOKIE_A), (COOKIE, COOKIE_B),
                                     (LIFETIME, 1073741824), (KEEPALIVE, 300000)]))
    write("rts", "out-r1-a3", rts(4, [(VERSION, 1), (COOKIE, COOKIE_VC), (COOKIE, COOKIE_A), (COOKIE, COOKIE_B),
                                      (RWS, 65536)]))
    write("rts", "keepalive", rts(2, [(KEEPALIVE, 300000)]))
    write("rts", "ping", rts(1, []))
    write("rts", "flow-control-ack", rts(2, [(13, 3), (1, struct.pack("<II", 4096, 61440) + COOKIE_B)]))
    write("rts", "in-r1-a5", rts(0, [(COOKIE, COOKIE_B)]))
    write("rts", "out-r1-a7", rts(0x10, [(13, 3), (VERSION, 1), (COOKIE, COOKIE_B)]))
    write("rts", "out-r1-a11", rts(0, [(10, b"")]))
    write("rts", "out-r2-c1", rts(1, [(7, b"")]))

    signature = bytes([1, 0, 0, 0]) + bytes(range(12))
    write("rpcpdu", "bind-freerdp", rpc_pdu(11, 0x17, 2, bind_body([(TSPROXY, [NDR]), (TSPROXY, [BTFN])]),
                                            negotiate(0xE2088297)))
    write("rpcpdu", "bind-three-syntaxes", rpc_pdu(11, 0x17, 2, bind_body([(TSPROXY, [NDR]), (TSPROXY, [NDR64]),
                                                                             (TSPROXY, [BTFN])])))
    write("rpcpdu", "bind-many-transfers", rpc_pdu(11, 0x17, 2, bind_body([(TSPROXY, [NDR64, BTFN, NDR])]),
                                                   bytes(8), pad=4))
    write("rpcpdu", "alter-context", rpc_pdu(14, 0x03, 3, bind_body([(TSPROXY, [NDR])], 1)))
    write("rpcpdu", "auth3", rpc_pdu(16, 0x13, 2, struct.pack("<HH", 4088, 4088), authenticate()))
    write("rpcpdu", "request-signed", rpc_pdu(0, 0x03, 5, request_body(1, bytes(range(30))), signature, pad=2))
    write("rpcpdu", "request-object", rpc_pdu(0, 0x83, 6, request_body(4, bytes(8), obj=bytes(range(16))),
                                              signature))
    write("rpcpdu", "request-big-endian", rpc_pdu(0, 0x03, 7, request_body(9, bytes(12), True), big_endian=True))
    write("rpcpdu", "plan-parameters", struct.pack("<HHBB", 10000, 4088, 24, 4) + bytes(12))

    write("base64", "negotiate", neg64)
    write("base64", "padded", base64.b64encode(b"ab").decode() + "\r\n")
    write("base64", "stops-early", "TlRM*TVNTUA")

    write("ntlmmessages", "negotiate", negotiate())
    write("ntlmmessages", "negotiate-head-only", negotiate()[:16])
    write("ntlmmessages", "challenge", challenge())
    write("ntlmmessages", "authenticate", authenticate())
    write("ntlmmessages", "av-list", TARGET_INFO)

    init = neg_token_init([OID_NTLM], negotiate())
    write("spnego", "neg-token-init", init)
    write("spnego", "neg-token-init-kerberos-first", neg_token_init([OID_KERBEROS, OID_NTLM], b"\x6e\x00"))
    write("spnego", "neg-token-resp-challenge", neg_token_resp(1, OID_NTLM, challenge()))
    write("spnego", "neg-token-resp-authenticate", neg_token_resp(token=authenticate(), mic=bytes(range(16))))

    write("sspiaccept", "ntlm-negotiate", b"\x00" + negotiate())
    write("sspiaccept", "ntlm-negotiate-sealing", b"\x0c" + negotiate())
    write("sspiaccept", "ntlm-own-buffer", b"\x02\x80" + negotiate())
    write("sspiaccept", "negotiate-spnego", b"\x01" + init)
    write("sspiaccept", "negotiate-raw-ntlm", b"\x11" + negotiate())
    write("sspiaccept", "negotiate-kerberos-first", b"\x01" + neg_token_init([OID_KERBEROS, OID_NTLM], None))

    write("sspiauthenticate", "ntlm-real", b"\x02\xff\xff")
    write("sspiauthenticate", "ntlm-real-sealing", b"\x0e\xff\xff")
    write("sspiauthenticate", "spnego-real", b"\x03\xff\xff")
    write("sspiauthenticate", "ntlm-real-no-mic", b"\x12\xff\xff")
    write("sspiauthenticate", "ntlm-mic-changed", b"\x02\xff\xff" + struct.pack("<HB", 72, 0x5A))
    write("sspiauthenticate", "ntlm-cut", b"\x02" + struct.pack("<H", 64))
    write("sspiauthenticate", "ntlm-made", b"\x00" + authenticate())
    write("sspiauthenticate", "spnego-made", b"\x01" + neg_token_resp(token=authenticate()))

    # fuzz_rpcsecurity: a choice byte (bits 0-1 the step: bind, auth3,
    # request, answer; bit 2 privacy; bit 3 change the real PDU), then the
    # PDU or the changes (new length, 0xffff unchanged; offset and byte pairs).
    def rpcsec(name, step, privacy=False, changes=None, pdu=None):
        choice = step | (4 if privacy else 0)
        if pdu is not None:
            write("rpcsecurity", name, bytes([choice]) + pdu)
            return
        length, pairs = changes or (0xFFFF, [])
        write("rpcsecurity", name, bytes([choice | 8]) + struct.pack("<H", length) +
              b"".join(struct.pack("<HB", at, value) for at, value in pairs))

    BIND, AUTH3, REQUEST, ANSWER = range(4)
    for step, label in ((BIND, "bind"), (AUTH3, "auth3"), (REQUEST, "request"), (ANSWER, "answer")):
        rpcsec(label + "-real", step)
        rpcsec(label + "-real-privacy", step, privacy=True)
    rpcsec("bind-other-level", BIND, changes=(0xFFFF, [(73, 6)]))
    rpcsec("auth3-cut", AUTH3, changes=(100, []))
    rpcsec("request-tampered-stub", REQUEST, changes=(0xFFFF, [(30, 0x5A)]))
    rpcsec("request-tampered-sealed", REQUEST, privacy=True, changes=(0xFFFF, [(24, 0x80)]))
    rpcsec("request-short-auth-length", REQUEST, changes=(0xFFFF, [(10, 8)]))
    rpcsec("request-long-auth-length", REQUEST, changes=(0xFFFF, [(10, 60)]))
    rpcsec("request-pad-beyond-stub", REQUEST, changes=(0xFFFF, [(58, 33)]))
    rpcsec("request-other-context", REQUEST, changes=(0xFFFF, [(60, 1)]))
    rpcsec("request-as-alter-context", REQUEST, changes=(0xFFFF, [(2, 14)]))
    rpcsec("request-as-auth3", REQUEST, changes=(0xFFFF, [(2, 16)]))
    rpcsec("request-without-verifier", REQUEST, pdu=rpc_pdu(0, 0x03, 2, request_body(1, bytes(range(30)))))
    rpcsec("answer-long-frag-length", ANSWER, changes=(0xFFFF, [(8, 0xFF), (9, 0xFF)]))
    rpcsec("answer-short", ANSWER, changes=(20, []))
    rpcsec("answer-as-bind-ack", ANSWER, changes=(0xFFFF, [(2, 12)]))
    rpcsec("bind-made", BIND, pdu=rpc_pdu(11, 0x17, 2, bind_body([(TSPROXY, [NDR])]), negotiate(0xE2088297)))
    rpcsec("auth3-made", AUTH3, pdu=rpc_pdu(16, 0x13, 2, struct.pack("<HH", 4088, 4088), authenticate()))

    write("sspimessage", "client-signed", b"\x02" + buffers((DATA, b"ping"), (TOKEN, bytes(16))))
    write("sspimessage", "client-sealed-rpc", b"\x03" + buffers((DATA | READONLY, bytes(16)), (DATA, b"stub data"),
                                                                 (TOKEN, bytes(16)), (PADDING, bytes(4))))
    write("sspimessage", "forged-signature", b"\x00" + buffers((DATA, b"ping"), (TOKEN, bytes([1] + [0] * 15))))
    write("sspimessage", "forged-sealed", b"\x01" + buffers((DATA, b"secret"), (TOKEN, bytes([1] + [7] * 15))))
    write("sspimessage", "short-token", b"\x01" + buffers((DATA, b"x"), (TOKEN, bytes(8))))
    write("sspimessage", "data-without-memory", b"\x00" + buffers((DATA | NOMEM, b"abc"), (TOKEN, bytes(16))))

    def tsproxy(name, opnum, stub):
        write("tsproxyrequest", name, bytes([OPNUM_INDEX[opnum]]) + stub)

    tsproxy("create-tunnel", 1, CREATE_TUNNEL)
    tsproxy("create-tunnel-reauth", 1, REAUTH)
    tsproxy("create-tunnel-auth", 1, AUTH)
    tsproxy("create-tunnel-consent-answer", 1, CONSENT)
    tsproxy("authorize-tunnel", 2, AUTHORIZE_TUNNEL)
    tsproxy("make-tunnel-call", 3, MAKE_TUNNEL_CALL)
    tsproxy("create-channel", 4, CREATE_CHANNEL)
    tsproxy("close-channel", 6, TUNNEL_HANDLE)
    tsproxy("send-to-server", 9, send_to_server(b"hello"))
    tsproxy("send-to-server-three", 9, send_to_server(b"a", b"bc", b"def"))
    write("tsproxyrequest", "make-tunnel-call-big-endian", bytes([OPNUM_INDEX[3] | 0x08]) + TUNNEL_HANDLE +
          bytes.fromhex("00000001 00004752 00004752 00020000 00000001"))
    write("tsproxyrequest", "pdu-create-tunnel", bytes([WHOLE_PDU]) + tsproxy_pdu(1, 2, CREATE_TUNNEL))
    write("tsproxyrequest", "pdu-send-to-server", bytes([WHOLE_PDU]) + tsproxy_pdu(9, 7, send_to_server(b"hello")))

    write("admincall", "version", thrift_call("getServerVersion"))
    write("admincall", "version-old-header", thrift_call("getServerVersion", strict=False))
    auth = struct.pack(">bhb", 2, 1, 0) + thrift_string(2, "admin") + thrift_string(3, ".") + \
        thrift_string(4, "Adm1n-Pass") + thrift_string(5, "") + b"\x00"
    write("admincall", "logon-then-statistic", thrift_call("logon", struct.pack(">bh", 12, 1) + auth + b"\x00") +
          thrift_call("getServerStatistic", seqid=2))
    write("admincall", "unknown-method", thrift_call("noSuchMethod", thrift_string(1, "x") + b"\x00"))
    write("admincall", "start-server", thrift_call("startServer", struct.pack(">bhh", 6, 1, 443) + b"\x00"))
    utf16 = base64.b64encode("Allow Users".encode("utf-16-le") + b"\0\0")
    policy = struct.pack(">bhi", 8, 1, 1) + thrift_string(2, utf16) + struct.pack(">bhh", 6, 3, 1) + \
        thrift_list(6, 11, [struct.pack(">i", 4) + b"QQA="]) + b"\x00"
    write("admincall", "set-policy", thrift_call("setServerPolicy", struct.pack(">bh", 12, 1) +
                                                 thrift_list(1, 12, [policy]) + thrift_list(2, 12, []) + b"\x00\x00"))
    write("admincall", "upload-pfx", thrift_call("uploadGivenPfx", thrift_string(1, base64.b64encode(bytes(range(64))))
                                                 + thrift_string(2, "pw") + b"\x00"))


if __name__ == "__main__":
    main()
