#!/usr/bin/env python3
"""Peak memory of the command-line tool reading workbooks, beside openpyxl's read-only mode on the
same files in the same run.

Two workbooks, both written here:
  - a table at the limits: 250,000 rows of 32 columns (numbers and short texts, about 30 MiB), written by
    openpyxl's write-only mode; the tool inspects it (`capture-import inspect-csv`), openpyxl
    iterates every cell;
  - a bomb: about 1 MB on disk whose one sheet inflates to about 285 MB of markup (3,000,000
    rows); the tool must refuse it at once (by its row limit, measured as the sheet inflates),
    openpyxl iterates it to the end.

Prints each peak (maximum resident set of the process and every child it waited for) and time,
ours beside openpyxl's, and their ratio. Target: the bomb refused in under 10 s with a peak under
300 MB. Built for people, never run as a test: `/usr/bin/python3 bench/workbook_memory_bench.py`
(openpyxl comes from python3-openpyxl, installed by scripts/setup.sh).
"""
import json
import os
import resource
import subprocess
import sys
import tempfile
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.path.join(HERE, "..", "resources", "tarnquiver-cli", "bundle", "tarnquiver.js")

# Runs a command and reports its peak resident set (children included) and wall time.
MEASURE = r"""
import resource, subprocess, sys, time, json
start = time.monotonic()
out = subprocess.run(sys.argv[1:], capture_output=True, text=True)
print(json.dumps({"rc": out.returncode, "seconds": time.monotonic() - start,
                  "peak_kib": resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss,
                  "stderr": out.stderr.strip()[-300:], "stdout": out.stdout[:200]}))
"""

OPENPYXL_READ = r"""
import sys, openpyxl
book = openpyxl.load_workbook(sys.argv[1], read_only=True)
cells = 0
for row in book.worksheets[0].iter_rows(values_only=True):
    cells += sum(1 for v in row if v is not None)
print(cells)
"""


def measure(*cmd):
    out = subprocess.run([sys.executable, "-c", MEASURE, *cmd], capture_output=True, text=True, check=True)
    return json.loads(out.stdout)


def zip_of(parts):
    """A ZIP of (name, bytes) parts, deflated."""
    local, central, offset = [], [], 0
    for name, raw in parts:
        data = zlib.compressobj(9, zlib.DEFLATED, -15)
        packed = data.compress(raw) + data.flush()
        crc = zlib.crc32(raw)
        n = name.encode()
        head = (b"PK\x03\x04" + (20).to_bytes(2, "little") + b"\0\0" + (8).to_bytes(2, "little") + b"\0\0\0\0"
                + crc.to_bytes(4, "little") + len(packed).to_bytes(4, "little") + len(raw).to_bytes(4, "little")
                + len(n).to_bytes(2, "little") + b"\0\0")
        central.append(b"PK\x01\x02" + (20).to_bytes(2, "little") * 2 + b"\0\0" + (8).to_bytes(2, "little") + b"\0\0\0\0"
                       + crc.to_bytes(4, "little") + len(packed).to_bytes(4, "little") + len(raw).to_bytes(4, "little")
                       + len(n).to_bytes(2, "little") + b"\0" * 12 + offset.to_bytes(4, "little") + n)
        local.append(head + n + packed)
        offset += len(head) + len(n) + len(packed)
    directory = b"".join(central)
    end = (b"PK\x05\x06" + b"\0\0\0\0" + len(parts).to_bytes(2, "little") * 2 + len(directory).to_bytes(4, "little")
           + offset.to_bytes(4, "little") + b"\0\0")
    return b"".join(local) + directory + end


