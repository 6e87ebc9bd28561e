#!/usr/bin/env python3
"""Writes a C++ source holding a file's bytes as a read-only array.

embed_file.py INPUT OUTPUT NAMESPACE SYMBOL: defines `const unsigned char
SYMBOL[]` and `const unsigned SYMBOL_size` in NAMESPACE.
"""
import sys


def main():
    source, output, namespace, symbol = sys.argv[1:5]
    data = open(source, "rb").read()
    lines = []
    for at in range(0, len(data), 64):
        lines.append('"' + "".join("\\x%02x" % b for b in data[at:at + 64]) + '"')
    text = (
        "// Generated from %s by embed_file.py.\n"
        "namespace %s {\n"
        "extern const unsigned char %s[];\n"
        "extern const unsigned %s_size;\n"
        "alignas(16) const unsigned char %s[] =\n%s;\n"
        "const unsigned %s_size = %d;\n"
        "} // namespace %s\n"
    ) % (source.rsplit("/", 1)[-1], namespace, symbol, symbol, symbol, "\n".join(lines) or '""',
         symbol, len(data), namespace)
    with open(output, "w") as out:
        out.write(text)


if __name__ == "__main__":
    main()
