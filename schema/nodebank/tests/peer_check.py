"""Peer check of the node store's wire bytes.

Debian's protobuf for Python, in its pure-Python implementation, decodes the
messages our C++ encoder wrote and must find the values the samples hold,
and must encode them back to the same bytes.
Usage: peer_check.py <folder of generated *_pb2.py> <emitter program>
"""
import os
import subprocess
import sys


def plain(message):
    """The set fields of a message as plain values (enums as numbers)."""
    out = {}
    for field, value in message.ListFields():
        if field.type == field.TYPE_MESSAGE:
            if field.label == field.LABEL_REPEATED:
                value = [plain(item) for item in value]
            else:
                value = plain(value)
        elif field.label == field.LABEL_REPEATED:
            value = list(value)
        out[field.name] = value
    return out


def attributes(path, owner, modified):
    return {"path": path, "owner_id": owner, "created": 1, "modified": modified, "app_id": 2, "mode": 256}


AGENT = dict(attributes("/1/Agent", 7, 150), acl=[{"uid": 7, "mode": 3}], revision="150")

EXPECTED = {
    "GetChangeListResponse2": {
        "timestamp": 1700000000,
        "bags": [
            {"attributes": AGENT,
             "properties": [{"name": "Name", "type": 2, "data_string": "Ann"}, {"name": "Tasks", "type": 8}]},
            {"attributes": attributes("/1/Agent/Tasks", 7, 151)},
        ],
        "challenges": [{"path": "/SVS/User/Challenge", "challenge": b"\x01\x02\x03", "app_id": 5, "session_id": 9}],
        "delta": 1,
        "deleted_bags": ["/1/Old"],
        "revision": "151",
    },
    "Property.bool": {"name": "On", "type": 1, "data_bool": 2},
    "Property.stream": {"name": "S", "type": 7, "data_stream": "x"},
    "Property.uint64": {"name": "Size", "type": 4, "data_uint64": 1 << 32},
    "ChallengeResponseList": {"challenge": [
        {"challengeDecrypted": b"\x01", "app_id": 3},
        {"challengeDecrypted": b"\x02\x03", "app_id": 5, "session_id": 9},
    ]},
    "NodeList": {
        "changes": [
            {"path": "/1/Agent/Tasks/T1/", "properties": [
                {"name": "Name", "type": 2, "data_string": "Ann"},
                {"name": "Count", "type": 3, "data_uint32": 300},
                {"name": "Size", "type": 4, "data_uint64": 1 << 32},
                {"name": "Key", "type": 6, "data_binary": b"\x00\xff"},
                {"name": "Z", "type": 0},
            ]},
            {"path": "/1/Agent/Old/", "deleted": True},
        ],
        "current_revision": 150,
    },
    "PutPBagMultiResponse": {
        "results": [
            {"path": "/1/Agent/Tasks/T1/", "status": 0},
            {"path": "/1/Agent/Old/", "status": 34,
             "response": {"attributes": attributes("/1/Agent/Old", 7, 152)}},
        ],
        "modified": 152,
    },
    "SecureDataRequest": {"force": False, "privateKey": b"\x10\x11", "publicKey": b"\x20", "salt": b"\x30\x31\x32",
                          "challengeDecrypted": b"\x40", "session_id": 77},
    "SecureDataResponse": {"challengeData": b"\x50", "privateKey": b"\x10\x11", "salt": b"\x30",
                           "publicKey": b"\x20", "user_id": 12345,
                           "root_bag": {"attributes": attributes("/", 12345, 2)}, "session_id": 78},
    "NodeBankVepoPayload": {"origin": "client-A"},
    "NodeBankVepoPayload.empty": {},
    # The property of type 99 keeps its name and data; its type is unset.
    "ChangeListWithNewType": {
        "timestamp": 5,
        "bags": [{"attributes": attributes("/1", 7, 2), "properties": [
            {"name": "A", "type": 2, "data_string": "ann"},
            {"name": "New", "data_binary": b"\xff"},
            {"name": "Kid", "type": 8},
        ]}],
    },
    "DSExport": {"nodes": [
        {"path": "/OPS/Registration/Machine", "values": [
            {"name": "ID", "type": 3, "data_qword": 6 << 60},
            {"name": "Key", "type": 4, "data_binary": b"\x01\x02"},
            {"name": "Name", "type": 1, "data_string": "Ann"},
            {"name": "Count", "type": 2, "data_dword": 3},
            {"name": "Z", "type": 0},
        ]},
        {"path": "/OPS/Registration/Machine/Empty"},
    ]},
}


def main():
    sys.path.insert(0, sys.argv[1])
    from google.protobuf.internal import api_implementation
    from google.protobuf import symbol_database
    import Nodebank_pb2  # noqa: F401  (registers the messages)
    import NodebankConsts_pb2
    import DSExport_pb2  # noqa: F401

    if api_implementation.Type() != "python":
        print("not the pure-Python implementation: %s" % api_implementation.Type())
        return 1
    if NodebankConsts_pb2.MSG_GET_CHANGE_LIST_REQUESTv2 != 43:
        print("constants differ")
        return 1

    lines = subprocess.run([sys.argv[2]], check=True, capture_output=True, text=True).stdout.splitlines()
    database = symbol_database.Default()
    failures = 0
    seen = set()
    for line in lines:
        case, full_name, hex_bytes = line.split(" ", 2)
        data = bytes.fromhex(hex_bytes)
        message = database.GetSymbol(full_name)()
        message.ParseFromString(data)
        problems = []
        if not message.IsInitialized():
            problems.append("not initialized: %s" % message.FindInitializationErrors())
        if message.SerializeToString() != data:
            problems.append("re-encoded as %s" % message.SerializeToString().hex())
        if case in EXPECTED and plain(message) != EXPECTED[case]:
            problems.append("decoded %r" % plain(message))
        if case == "ChangeListWithNewType":
            newer = message.bags[0].properties[1]
            if newer.HasField("type"):
                problems.append("type 99 was read as %d" % newer.type)
        seen.add(case)
        for problem in problems:
            print("%s: %s" % (case, problem))
        failures += len(problems)
    missing = set(EXPECTED) - seen
    if missing:
        print("not emitted: %s" % sorted(missing))
        failures += 1
    print("%d messages decoded, %d problems" % (len(lines), failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
