#!/usr/bin/env python3
"""Writes the seed corpus of the host binder's fuzz targets (run from here)."""
import os
import struct

TOKEN_HEADER = 0x100
SM = "android.os.IServiceManager"
OBJ_LOCAL, OBJ_HANDLE, OBJ_NULL = 0x6C636F6C, 0x646E6168, 0x6C6C756E


def s16(text):
    raw = text.encode("utf-16-le") + b"\0\0"
    raw += b"\0" * (-len(raw) % 4)
    return struct.pack("<i", len(text)) + raw


def frame(kind, fixed, payload=b""):
    return struct.pack("<II", 8 + len(fixed) + len(payload), kind) + fixed + payload


# The fixed parts as Protocol.h lays them out: TxnHeader ends in a claimed
# lane and a reserved word, ReplyHeader in a lane and its REPLY_* flags,
# HelloThread in the lane whose serving end the thread reads.
def txn(handle, code, data=b"", offsets=(), flags=0, thread=1, lane=0):
    offs = b"".join(struct.pack("<I", o) for o in offsets)
    fixed = struct.pack("<IiIIIIII", thread, handle, code, flags, len(data), len(offsets), lane, 0)
    return frame(3, fixed, data + offs)


def reply(status=0, data=b"", offsets=(), thread=1, lane=0, flags=0):
    offs = b"".join(struct.pack("<I", o) for o in offsets)
    fixed = struct.pack("<IiIIII", thread, status, len(data), len(offsets), lane, flags)
    return frame(4, fixed, data + offs)


def hello_thread(thread, lane=0, looper=0, proc=1):
    """A new thread of A greets; the fuzz target gives it a connection of its own."""
    return frame(2, struct.pack("<QIIII", proc, thread, looper, lane, 0))


def token():
    return struct.pack("<i", TOKEN_HEADER) + s16(SM)


def obj(kind, value):
    return struct.pack("<IIQ", kind, 0, value)


def pack_chars(text):
    return struct.unpack(">I", text.encode())[0]


SM_PING = pack_chars("_PNG")
# Codes the target's B gives a meaning: refuse the lane offered with the
# call; call A back on the handle the call carries before replying.
REFUSE_LANE = pack_chars("RFSE")
CALL_BACK = pack_chars("CALL")
BAD_VALUE = -22

get_s = txn(0, 1, token() + s16("s"))
# A's thread 1 calls B first: lane 1, between it and B's thread for the lane.
open_lane = get_s + txn(1, 7)
add_own = token() + s16("mine")
add_own_offsets = (len(add_own),)
add_own += obj(OBJ_LOCAL, 0x2000) + struct.pack("<i", 0)

hub = {
    "get": get_s,
    "get_then_call": get_s + txn(1, 7, struct.pack("<ii", 5, 6)),
    "get_then_oneway": get_s + txn(1, 8, b"", flags=1),
    "add_own_then_get": txn(0, 3, add_own, add_own_offsets) + txn(0, 1, token() + s16("mine")),
    "link_release": get_s + frame(8, struct.pack("<iI", 1, 0)) + frame(7, struct.pack("<iI", 1, 1)),
    "list_procs_interface": txn(0, 4, token()) + txn(0, 0x5F505243, token()) + txn(0, 0x5F4E5446),
    "send_local_to_b": get_s + txn(1, 9, struct.pack("<i", 1) + obj(OBJ_LOCAL, 0x3000), (4,)),
    "send_handle_back": get_s + txn(1, 9, obj(OBJ_HANDLE, 1), (0,)),
    "misc": frame(6, struct.pack("<Q", 3)) + frame(5, struct.pack("<II", 1, 0)) + frame(10, struct.pack("<II", 2, 0)),
    "reply_to_nothing": reply(0, b"abcd"),
    "oversized": struct.pack("<II", 0x7FFFFFF0, 3) + struct.pack("<IiIIIIII", 1, 0, 1, 0, 0x7FFFFF00, 0, 0, 0),
    "broken": struct.pack("<II", 3, 3),
    # A String16 length of 2^31 - 1: (len + 1) * 2 wraps a 32-bit size_t to 0.
    "string16_wrap": txn(0, 1, token() + struct.pack("<i", 0x7FFFFFFF) + b"\0\0\0\0"),
    # An object offset near 2^32: offset + 16 wraps a 32-bit size_t, and the
    # object would be read from the 16 bytes before the data, where the
    # transaction's code (here the kind of a local object) lies.
    "object_offset_wrap": get_s + txn(1, OBJ_LOCAL, b"\0" * 16, (0xFFFFFFF0,)),
    # Claims on calls: A's thread on lane 1 claims B's thread there, then a
    # lane that is not, a one-way call and the hub's handle naming one.
    "claim_call": open_lane + txn(1, 9, struct.pack("<i", 1), lane=1) + txn(1, 9, lane=7)
    + txn(1, 8, flags=1, lane=1) + txn(0, SM_PING, lane=1),
    # Replies through the hub for lane 1: with an object, with a handle A
    # lacks, with an error, and for a lane that is not.
    "claim_reply": open_lane + reply(0, obj(OBJ_LOCAL, 0x4000), (0,), lane=1)
    + reply(0, obj(OBJ_HANDLE, 9), (0,), lane=1) + reply(BAD_VALUE, lane=1)
    + reply(0, b"abcd", lane=9),
    # B refuses lane 1: a claim on it is refused; the next call brings lane 2.
    "refused_lane": get_s + txn(1, REFUSE_LANE) + txn(1, 9, lane=1) + txn(1, 7),
    # B calls A back with lane 2 offered to A; A's thread 5 greets for it,
    # thread 1 answers the call back, and thread 5 claims B's thread on it.
    # Then greetings the hub refuses: a second for lane 2, a pool thread's,
    # one for lane 1 (B's to serve); and a plain thread.
    "hello_lane": get_s + txn(1, CALL_BACK, obj(OBJ_LOCAL, 0x3000), (0,))
    + hello_thread(5, lane=2) + reply(0) + txn(1, 9, thread=5, lane=2)
    + hello_thread(6, lane=2) + hello_thread(7, lane=2, looper=1) + hello_thread(8, lane=1)
    + hello_thread(9),
    # A's granted handle goes: B is told to revoke it; calls on it fail.
    "lane_release": open_lane + txn(1, 7) + frame(7, struct.pack("<iI", 1, 1)) + txn(1, 7),
}

parcel = {
    "ints": b"\x07" + bytes([0, 1, 10, 7, 0, 1, 0, 0]) + struct.pack("<iq", 5, -1),
    "strings": b"\x08" + bytes([3, 4, 2, 8, 3, 4, 2, 5]) + struct.pack("<i", 3) + b"abc\0" + s16("hey") + b"xy\0\0",
    "token": b"\x02" + bytes([6, 5]) + token(),
    "object_bytes": b"\x03" + bytes([5, 11, 5]) + obj(OBJ_HANDLE, 1) + struct.pack("<I", 0),
    "negative_length": b"\x03" + bytes([3, 4, 8]) + struct.pack("<i", -5) + b"zzzz",
    "string16_wrap": b"\x01" + bytes([4, 8]) + struct.pack("<i", 0x7FFFFFFF) + b"\0\0\0\0",
    "object_offset_wrap": b"\x00" + bytes([11]) + b"\0" * 16 + struct.pack("<I", 0xFFFFFFF0) * 4,
}

for name, corpus in (("hub", hub), ("parcel", parcel)):
    os.makedirs(os.path.join("corpus", name), exist_ok=True)
    for key, value in corpus.items():
        with open(os.path.join("corpus", name, key), "wb") as out:
            out.write(value)
