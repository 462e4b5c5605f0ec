#!/usr/bin/env python3
"""Writes the seed corpus: one valid packet per type for each fuzz target,
plus one call's whole sequence. Run from anywhere; rewrites fuzz/corpus/."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
REGISTER, USER_LIST, HELLO, CALL, CALL_REQUEST, DATA, END_CALL, TERMINATE, CRL = 0, 1, 2, 3, 4, 5, 7, 8, 9
FEATURES, CONF_INVITE, CONF_MEMBERS, CONF_LINK, CONF_FRAME, CONF_LEAVE = 10, 11, 12, 13, 14, 15
CONFERENCES = struct.pack(">I", 1)
MARKER = b"OVKSTRM1"
E2E_OFFER = b"OVE2ETL1"
E2E_ANSWER = b"OVE2ETA1"
NAMES = b"OVNAMES1"


def packet(ptype, status=0, src=0, dest=0, length=0, payload=b""):
    head = struct.pack(">BBBBii", ptype, status, 0, 0, src, dest) + struct.pack("<HH", length, 0)
    return (head + payload).ljust(1024, b"\0")


def trimmed(rec):
    """The record without trailing zeros: the server zero-fills what is missing."""
    n = len(rec.rstrip(b"\0")) or 1
    return rec[:n]


def server_op(conn, rec, action=0):
    rec = trimmed(rec)
    return bytes([action << 2 | conn]) + struct.pack(">H", len(rec) - 1) + rec


# Action bit 1 of a server op: the step runs with one registration per
# certificate allowed (connections 0 and 2 share one, 1 and 3 another).
CAPPED = 2


def client_record(rec):
    rec = trimmed(rec)
    n = len(rec)
    return bytes([n >> 8, n & 0xFF]) + rec


def write(target, name, data, limit=1024):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    assert len(data) <= limit, name
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


# Server: connections 0 and 1 are registered as ids 1 and 2; 2 and 3 are not.
call = server_op(0, packet(CALL, src=1, dest=2, payload=MARKER))
answer = server_op(1, packet(CALL_REQUEST, status=1, src=2, dest=1, payload=MARKER + bytes(range(1, 17))))
data = server_op(0, packet(DATA, src=1, dest=2, length=5, payload=b"hello"))
server = {
    "register": server_op(2, packet(REGISTER)),
    "user_list": server_op(0, packet(USER_LIST, src=1, dest=4242)),
    "hello": server_op(2, packet(HELLO, payload=b"Pmfg")),
    "call": call,
    "call_request": call + answer,
    "data": data,
    "end_call": server_op(0, packet(END_CALL, src=1, dest=2)),
    "terminate": server_op(3, packet(TERMINATE)),
    "unknown_type": server_op(2, packet(16, payload=b"text")),
    # The CRLs (three packets with traces on, none with them off) for a
    # registered client; the refusal for one that is not.
    "crl_request": server_op(0, packet(CRL, src=1, dest=4242)),
    "crl_request_untraced": server_op(0, packet(CRL, src=1, dest=4242), action=1),
    "crl_refused": server_op(2, packet(CRL, src=1, dest=4242)),
    # A REGISTER on a connection that holds an id already, again and again.
    "register_repeated": server_op(0, packet(REGISTER)) * 15,
    # Connection 2 shares connection 0's certificate: refused at a cap of one,
    # registered at the default; then 3 the same against 1.
    "register_capped": server_op(2, packet(REGISTER), action=CAPPED) + server_op(2, packet(REGISTER))
    + server_op(3, packet(REGISTER), action=CAPPED | 1) + server_op(3, packet(REGISTER)),
    "stop_byte": server_op(2, b"\x07"),
    "sequence": server_op(2, packet(HELLO, payload=b"Pmfg")) + server_op(2, packet(REGISTER)) + call
    + answer + data + server_op(1, packet(DATA, src=2, dest=1, length=3, payload=b"hey"))
    + server_op(1, packet(END_CALL, src=2, dest=1)) + bytes([0xFC]) + data + server_op(0, packet(TERMINATE)),
    # The registry filled to id 98: connection 2 gets the last id, 3 is refused.
    "registry_full": bytes([61 << 2]) + server_op(2, packet(REGISTER)) + server_op(3, packet(REGISTER))
    + server_op(2, packet(USER_LIST, src=99)),
    # The user list with names: of the two registered (one name with a byte
    # the trace must not show, one certificate without a subject), then of a
    # full registry.
    "user_list_names": server_op(0, packet(USER_LIST, src=1, payload=NAMES)),
    "user_list_names_full": bytes([61 << 2]) + server_op(2, packet(REGISTER))
    + server_op(2, packet(USER_LIST, src=99, payload=NAMES)),
    # The fillers' names (each of the longest length) take several names packets.
    "user_list_names_two_packets": bytes([61 << 2])
    + server_op(0, packet(USER_LIST, src=1, payload=NAMES)),
    # Servlets that end (op 63) in a call, and while a caller waits for the
    # callee's answer, and as the waiting caller.
    "leave_in_call": call + answer + bytes([63 << 2 | 0, 63 << 2 | 1]),
    "callee_leaves_unanswered": call + bytes([63 << 2 | 1]),
    "caller_leaves_unanswered": call + bytes([63 << 2 | 0]),
    # A servlet closed in a call because its certificate was revoked (op 60):
    # the other end's departure notice says so.
    "leave_revoked_in_call": call + answer + bytes([60 << 2 | 0]),
}
# Conferences: both registered connections announce them, 1 makes conference
# 1 by inviting 2, who joins; a frame, a link and a leave follow.
features = server_op(0, packet(FEATURES, src=1, payload=CONFERENCES)) + server_op(
    1, packet(FEATURES, src=2, payload=CONFERENCES))
conference = features + server_op(0, packet(CONF_INVITE, src=1, dest=2, payload=struct.pack(">I", 0))) + server_op(
    1, packet(CONF_INVITE, status=1, src=2, dest=1, payload=struct.pack(">I", 1) + bytes(range(16))))
server.update({
    "features": server_op(0, packet(FEATURES, src=1, payload=CONFERENCES)),
    "features_refused": server_op(2, packet(FEATURES, src=1, payload=CONFERENCES)),
    "conference_invite_unavailable": features + server_op(0, packet(CONF_INVITE, src=1, dest=50)),
    "conference": conference + server_op(0, packet(CONF_FRAME, src=1, dest=1, length=5, payload=b"hello"))
    + server_op(0, packet(CONF_FRAME, src=1, dest=1, length=5, payload=b"again"), action=1)
    + server_op(1, packet(CONF_LINK, src=2, dest=1, length=3, payload=b"key"))
    + server_op(1, packet(CONF_LEAVE, src=2, dest=1)),
    # A conference grown out of a call, a third connection invited, who
    # declines; then one that goes while invited.
    "conference_from_call": call + answer + features + server_op(2, packet(REGISTER))
    + server_op(2, packet(FEATURES, src=3, payload=CONFERENCES))
    + server_op(0, packet(CONF_INVITE, src=1, dest=3)) + server_op(
        2, packet(CONF_INVITE, src=3, dest=1, payload=struct.pack(">I", 1) + bytes(16) + b"\x01"))
    + server_op(1, packet(CONF_INVITE, src=2, dest=3, payload=struct.pack(">I", 1)))
    + bytes([63 << 2 | 2]) + server_op(0, packet(CONF_LEAVE, src=1, dest=1)),
    # Members whose servlets end, one as revoked.
    "conference_departures": conference + bytes([60 << 2 | 1, 63 << 2 | 0]),
    "conference_members_from_a_client": server_op(0, packet(CONF_MEMBERS, status=1, src=1, dest=4242)),
})
for name, blob in server.items():
    write("server_packet", name, blob)

# Client: its id is 0 (no registration without a server); the peer is 7.
req = client_record(packet(CALL_REQUEST, status=1, src=7, dest=0, payload=MARKER))
client = {
    "hello": client_record(packet(HELLO, payload=b"Pmfg")),
    "call_request": req,
    "call_answer": b"\xff\x07" + client_record(packet(CALL, status=1, src=7, payload=MARKER + bytes(range(1, 17)))),
    "call_refused": b"\xff\x07" + client_record(packet(CALL, status=0, src=4242)),
    "data": req + client_record(packet(DATA, src=7, length=21, payload=bytes(range(0x41, 0x41 + 21)))),
    "end_call": client_record(packet(END_CALL, src=7)),
    # A call taken, ended by an END_CALL from someone else (nothing) and by
    # the peer's, then the next call taken and its data read.
    "call_ended_then_again": req + client_record(packet(END_CALL, src=9))
    + client_record(packet(END_CALL, src=7)) + req
    + client_record(packet(DATA, src=7, length=5, payload=b"again")),
    "terminate": client_record(packet(TERMINATE)),
    "short_record": bytes([0x80 | 100]) + bytes(100),
    "unknown_type": client_record(packet(9, payload=b"text")),
    "sequence": b"\xff\x07" + client_record(packet(CALL, status=1, src=7)) + b"\xfe\x05hello"
    + client_record(packet(DATA, src=7, length=5, payload=b"abcde")) + req
    + client_record(packet(DATA, src=9, length=5, payload=b"abcde")) + client_record(packet(TERMINATE)),
}
# Authenticated calls: the offer taken as callee and a ClientHello-like
# start fed to its channel; the caller's answer that takes the offer, then
# DATA for its channel.
e2e_req = client_record(packet(CALL_REQUEST, status=1, src=7, payload=MARKER + bytes(24) + E2E_OFFER))
hello_start = bytes([0x16, 0x03, 0x01, 0x00, 0x40, 0x01, 0x00, 0x00, 0x3c, 0x03, 0x03]) + bytes(range(32))
client["e2e_callee_data"] = e2e_req + client_record(packet(DATA, src=7, length=len(hello_start), payload=hello_start))
client["e2e_caller_answer"] = b"\xff\x07" + client_record(
    packet(CALL, status=1, src=7, payload=bytes(32) + E2E_ANSWER)) + client_record(
    packet(DATA, src=7, length=5, payload=bytes([0x15, 0x03, 0x03, 0x00, 0x02]))) + b"\xfe\x05hello"
for name, blob in client.items():
    write("client_listener", name, blob)

# The e2e DATA path under relay faults (fuzz/e2e_faults_fuzz.cpp): ops after a completed handshake;
# low 3 bits the op, bit 3 the direction. 0xff first: raw handshake bytes.
SEND, DELIVER, FLIP, DROP, TWICE, SWAP, INJECT, CLOSE = range(8)
BACK = 0x08
e2e = {
    "lines_both_ways": bytes([SEND, 1, DELIVER, SEND | BACK, 2, DELIVER | BACK, SEND, 240, DELIVER,
                              DELIVER, DELIVER, DELIVER, CLOSE, DELIVER]),
    "flip": bytes([SEND, 3, SEND, 3, DELIVER, FLIP, 0, 40, 0x10, DELIVER]),
    "replay": bytes([SEND, 3, TWICE, SEND, 1, DELIVER]),
    "drop": bytes([SEND, 3, SEND, 3, DROP, DELIVER]),
    "swap": bytes([SEND, 3, SEND, 3, SWAP, DELIVER, DELIVER]),
    "inject": bytes([SEND, 1, DELIVER, INJECT, 5, 0x17, 0x03, 0x03, 0x00, 0x10]),
    "cut_short": bytes([SEND, 1, DELIVER, CLOSE, DROP, CLOSE | 0x10 | BACK]),
    "handshake_bytes": b"\xff\x16\x03\x01\x00\x30\x01\x00\x00\x2c\x03\x03" + bytes(range(32)) + b"\x00\x00\x02\x13\x01\x01\x00",
}
for name, blob in e2e.items():
    write("e2e_faults", name, blob)

# The record path of an established channel (fuzz/e2e_data_fuzz.cpp): the
# relay keeps order. Ops: low 3 bits, bit 3 the direction.
LINE, NEXT, ALL_ONE_WAY, BYTES, LONGEST, ALL, EMPTY = range(7)
e2e_data = {
    "lines_both_ways": bytes([LINE, 1, NEXT, LINE | BACK, 2, NEXT | BACK, LINE, 255, ALL_ONE_WAY]),
    "crossing": bytes([LINE, 90, LINE | BACK, 90, NEXT, NEXT | BACK, LINE, 80, ALL]),
    "bytes_and_newline": bytes([BYTES, 5]) + b"hi\x00\xff!" + bytes([BYTES, 3]) + b"a\nb" + bytes([NEXT, EMPTY, ALL]),
    "too_long": bytes([LONGEST, LINE, 3, ALL_ONE_WAY, LONGEST | BACK, ALL]),
}
for name, blob in e2e_data.items():
    write("e2e_data", name, blob)

# A conference member's receiving side (fuzz/conference_frame_fuzz.cpp).
# Ops: low 3 bits, bit 3 Carol instead of Alice, bits 4..7 an argument.
LINE, PIECE, RAW, COUNTER, RATCHET, RENEW, SHARE_TEXT, CONTROL = range(8)
CAROL = 0x08


def arg(op, a):
    return op | a << 4


def raw_frame(key_id, counter=0, version=1, filler=0x5a, length=1008):
    """A frame with a well-formed header and a ciphertext and tag that no key made."""
    head = bytes([version]) + struct.pack(">IQ", key_id, counter)
    return bytes([RAW]) + (head + bytes([filler]) * (1008 - len(head)))[:length]


carol_secret = bytes((0x80 + i) & 0xFF for i in range(32))
carol_share = b"v1 00000100 " + carol_secret.hex().encode() + b" 0000000000000000"
conference = {
    "lines": bytes([LINE, 1, LINE, 200, LINE, 0, LINE, 255]),
    "replay_and_gap": bytes([LINE, 1, COUNTER, 0xFF, LINE, 1, COUNTER, 5, LINE, 1]),
    "held_then_shared": bytes([LINE | CAROL, 1, LINE | CAROL, 130, arg(CONTROL, 2) | CAROL, LINE | CAROL, 2]),
    "held_overflow": bytes([LINE | CAROL, 1] * 6 + [LINE, 1]),
    "ratchet_ahead": bytes([RATCHET, LINE, 1, arg(RATCHET, 15), LINE, 1, arg(RATCHET, 15), RATCHET, LINE, 1]),
    "renew_and_previous": bytes([LINE, 1, RENEW, LINE, 1, arg(CONTROL, 2), COUNTER, 0xFD, arg(RENEW, 1), LINE, 1,
                                 CONTROL, COUNTER, 0xFE, LINE, 1]),
    "departed": bytes([LINE | CAROL, 1, LINE, 1, arg(CONTROL, 1), LINE, 1, arg(CONTROL, 1) | CAROL, LINE | CAROL, 1,
                       arg(CONTROL, 2) | CAROL]),
    "pieces": bytes([PIECE, 1, 244, PIECE, 2, 244, PIECE, 2, 3, PIECE, 4, 1, PIECE, 0, 0, PIECE, 1, 1, PIECE, 3, 244,
                     PIECE, 0, 5]),
    "changed": bytes([arg(CONTROL, 3), 0, arg(CONTROL, 3), 1, arg(CONTROL, 3), 3, arg(CONTROL, 3), 100,
                      arg(CONTROL, 3), 251, LINE, 1]),
    "share_text": bytes([SHARE_TEXT | CAROL, len(carol_share)]) + carol_share + bytes([LINE | CAROL, 1]),
    "share_text_bad": bytes([SHARE_TEXT, 5]) + b"v1 00" + bytes([SHARE_TEXT | CAROL, len(carol_share)])
    + carol_share.upper() + bytes([LINE, 1]),
    # Raw frames: under Alice's key (forged), under a generation to come
    # (held), a step too far ahead, of another version, short.
    "raw_forged": bytes([LINE, 1]) + raw_frame(0x100, counter=1),
    "raw_held": raw_frame(0x500, counter=7),
    "raw_far_ahead": raw_frame(0x111),
    "raw_carol": bytes([LINE | CAROL, 1]) + bytes([RAW | CAROL]) + raw_frame(0x100)[1:],
    "raw_version": raw_frame(0x100, version=2),
    "raw_short": raw_frame(0x100, length=40),
}
for name, blob in conference.items():
    write("conference_frame", name, blob)


# Node messages: the whole input as one message (kind, name, number, packet)
# and as steps (fuzz/node_message_fuzz.cpp).
def node_message(kind, node, seq, pkt):
    return b"OVN1" + bytes([kind, len(node), 0, 0]) + struct.pack(">Q", seq) + node + pkt


def node_step(kind, in_sequence, src, dest, ptype, status=0, payload=b""):
    op = (kind - 1) | (8 if in_sequence else 0)
    return bytes([op, src, dest, ptype, status, len(payload)]) + payload


CALL_ASK, CALL_ANSWER, NODE_DATA, NODE_END, CONF_DELIVER, CONF_UP, CONF_GONE = 1, 2, 3, 4, 5, 6, 7
node = {
    "message": node_message(NODE_DATA, b"node2", 0, packet(DATA, src=3, dest=1, length=2, payload=b"hi")),
    "ask": node_step(CALL_ASK, True, 3, 2, CALL_REQUEST, 1, b"OVNAMES1\x03bob"),
    "answer": node_step(CALL_ANSWER, True, 4, 2, CALL, 1),
    "data": node_step(NODE_DATA, True, 3, 1, DATA, 0, b"hello") + node_step(NODE_DATA, False, 3, 1, DATA),
    "end": node_step(NODE_END, True, 3, 1, END_CALL),
    "gone": bytes([1 << 4, 3]) + bytes([1 << 4, 4]),
    "failing": bytes([2 << 4]) + node_step(CALL_ASK, True, 5, 2, CALL_REQUEST, 1),
    "conf_deliver": node_step(CONF_DELIVER, True, 3, 2, CONF_INVITE, 1, struct.pack(">I", 1))
    + node_step(CONF_DELIVER, True, 77, 1, CONF_MEMBERS, 1, struct.pack(">I", 1) + bytes(16) + bytes([1])),
    "conf_up": node_step(CONF_UP, True, 4, 1, CONF_LINK, 0, b"link")
    + node_step(CONF_UP, True, 4, 1, CONF_FRAME, 0, b"frame") + node_step(CONF_UP, True, 4, 1, CONF_LEAVE),
    "conf_gone": node_step(CONF_GONE, True, 4, 0, CONF_LEAVE, 1),
}
for name, blob in node.items():
    write("node_message", name, blob, limit=2048)
