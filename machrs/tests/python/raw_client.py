"""An independent client of the helper's RPC: it builds the raw records
itself (struct, socket, SCM_RIGHTS) and checks the replies byte for byte, as
the sender wrote them (a receiving port layer renames ports and rewrites
received dispositions; this client does not).
Usage: raw_client.py <service socket path>. Exit status 0 when all hold."""
import array
import os
import socket
import struct
import sys

MOVE_SEND, COPY_SEND, MAKE_SEND, MAKE_SEND_ONCE, MOVE_SEND_ONCE = 17, 19, 20, 21, 18
COMPLEX = 0x80000000


def header(bits, size, msg_id, reply=True):
    return struct.pack('<IIIIIi', bits, size, 0, 1 if reply else 0, 0, msg_id)


def mach_string(text, limit):
    raw = text.encode()[:limit - 1] + b'\0'
    return struct.pack('<I', len(raw)) + raw + b'\0' * (-len(raw) % 4)


def port(disposition):
    return struct.pack('<IIHBB', 0, 0, 0, disposition, 0)


def send(sock, data, fds):
    sock.sendmsg([data], [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array('i', fds))] if fds else [])


def receive(sock, size=4096):
    fds = array.array('i')
    data, anc, _, _ = sock.recvmsg(size, socket.CMSG_LEN(16 * 4))
    for level, kind, payload in anc:
        if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
            fds.frombytes(payload[:len(payload) - len(payload) % 4])
    return data, list(fds)


def call(dest, data, fds):
    """A request with a send-once reply right: a fresh pair whose far end
    travels first and is closed here."""
    mine, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    send(dest, data, [theirs.fileno()] + fds)
    theirs.close()
    reply = receive(mine)
    mine.close()
    return reply


def check(cond, what):
    if not cond:
        print('FAILED:', what)
        sys.exit(1)


service = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
service.connect(sys.argv[1])

# Service 200: bare request -> OpenSessionReply with one make-send descriptor.
data, fds = call(service, header(COPY_SEND | MAKE_SEND_ONCE << 8, 24, 200), [])
bits, size, _, _, _, msg_id = struct.unpack('<IIIIIi', data[:24])
check(msg_id == 300 and size == 40 and len(data) == 40 and bits & COMPLEX, 'OpenSessionReply header %r' % (data,))
count, = struct.unpack('<I', data[24:28])
_, _, _, disposition, kind = struct.unpack('<IIHBB', data[28:40])
check(count == 1 and disposition == MAKE_SEND and kind == 0 and len(fds) == 1, 'session descriptor')
session = socket.socket(fileno=fds[0])

# Session 201: ConvertVolumeRequest with a file and a delegate.
log_r, log_w = os.pipe()
delegate_mine, delegate_theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
body = struct.pack('<I', 2) + port(MOVE_SEND) + port(MAKE_SEND)
body += mach_string('c' * 100, 64) + mach_string('disk7s1', 2048)
request = header(COPY_SEND | MAKE_SEND_ONCE << 8 | COMPLEX, 24 + len(body), 201) + body
data, fds = call(session, request, [log_w, delegate_theirs.fileno()])
check(struct.unpack('<IIIIIii', data[:28])[5:] == (301, 0) and len(data) == 28, 'convert ErrorReply %r' % (data,))
os.close(log_w)
delegate_theirs.close()
check(os.read(log_r, 100) == b'written by the helper', 'the file travelled as a file port')

# The delegate's three one-way messages.
expected = [(200, mach_string('Converting ' + 'c' * 63, 1024)),
            (201, struct.pack('<d', 0.25)),
            (202, struct.pack('<i', 0) + mach_string('done', 1024))]
for want_id, want_body in expected:
    data, fds = receive(delegate_mine)
    bits, size, remote, local, voucher, msg_id = struct.unpack('<IIIIIi', data[:24])
    check(msg_id == want_id and data[24:] == want_body and size == len(data) and local == 0
          and bits == COPY_SEND, 'delegate message %d: %r' % (want_id, data))

# An unknown id: ErrorReply 304, code 1.
data, _ = call(session, header(COPY_SEND | MAKE_SEND_ONCE << 8, 24, 204), [])
check(struct.unpack('<ii', data[20:28]) == (304, 1) and len(data) == 28, 'unknown id')

# ConvertVolumeRequest with one descriptor: code 2.
body = struct.pack('<I', 1) + port(MAKE_SEND) + mach_string('x', 64)
extra_mine, extra_theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
data, _ = call(session, header(COPY_SEND | MAKE_SEND_ONCE << 8 | COMPLEX, 24 + len(body), 201) + body,
               [extra_theirs.fileno()])
check(struct.unpack('<ii', data[20:28]) == (301, 2), 'one descriptor')
extra_theirs.close()
extra_mine.settimeout(10)
check(extra_mine.recv(16) == b'', 'the server gave the carried right up')

# A text without its NUL: code 2.
body = struct.pack('<I', 1) + port(MAKE_SEND) + struct.pack('<I', 4) + b'abcd'
extra_mine, extra_theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
data, _ = call(session, header(COPY_SEND | MAKE_SEND_ONCE << 8 | COMPLEX, 24 + len(body), 203) + body,
               [extra_theirs.fileno()])
check(struct.unpack('<ii', data[20:28]) == (303, 2), 'missing NUL')
print('ok')
