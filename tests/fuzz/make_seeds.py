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


# ---- lane reader seeds (corpus/lane) ----
# A script of LaneReaderFuzz.cpp: byte 0 says which end the library holds
# (0 serving, 1 calling); then records [kind][arg][length u16][bytes]: kind 0
# bytes on the lane (in 1 + arg % 4 pieces), 1 bytes on a thread connection
# (with arg % 4 descriptors), 2 the peer's end of the lane shut.
def lane_seeds():
    LANE_TXN, LANE_REPLY, LANE_VIA_HUB = 200, 201, 202
    DELIVER_TXN, DELIVER_REPLY, NOOP = 102, 103, 106
    HUB_GRANT, HUB_LANE_END = 2, 4
    GRANTED, NOT_GRANTED = 5, 6
    ECHO, CALL_BACK, REPLY_OBJECT, CALL_WITH_OBJECT = 1, 2, 3, 4
    CALLEE = int.from_bytes(b"callee\0\0", "little")
    PEER, CALLING_LANE = 0x70656572, 7

    def lane_txn(handle, code, data=b"", flags=0, size=None):
        size = len(data) if size is None else size
        return frame(LANE_TXN, struct.pack("<iIII", handle, code, flags, size), data)

    def lane_reply(status=0, data=b""):
        return frame(LANE_REPLY, struct.pack("<iI", status, len(data)), data)

    def via_hub():
        return frame(LANE_VIA_HUB, struct.pack("<II", 0, 0))

    def deliver_txn(code=ECHO, hub_flags=0, via_lane=0, data=b"", new_lane=0):
        return frame(DELIVER_TXN, struct.pack("<QQiIIIIIIIQiI", 1, CALLEE, 4242, 4343, code, 0,
                                              hub_flags, len(data), 0, via_lane, PEER, GRANTED,
                                              new_lane), data)

    def deliver_reply(status=0, via_lane=0, data=b"", hub_flags=0, new_lane=0, peer=0):
        return frame(DELIVER_REPLY, struct.pack("<QiIIIIIQiI", 1, status, len(data), 0, hub_flags,
                                                via_lane, new_lane, peer, 0, 0), data)

    def rec(kind, payload=b"", arg=0):
        return struct.pack("<BBH", kind, arg, len(payload)) + payload

    def lane(payload, pieces=1):
        return rec(0, payload, pieces - 1)

    def hub(payload, fds=0):
        return rec(1, payload, fds)

    def end():
        return rec(2)

    def serving(*records):
        return b"\0" + b"".join(records)

    def calling(*records):
        return b"\1" + b"".join(records)

    i32 = lambda v: struct.pack("<i", v)
    return {
        # The library's lane thread serves the peer's calls.
        "good_call": serving(lane(lane_txn(GRANTED, ECHO, i32(41)))),
        "calls_in_pieces": serving(lane(lane_txn(GRANTED, ECHO, i32(1))),
                                   lane(lane_txn(GRANTED, ECHO, i32(2)), pieces=3)),
        "not_granted_and_oneway": serving(lane(lane_txn(NOT_GRANTED, ECHO, i32(1))),
                                          lane(lane_txn(GRANTED, ECHO, i32(1), flags=1))),
        "callback_then_reply": serving(lane(lane_txn(GRANTED, CALL_BACK, i32(7))),
                                       lane(lane_reply(0, i32(8)))),
        "callback_via_hub": serving(lane(lane_txn(GRANTED, CALL_BACK, i32(7))), lane(via_hub()),
                                    lane(lane_reply(0, i32(8)))),
        "reply_with_object": serving(lane(lane_txn(GRANTED, REPLY_OBJECT))),
        "call_with_object": serving(lane(lane_txn(GRANTED, CALL_WITH_OBJECT))),
        "oversized": serving(lane(struct.pack("<II", 0x7FFFFFF0, LANE_TXN) +
                                  struct.pack("<iIII", GRANTED, ECHO, 0, 0x7FFFFF00))),
        "truncated": serving(lane(lane_txn(GRANTED, ECHO, i32(1), size=100)[:20])),
        "size_mismatch": serving(lane(lane_txn(GRANTED, ECHO, i32(1), size=8))),
        "unknown_type": serving(lane(frame(250, struct.pack("<II", 1, 2)))),
        "reply_out_of_turn": serving(lane(lane_reply(0, i32(1)))),
        "end_mid_frame": serving(lane(lane_txn(GRANTED, ECHO, i32(1))[:10]), end()),
        # Calls sent before the answer ahead of them was read: the first is
        # answered, the next is answered or ends the lane.
        "pipelined_calls": serving(lane(lane_txn(GRANTED, ECHO, i32(1)) +
                                        lane_txn(GRANTED, ECHO, i32(2)) +
                                        lane_txn(NOT_GRANTED, ECHO, i32(3)))),
        # As found by the fuzzer: two one-way calls on a handle never granted
        # in one burst whose record says more bytes than it holds.
        "pipelined_refusals": bytes.fromhex(
            "0000001c291c000000c8000000060000ffffffffffffffff000400000001001c291c000000"
            "c8000000060000ffffffffffffffff00040000000100000001000000"),
        # A thread of the library waits in a call on its lane.
        "call_reply": calling(lane(lane_reply(0, i32(99)))),
        "call_failure": calling(lane(lane_reply(-22))),
        "call_callback_then_reply": calling(lane(lane_txn(GRANTED, ECHO, i32(3))),
                                            lane(lane_reply(0, i32(4)))),
        "call_nested_callback": calling(lane(lane_txn(GRANTED, CALL_BACK, i32(3))),
                                        lane(lane_reply(0, i32(4))), lane(lane_reply(0, i32(5)))),
        "call_via_hub_reply": calling(lane(via_hub()),
                                      hub(deliver_reply(0, CALLING_LANE, i32(6)))),
        "call_via_hub_callback": calling(lane(via_hub()),
                                         hub(deliver_txn(ECHO, via_lane=CALLING_LANE, data=i32(2))),
                                         lane(lane_reply(0, i32(3)))),
        "call_via_hub_descriptors": calling(lane(via_hub()),
                                            hub(frame(NOOP, struct.pack("<II", 0, 0)), fds=2),
                                            lane(lane_reply())),
        "call_reply_wrong_size": calling(lane(frame(LANE_REPLY, struct.pack("<iI", 0, 8), i32(1)))),
        # The hub ends while the thread waits, via the hub, in a call it made
        # from inside a callback on its lane.
        "call_hub_ends_in_nested_wait": calling(lane(lane_txn(GRANTED, CALL_BACK, i32(3))),
                                                lane(via_hub()),
                                                hub(struct.pack("<II", 3, DELIVER_TXN))),
        # A reply through the hub brings a new lane to the same peer while the
        # thread still waits on the old one, in a call from inside a callback.
        "call_new_lane_in_nested_call": calling(
            hub(deliver_reply(hub_flags=HUB_LANE_END, new_lane=8, peer=PEER), fds=1),
            lane(lane_txn(GRANTED, CALL_WITH_OBJECT))),
        "call_garbage": calling(lane(frame(250, b""))),
        "call_end": calling(end()),
        "call_oversized": calling(lane(struct.pack("<II", 0x7FFFFFF0, LANE_REPLY) +
                                       struct.pack("<iI", 0, 0x7FFFFF00))),
        # The pool thread's connection: descriptors with and without the
        # frames that say they come.
        "lane_end_without_descriptor": serving(hub(deliver_txn(hub_flags=HUB_GRANT | HUB_LANE_END,
                                                               new_lane=11))),
        "descriptor_without_lane_end": serving(hub(deliver_txn(), fds=1),
                                               hub(deliver_txn(hub_flags=HUB_LANE_END, new_lane=12),
                                                   fds=1)),
        "several_descriptors": serving(hub(deliver_txn(hub_flags=HUB_LANE_END, new_lane=13), fds=3)),
        "reply_with_descriptor": serving(hub(deliver_reply(), fds=1)),
        "broken_hub_frame": serving(hub(struct.pack("<II", 3, DELIVER_TXN)),
                                    lane(lane_txn(GRANTED, ECHO, i32(1)))),
    }


os.makedirs(os.path.join("corpus", "lane"), exist_ok=True)
for key, value in lane_seeds().items():
    with open(os.path.join("corpus", "lane", key), "wb") as out:
        out.write(value)
