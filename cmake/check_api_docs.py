#!/usr/bin/env python3
"""Fails when a public declaration in doxygen's XML output has no
documentation. Doxygen's own WARN_IF_UNDOCUMENTED misses enumerators,
destructors and namespaces; this walks every compound and member instead.

Usage: check_api_docs.py XML_DIR
"""

import sys
import xml.etree.ElementTree as ET
from pathlib import Path

CHECKED_COMPOUNDS = {"class", "struct", "union", "namespace", "file", "concept"}
PUBLIC = {"public", "protected"}


def documented(element):
    return any(
        "".join(element.find(part).itertext()).strip()
        for part in ("briefdescription", "detaileddescription")
        if element.find(part) is not None
    )


def where(element):
    location = element.find("location")
    if location is None:
        return "?"
    return f"{location.get('file')}:{location.get('line')}"


def main(xml_dir):
    xml_dir = Path(xml_dir)
    missing = []
    seen = set()
    index = ET.parse(xml_dir / "index.xml").getroot()
    for entry in index.findall("compound"):
        kind = entry.get("kind")
        if kind not in CHECKED_COMPOUNDS:
            continue
        compound = ET.parse(xml_dir / f"{entry.get('refid')}.xml").getroot().find("compounddef")
        name = compound.findtext("compoundname")
        # A file's own comment is welcome but not required; its members are.
        if kind != "file" and compound.get("prot", "public") in PUBLIC and not documented(compound):
            missing.append(f"{where(compound)}: {kind} {name} is not documented")
        for member in compound.iter("memberdef"):
            if member.get("prot") not in PUBLIC or member.get("id") in seen:
                continue
            seen.add(member.get("id"))
            label = f"{member.get('kind')} {name}::{member.findtext('name')}{member.findtext('argsstring') or ''}"
            if not documented(member):
                missing.append(f"{where(member)}: {label} is not documented")
            for value in member.findall("enumvalue"):
                if not documented(value):
                    missing.append(
                        f"{where(member)}: enumerator {name}::{member.findtext('name')}::{value.findtext('name')}"
                        " is not documented")
    for line in sorted(set(missing)):
        print(line, file=sys.stderr)
    if missing:
        print(f"{len(set(missing))} undocumented public declarations", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
