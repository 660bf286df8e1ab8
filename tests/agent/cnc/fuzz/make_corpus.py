#!/usr/bin/env python3
"""Writes the seed inputs of cnc_sealed_fuzz into corpus/ (layout: see sealed_fuzz.cc).

The messages are encoded by hand so that no protobuf module is needed.
"""
import os
import zlib

SEALED, ENCRYPT = 1, 2
PAYLOAD_BYTES, COMPRESSED_QUERY, INNER_QUERY = 0 << 2, 1 << 2, 2 << 2
MAX_MESSAGE_SIZE = 1 << 20  # kMaxMessageSize of the harness


def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def field(number, value):
    if isinstance(value, int):
        return varint(number << 3) + varint(value)
    return varint(number << 3 | 2) + varint(len(value)) + value


def query(qid, text):
    return field(1, qid) + field(2, text)


def payload(message_type, compressed=b""):
    return field(1, 1700000000123456789) + field(4, message_type) + (field(5, compressed) if compressed else b"")


def sealed(flags, body, overrides=b""):
    return bytes([SEALED | flags, len(overrides)]) + overrides + body


SELECT = query(b"query-1", b"SELECT * FROM info()")
seeds = {
    "query_encrypted": sealed(ENCRYPT | PAYLOAD_BYTES, payload(3, zlib.compress(SELECT, 1))),
    "query_clear": sealed(PAYLOAD_BYTES, payload(3, zlib.compress(SELECT, 1))),
    "inner_query": sealed(ENCRYPT | INNER_QUERY, SELECT),
    "empty_payload": sealed(ENCRYPT | PAYLOAD_BYTES, payload(2)),
    "zero_bytes_payload": sealed(PAYLOAD_BYTES, b""),
    "bomb_past_limit": sealed(ENCRYPT | COMPRESSED_QUERY, zlib.compress(b"\0" * (MAX_MESSAGE_SIZE + 1), 9)),
    # A Query of exactly the limit's size: field 2, its three-byte length, then the text.
    "query_at_limit": sealed(COMPRESSED_QUERY, zlib.compress(b"\x12" + varint(MAX_MESSAGE_SIZE - 4) + b"a" * (MAX_MESSAGE_SIZE - 4), 9)),
    "other_transaction": sealed(ENCRYPT | PAYLOAD_BYTES, payload(2), field(6, b"not-the-poll")),
    "bad_iv_size": sealed(ENCRYPT | PAYLOAD_BYTES, payload(2), field(5, b"short")),
    "unsigned_answer": bytes([0]) + field(1, 1) + field(2, field(1, b"source") + field(3, b"nonce"))
    + field(3, payload(2)) + field(4, b"\0" * 64),
}
here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
os.makedirs(here, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(here, name), "wb") as f:
        f.write(data)