def bomb(path, rows=3000000):
    ns = 'xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"'
    row = b'<row><c><v>1</v></c><c><v>2</v></c><c t="inlineStr"><is><t>some text here</t></is></c></row>'
    sheet = (b'<?xml version="1.0"?><worksheet ' + ns.encode() + b'><sheetData>'
             + b'<row><c t="inlineStr"><is><t>a</t></is></c><c t="inlineStr"><is><t>b</t></is></c><c t="inlineStr"><is><t>c</t></is></c></row>'
             + row * rows + b"</sheetData></worksheet>")
    rel = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships'
    parts = [
        ("[Content_Types].xml", b'<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
         b'<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
         b'<Default Extension="xml" ContentType="application/xml"/>'
         b'<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>'
         b'<Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/></Types>'),
        ("_rels/.rels", ('<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
                         f'<Relationship Id="rId1" Type="{rel}/officeDocument" Target="xl/workbook.xml"/></Relationships>').encode()),
        ("xl/workbook.xml", (f'<?xml version="1.0"?><workbook {ns} xmlns:r="{rel}"><sheets>'
                             '<sheet name="Data" sheetId="1" r:id="rId1"/></sheets></workbook>').encode()),
        ("xl/_rels/workbook.xml.rels", ('<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
                                        f'<Relationship Id="rId1" Type="{rel}/worksheet" Target="worksheets/sheet1.xml"/></Relationships>').encode()),
        ("xl/worksheets/sheet1.xml", sheet),
    ]
    with open(path, "wb") as f:
        f.write(zip_of(parts))
    return len(sheet)


def table_at_limits(path, rows=250000, columns=32):
    import openpyxl
    book = openpyxl.Workbook(write_only=True)
    sheet = book.create_sheet("Data")
    sheet.append([f"col_{i}" for i in range(columns - 1)] + ["label"])
    for r in range(rows):
        sheet.append([(r + i) % 50 if i % 8 else f"t{(r + i) % 9}" for i in range(columns - 1)]
                     + ["yes" if r % 3 else "no"])
    book.save(path)


def main():
    try:
        import openpyxl  # noqa: F401
    except ImportError:
        print("workbook_memory_bench: openpyxl is not installed (python3-openpyxl); run with /usr/bin/python3",
              file=sys.stderr)
        return 2
    ok = True
    with tempfile.TemporaryDirectory() as folder:
        root = os.path.join(folder, "root")
        os.makedirs(root)
        with open(os.path.join(root, "workload-card.json"), "w") as f:
            f.write("{}")
        bomb_path = os.path.join(folder, "bomb.xlsx")
        inflated = bomb(bomb_path)
        table_path = os.path.join(folder, "table.xlsx")
        table_at_limits(table_path)
        cases = (("bomb", bomb_path), ("250,000 x 32", table_path))
        if "--table-only" in sys.argv:
            cases = cases[1:]
        for name, path in cases:
            ours = measure("node", TOOL, "capture-import", "inspect-csv", "--source", path, "--artifact-root", root, "--json")
            ref = measure(sys.executable, "-c", OPENPYXL_READ, path)
            size = os.path.getsize(path)
            extra = f", sheet inflates to {inflated / 1e6:.0f} MB" if name == "bomb" else ""
            print(f"{name}: {size / 1e6:.1f} MB on disk{extra}")
            answer = ours["stderr"] if ours["rc"] else "inspected"
            print(f"  ours: peak {ours['peak_kib'] / 1024:.0f} MiB in {ours['seconds']:.1f} s, exit {ours['rc']}: {answer}")
            print(f"  openpyxl read-only: peak {ref['peak_kib'] / 1024:.0f} MiB in {ref['seconds']:.1f} s")
            print(f"  peak ratio {ours['peak_kib'] / max(ref['peak_kib'], 1):.2f}x")
            if name == "bomb":
                met = ours["rc"] != 0 and "250000 workbook rows" in ours["stderr"] and ours["seconds"] < 10 \
                    and ours["peak_kib"] < 300 * 1024
                print(f"  bomb refused within 10 s and 300 MB: {'met' if met else 'missed'}")
                ok = ok and met
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
