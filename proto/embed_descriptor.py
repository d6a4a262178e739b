"""Turns protoc's --descriptor_set_out output for one schema into a C++
header holding the serialized FileDescriptorProto, as protobuf's Python code
generator embeds it: the set wrapper removed and the json_name that protoc
adds to every field dropped (the schemas set none). Also records the byte span
of every message and enum descriptor, which the pure-Python protobuf runtime
wants on its descriptors.

Usage: embed_descriptor.py SET.pb OUT.inc SYMBOL
Plain Python with no third-party module, so it runs in any build environment.
"""

import sys


def read_varint(buf, pos):
    value = shift = 0
    while True:
        b = buf[pos]
        pos += 1
        value |= (b & 0x7F) << shift
        shift += 7
        if b < 0x80:
            return value, pos


def varint(value):
    out = bytearray()
    while True:
        b = value & 0x7F
        value >>= 7
        if value:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def fields(buf):
    """(number, wire type, raw record bytes, payload) for each record."""
    pos = 0
    while pos < len(buf):
        start = pos
        key, pos = read_varint(buf, pos)
        number, wire = key >> 3, key & 7
        if wire == 0:
            _, pos = read_varint(buf, pos)
            payload = None
        elif wire == 1:
            pos += 8
            payload = None
        elif wire == 5:
            pos += 4
            payload = None
        elif wire == 2:
            length, pos = read_varint(buf, pos)
            payload = buf[pos:pos + length]
            pos += length
        else:
            raise ValueError(f"unexpected wire type {wire}")
        yield number, wire, buf[start:pos], payload


def rebuild(buf, rules):
    """Re-encodes a message, dropping and rewriting sub-messages by `rules`:
    number -> None (drop) or number -> rules of the sub-message."""
    out = bytearray()
    for number, wire, raw, payload in fields(buf):
        if number in rules and wire == 2:
            sub = rules[number]
            if sub is None:
                continue
            body = rebuild(payload, sub)
            out += varint((number << 3) | 2) + varint(len(body)) + body
        elif number in rules and rules[number] is None:
            continue
        else:
            out += raw
    return bytes(out)


FIELD = {10: None}                      # FieldDescriptorProto.json_name
MESSAGE = {2: FIELD, 6: FIELD}          # field, extension
MESSAGE[3] = MESSAGE                    # nested_type
FILE = {4: MESSAGE, 7: FIELD}           # message_type, extension


def spans(buf, base, prefix, out):
    """Byte spans of message (4 in a file, 3 in a message) and enum (5 in a
    file, 4 in a message) descriptors, named as the Python generator names
    them: _OUTER_INNER in capitals."""
    pos = 0
    top = prefix == ""
    msg_no, enum_no = (4, 5) if top else (3, 4)
    for number, wire, raw, payload in fields(buf):
        start = pos + len(raw) - (len(payload) if payload is not None else 0)
        pos += len(raw)
        if wire != 2 or number not in (msg_no, enum_no):
            continue
        name = None
        for n, w, _, p in fields(payload):
            if n == 1 and w == 2:
                name = p.decode()
                break
        full = (prefix + "_" if prefix else "_") + name.upper()
        out.append((full, base + start, base + start + len(payload)))
        if number == msg_no:
            spans(payload, base + start, full, out)
    return out


def main():
    src, dst, symbol = sys.argv[1:4]
    data = open(src, "rb").read()
    files = [p for n, w, _, p in fields(data) if n == 1 and w == 2]
    if len(files) != 1:
        raise SystemExit(f"{src}: expected one file in the set, found {len(files)}")
    fdp = rebuild(files[0], FILE)
    lines = [
        "// Generated from the schema by proto/embed_descriptor.py; do not edit.",
        "#pragma once",
        "",
        f"inline constexpr unsigned char {symbol}[] = {{",
    ]
    for i in range(0, len(fdp), 16):
        lines.append("    " + ", ".join(f"0x{b:02x}" for b in fdp[i:i + 16]) + ",")
    lines.append("};")
    lines.append(f"inline constexpr DescriptorSpan {symbol}_spans[] = {{")
    for name, start, end in spans(fdp, 0, "", []):
        lines.append(f'    {{"{name}", {start}, {end}}},')
    lines.append("};")
    with open(dst, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
