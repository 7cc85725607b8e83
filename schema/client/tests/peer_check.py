"""Outside peer for our wire bytes: the pure-Python protobuf implementation
decodes each message our encoder wrote to the field values the table states,
agrees on completeness, and encodes it back to the same bytes.

usage: peer_check.py <folder of *_pb2.py> <table written by schema_client_peer_writer>
Exit code 77 (skipped) when the interpreter has no protobuf module."""
import os
import sys

os.environ.setdefault("PROTOCOL_BUFFERS_PYTHON_IMPLEMENTATION", "python")
try:
    from google.protobuf import symbol_database, text_format
    from google.protobuf.internal import api_implementation
except ImportError:
    print("python3-protobuf is not installed")
    sys.exit(77)


def main():
    py_dir, table = sys.argv[1], sys.argv[2]
    if api_implementation.Type() != "python":
        print("not the pure-Python implementation: %s" % api_implementation.Type())
        return 1
    sys.path.insert(0, py_dir)
    import fileservice_pb2, kavora_pb2, kavora_vepo_pb2, kx_pb2  # noqa: F401 (registration)

    database = symbol_database.Default()
    failures = 0
    rows = 0
    with open(table, encoding="utf-8") as lines:
        for line in lines:
            type_name, hex_text, text, complete = line.rstrip("\n").split("|")
            rows += 1
            ours = bytes.fromhex(hex_text)
            cls = database.GetSymbol(type_name)
            decoded = cls()
            decoded.ParseFromString(ours)
            expected = cls()
            text_format.Parse(text, expected)
            problems = []
            if text_format.MessageToString(decoded) != text_format.MessageToString(expected):
                problems.append("fields differ:\n  read: %s\n  want: %s" % (
                    text_format.MessageToString(decoded, as_one_line=True),
                    text_format.MessageToString(expected, as_one_line=True)))
            if decoded.IsInitialized() != (complete == "1"):
                problems.append("completeness differs (ours %s)" % complete)
            again = decoded.SerializePartialToString()
            if again != ours:
                problems.append("encodes back to %s" % again.hex(" ").upper())
            if problems:
                failures += 1
                print("%s %s:\n  %s" % (type_name, hex_text, "\n  ".join(problems)))
    print("%d messages checked, %d differ" % (rows, failures))
    return 1 if failures or rows == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
