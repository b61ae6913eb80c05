"""The peer of the BSON interoperability test: Python's bson module (Debian python3-bson).

  bson_peer.py echo   decodes the documents on standard input and encodes them again, back
                      to back, on standard output
  bson_peer.py make   encodes one document of its own with every kind it can write

Binary data of sub-types 3 and 4 stays binary data (no UUID conversion), so that every
sub-type comes back as it went.
"""
import datetime
import sys

import bson
from bson.binary import Binary, UuidRepresentation
from bson.code import Code
from bson.codec_options import CodecOptions
from bson.int64 import Int64
from bson.max_key import MaxKey
from bson.min_key import MinKey
from bson.objectid import ObjectId
from bson.regex import Regex
from bson.timestamp import Timestamp

OPTIONS = CodecOptions(uuid_representation=UuidRepresentation.UNSPECIFIED)


def made_here():
    return {
        "double": 1.5,
        "string": "h\u00e9llo \U0001F600",
        "document": {"x": 1, "\u540d": "n"},
        "array": [1, "two", [3.0]],
        "binary": b"\x01\x02",
        "function": Binary(b"\x03", 1),
        "uuid_legacy": Binary(bytes(range(16)), 3),
        "uuid": Binary(bytes(range(16, 32)), 4),
        "md5": Binary(b"\xff" * 16, 5),
        "user": Binary(b"", 128),
        "oid": ObjectId("000000010000020304000005"),
        "true": True,
        "false": False,
        "date": datetime.datetime(2020, 1, 2, 3, 4, 5, 678000),
        "null": None,
        "regex": Regex("^a.*b$", "im"),
        "code": Code("f()"),
        "code_with_scope": Code("g()", {"x": 1}),
        "int32": -7,
        "timestamp": Timestamp(1, 2),
        "int64": Int64(5),
        "min": MinKey(),
        "max": MaxKey(),
    }


def main():
    sys.setrecursionlimit(100000)  # the pure-Python decoder recurses per level
    out = sys.stdout.buffer
    if sys.argv[1] == "make":
        out.write(bson.encode(made_here(), codec_options=OPTIONS))
    else:
        for document in bson.decode_all(sys.stdin.buffer.read(), OPTIONS):
            out.write(bson.encode(document, codec_options=OPTIONS))


main()
