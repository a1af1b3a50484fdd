"""The Python peer's payload codec on the command line, for the agreement
test of the C++ codec.

    payload_peer.py encode JSON...   one payload hex line per JSON field list
    payload_peer.py decode HEX...    one JSON line per payload ("error: ..."
                                     for a malformed one)

Fields in JSON: [name, type, value]; an int for the integer types, a text
for strings, hex for binary and type 0, a field list for a table, a list of
[type, value] for an array. An unnamed member has the name null.
"""

import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "peer"))
import kpp_payload as k  # noqa: E402


def value_from_json(type_, v):
    if type_ in (k.BINARY, k.UNSPEC):
        return bytes.fromhex(v)
    if type_ == k.TABLE:
        return fields_from_json(v)
    if type_ == k.ARRAY:
        return [(t, value_from_json(t, x)) for t, x in v]
    return v


def fields_from_json(fields):
    return [(n, t, value_from_json(t, v)) for n, t, v in fields]


def value_to_json(type_, v):
    if type_ in (k.BINARY, k.UNSPEC):
        return v.hex()
    if type_ == k.TABLE:
        return [[n, t, value_to_json(t, x)] for n, t, x in v]
    if type_ == k.ARRAY:
        return [[t, value_to_json(t, x)] for t, x in v]
    return v


def main(argv):
    mode, items = argv[1], argv[2:]
    for item in items:
        if mode == "encode":
            print(k.encode_payload(fields_from_json(json.loads(item))).hex())
            continue
        try:
            fields = k.decode_payload(bytes.fromhex(item))
        except k.PayloadError as e:
            print("error: %s" % e)
            continue
        out = [[f.name, f.type, value_to_json(f.type, f.value)] for f in fields]
        print(json.dumps(out, separators=(",", ":")))


if __name__ == "__main__":
    main(sys.argv)
