"""Writes field_docs.hpp: the docstrings of the Python records' fields,
taken from the `///<` comments of the public headers, so that a field is
described once, where the C++ reader meets it.

    field_docs.py OUTPUT HEADER...

A field's doc is the `///<` comment after it, or the `///` block above it.
The bindings check at compile time that every field of the field tables has
a doc here.
"""

import re
import sys
from pathlib import Path

STRUCT = re.compile(r"^struct (?:MORVEX_PACKAGE_API )?(\w+) \{$")
MEMBER = re.compile(r"^  [\w:<>, ]+? (\w+)(?: = [^;]*|\{\})?;(?:\s*///< ?(.*))?$")
DOC_LINE = re.compile(r"^  /// ?(.*)$")


def fields(text):
    """(record, field, doc) for each documented data member of a struct."""
    record = None
    block = []
    for line in text.splitlines():
        struct = STRUCT.match(line)
        doc_line = DOC_LINE.match(line)
        member = MEMBER.match(line)
        if struct:
            record = struct[1]
        elif line == "};":
            record = None
        elif record is not None and doc_line:
            block.append(doc_line[1])
            continue
        elif record is not None and member and (member[2] or block):
            yield record, member[1], member[2] or " ".join(block)
        block = []


def quoted(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def main(output, *headers):
    rows = []
    for header in headers:
        rows += [f"    {{{quoted(record)}, {quoted(field)}, {quoted(doc)}}},"
                 for record, field, doc in fields(Path(header).read_text())]
    text = "\n".join([
        "// Written by python/field_docs.py from the public headers; do not edit.",
        "#pragma once",
        "",
        "#include <string_view>",
        "",
        "namespace morvex_package::python {",
        "",
        "struct FieldDoc {",
        "  std::string_view record;",
        "  std::string_view field;",
        "  std::string_view doc;",
        "};",
        "",
        "inline constexpr FieldDoc field_docs[] = {",
        *rows,
        "};",
        "",
        "}  // namespace morvex_package::python",
        "",
    ])
    Path(output).write_text(text)


if __name__ == "__main__":
    main(*sys.argv[1:])
