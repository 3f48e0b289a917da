#!/usr/bin/env python3
"""Peak memory of the command-line tool's table road (`capture-import inspect-csv`, the road every
classifier and training compile takes), beside a Python reader of the same files in the same run.

The tables, all written here:
  - numeric: 250,000 rows of six columns (an id, a short sentence, a label, a score, a group, a
    flag) as CSV and as a typed xlsx (openpyxl's write-only mode);
  - text: 250,000 rows of text cells (an id, 1-6 words, a colour, a date, a note, a label) as CSV,
    as an xlsx of inline strings (write-only mode) and as one of shared strings (normal mode);
  - wide: 250,000 rows of 32 columns (numbers and short texts), write-only mode;
  - long text in xls: 930 rows of an id and a text of 32,767 characters (xlwt), about 31 MB, just
    under the source limit: its shared strings run over thousands of CONTINUE records;
  - a bomb: about 1 MB on disk whose one sheet inflates to about 285 MB of markup (3,000,000
    rows), which the tool must refuse at once (by its row limit, measured as the sheet inflates);
  - one huge cell: a workbook of three rows whose one cell holds 300 MB of text, as an inline
    string, as one shared string and in an ods, and 250 MB in an xlsb (whose records hold at most
    2^28 - 1 bytes), each a few hundred kilobytes on disk, which the tool must refuse by its
    per-value limit while measuring. (An xls is not compressed: its cells are bounded by the
    32 MiB source limit, and a string there holds at most 65,535 characters.)

References: openpyxl's read-only mode walking every row without holding any for the workbooks
(xlrd for the xls),
pandas' read_csv (all columns as text) for delimited text. Prints each peak (maximum resident set of the process
and every child it waited for) and time, ours beside the reference's, and their ratio. Targets:
workbooks at no more than 2x openpyxl's peak, delimited text at no more than 1.5x pandas' peak;
the bomb and every huge cell refused within 10 s under 300 MB.

Built for people, never run as a test: `/usr/bin/python3 bench/workbook_memory_bench.py`
(openpyxl, pandas, xlrd and xlwt come from python3-openpyxl, python3-pandas, python3-xlrd and
python3-xlwt, installed by scripts/setup.sh). `--only NAME[,NAME]` runs some cases (numeric,
numeric-csv, text-inline, text-shared, text-csv, wide, text-xls, bomb, huge).
"""
import json
import os
import random
import subprocess
import sys
import tempfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.path.join(HERE, "..", "resources", "tarnquiver-cli", "bundle", "tarnquiver.js")
ROWS = 250000

# Runs a command and reports its peak resident set (children included) and wall time.
MEASURE = r"""
import resource, subprocess, sys, time, json
start = time.monotonic()
out = subprocess.run(sys.argv[1:], capture_output=True, text=True)
print(json.dumps({"rc": out.returncode, "seconds": time.monotonic() - start,
                  "peak_kib": resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss,
                  "stderr": out.stderr.strip()[-300:], "stdout": out.stdout[:200]}))
"""

READ = r"""
import sys
kind, path = sys.argv[1], sys.argv[2]
if kind == "pandas":
    import pandas
    rows = pandas.read_csv(path, dtype=str, keep_default_na=False)
    print(len(rows))
elif kind == "xlrd":
    import xlrd
    sheet = xlrd.open_workbook(path).sheet_by_index(0)
    print(sum(1 for r in range(sheet.nrows) for v in sheet.row_values(r) if v != ""))
else:
    # Every row walked, none held: what a profile of the columns needs of a reader.
    import openpyxl
    book = openpyxl.load_workbook(path, read_only=True)
    cells = 0
    for row in book.worksheets[0].iter_rows(values_only=True):
        cells += sum(1 for v in row if v is not None)
    print(cells)
"""


def measure(*cmd):
    out = subprocess.run([sys.executable, "-c", MEASURE, *cmd], capture_output=True, text=True, check=True)
    return json.loads(out.stdout)


# ---- tables -------------------------------------------------------------------------------------

LABELS = ["billing", "shipping", "returns", "account", "other"]
WORDS = ("order late refund parcel missing broken screen charge twice account locked password reset invoice "
         "address wrong colour size exchange thanks urgent please help store online payment failed card "
         "delivery window tuesday driver box damaged label return portal email reply waiting").split()
COLOURS = "red green blue yellow black white purple orange grey teal navy maroon".split()


def numeric_rows():
    yield ["id", "text", "label", "score", "group", "flag"]
    for i in range(ROWS):
        yield [i, f"customer message number {i} about topic {i % 97}", LABELS[i % 5], (i % 1000) * 0.37,
               f"g{i % 1000}", i % 3 == 0]


def text_rows():
    rnd = random.Random(88)
    yield ["id", "text", "colour", "date", "note", "label"]
    for i in range(ROWS):
        text = " ".join(rnd.choice(WORDS) for _ in range(rnd.randint(1, 6)))
        day = rnd.randrange(1461)
        date = f"{2021 + day // 365}-{1 + day // 28 % 12:02}-{1 + day % 28:02}"
        yield [i, text, rnd.choice(COLOURS), date, f"follow up on case {i % 9000} by {rnd.choice(WORDS)}",
               rnd.choice(LABELS)]


def wide_rows(columns=32):
    yield [f"col_{i}" for i in range(columns - 1)] + ["label"]
    for r in range(ROWS):
        yield [(r + i) % 50 if i % 8 else f"t{(r + i) % 9}" for i in range(columns - 1)] + ["yes" if r % 3 else "no"]


def write_csv(path, rows):
    with open(path, "w", newline="", encoding="utf-8") as f:
        out = csv_writer(f)
        for row in rows:
            out.writerow(["true" if v is True else "false" if v is False else v for v in row])


def write_long_xls(path, rows=930):
    import xlwt
    book = xlwt.Workbook()
    sheet = book.add_sheet("text")
    sheet.write(0, 0, "id")
    sheet.write(0, 1, "text")
    for r in range(1, rows + 1):
        head = f"{r} {WORDS[r % len(WORDS)]} "
        sheet.write(r, 0, r)
        sheet.write(r, 1, head + "x" * (32767 - len(head)))
    book.save(path)


def csv_writer(f):
    import csv
    return csv.writer(f, lineterminator="\n")


def write_xlsx(path, rows, write_only=True):
    import openpyxl
    book = openpyxl.Workbook(write_only=write_only)
    sheet = book.create_sheet("data") if write_only else book.active
    for row in rows:
        sheet.append(row)
    book.save(path)


# ---- packages written by hand -------------------------------------------------------------------

def zip_of(parts):
    """A ZIP of (name, bytes or (deflated, crc, size)) parts; the ODS mimetype is stored."""
    local, central, offset = [], [], 0
    for name, raw in parts:
        if isinstance(raw, tuple):
            packed, crc, size = raw
            method = 8
        elif name == "mimetype":
            packed, crc, size, method = raw, zlib.crc32(raw), len(raw), 0
        else:
            data = zlib.compressobj(9, zlib.DEFLATED, -15)
            packed, crc, size, method = data.compress(raw) + data.flush(), zlib.crc32(raw), len(raw), 8
        n = name.encode()
        head = (b"PK\x03\x04" + (20).to_bytes(2, "little") + b"\0\0" + method.to_bytes(2, "little") + b"\0\0\0\0"
                + crc.to_bytes(4, "little") + len(packed).to_bytes(4, "little") + (size & 0xffffffff).to_bytes(4, "little")
                + len(n).to_bytes(2, "little") + b"\0\0")
        central.append(b"PK\x01\x02" + (20).to_bytes(2, "little") * 2 + b"\0\0" + method.to_bytes(2, "little") + b"\0\0\0\0"
                       + crc.to_bytes(4, "little") + len(packed).to_bytes(4, "little") + (size & 0xffffffff).to_bytes(4, "little")
                       + len(n).to_bytes(2, "little") + b"\0" * 12 + offset.to_bytes(4, "little") + n)
        local.append(head + n + packed)
        offset += len(head) + len(n) + len(packed)
    directory = b"".join(central)
    end = (b"PK\x05\x06" + b"\0\0\0\0" + len(parts).to_bytes(2, "little") * 2 + len(directory).to_bytes(4, "little")
           + offset.to_bytes(4, "little") + b"\0\0")
    return b"".join(local) + directory + end


def deflated(pieces):
    """Deflates an iterable of byte pieces without holding them: (deflated, crc, size)."""
    data = zlib.compressobj(9, zlib.DEFLATED, -15)
    out, crc, size = [], 0, 0
    for piece in pieces:
        crc = zlib.crc32(piece, crc)
        size += len(piece)
        out.append(data.compress(piece))
    out.append(data.flush())
    return b"".join(out), crc, size


def huge(text_bytes, head=b"", tail=b""):
    """`head`, then `text_bytes` of text in pieces of a mebibyte, then `tail`."""
    yield head
    piece = b"x" * (1 << 20)
    left = text_bytes
    while left > 0:
        yield piece[:min(left, len(piece))]
        left -= len(piece)
    yield tail


NS = 'xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"'
REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"


def xlsx_parts(sheet, strings=None, sheet_name="xl/worksheets/sheet1.xml"):
    types = (b'<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
             b'<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
             b'<Default Extension="xml" ContentType="application/xml"/>'
             b'<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>'
             b'<Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/></Types>')
    rels = (f'<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
            f'<Relationship Id="rId1" Type="{REL}/worksheet" Target="worksheets/sheet1.xml"/>'
            + (f'<Relationship Id="rId2" Type="{REL}/sharedStrings" Target="sharedStrings.xml"/>' if strings else "")
            + "</Relationships>").encode()
    parts = [
        ("[Content_Types].xml", types),
        ("_rels/.rels", (f'<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
                         f'<Relationship Id="rId1" Type="{REL}/officeDocument" Target="xl/workbook.xml"/></Relationships>').encode()),
        ("xl/workbook.xml", (f'<?xml version="1.0"?><workbook {NS} xmlns:r="{REL}"><sheets>'
                             '<sheet name="Data" sheetId="1" r:id="rId1"/></sheets></workbook>').encode()),
        ("xl/_rels/workbook.xml.rels", rels),
        (sheet_name, sheet),
    ]
    if strings:
        parts.append(("xl/sharedStrings.xml", strings))
    return parts


def bomb(path, rows=3000000):
    row = b'<row><c><v>1</v></c><c><v>2</v></c><c t="inlineStr"><is><t>some text here</t></is></c></row>'
    sheet = (b'<?xml version="1.0"?><worksheet ' + NS.encode() + b'><sheetData>'
             + b'<row><c t="inlineStr"><is><t>a</t></is></c><c t="inlineStr"><is><t>b</t></is></c><c t="inlineStr"><is><t>c</t></is></c></row>'
             + row * rows + b"</sheetData></worksheet>")
    with open(path, "wb") as f:
        f.write(zip_of(xlsx_parts(sheet)))


HEADER_ROW = b'<row r="1"><c r="A1" t="inlineStr"><is><t>text</t></is></c><c r="B1" t="inlineStr"><is><t>label</t></is></c></row>'
LAST_ROW = b'<row r="3"><c r="A3" t="inlineStr"><is><t>short</t></is></c><c r="B3" t="inlineStr"><is><t>b</t></is></c></row>'


def huge_inline(path, size):
    sheet = deflated(huge(size, b'<?xml version="1.0"?><worksheet ' + NS.encode() + b'><sheetData>' + HEADER_ROW
                          + b'<row r="2"><c r="A2" t="inlineStr"><is><t>',
                          b'</t></is></c><c r="B2" t="inlineStr"><is><t>a</t></is></c></row>' + LAST_ROW
                          + b"</sheetData></worksheet>"))
    with open(path, "wb") as f:
        f.write(zip_of(xlsx_parts(sheet)))


def huge_shared(path, size):
    sheet = (b'<?xml version="1.0"?><worksheet ' + NS.encode() + b'><sheetData>' + HEADER_ROW
             + b'<row r="2"><c r="A2" t="s"><v>0</v></c><c r="B2" t="inlineStr"><is><t>a</t></is></c></row>'
             + LAST_ROW + b"</sheetData></worksheet>")
    strings = deflated(huge(size, b'<?xml version="1.0"?><sst ' + NS.encode() + b' count="1" uniqueCount="1"><si><t>',
                            b"</t></si></sst>"))
    with open(path, "wb") as f:
        f.write(zip_of(xlsx_parts(sheet, strings)))


def huge_ods(path, size):
    table = 'xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0"'
    content = deflated(huge(
        size,
        ('<?xml version="1.0"?><office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
         f'{table} xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"><office:body><office:spreadsheet>'
         '<table:table table:name="Data"><table:table-row>'
         '<table:table-cell office:value-type="string"><text:p>text</text:p></table:table-cell>'
         '<table:table-cell office:value-type="string"><text:p>label</text:p></table:table-cell></table:table-row>'
         '<table:table-row><table:table-cell office:value-type="string"><text:p>').encode(),
        ('</text:p></table:table-cell><table:table-cell office:value-type="string"><text:p>a</text:p></table:table-cell>'
         '</table:table-row></table:table></office:spreadsheet></office:body></office:document-content>').encode()))
    parts = [
        ("mimetype", b"application/vnd.oasis.opendocument.spreadsheet"),
        ("META-INF/manifest.xml", b'<?xml version="1.0"?><manifest:manifest xmlns:manifest="urn:oasis:names:tc:opendocument:xmlns:manifest:1.0">'
         b'<manifest:file-entry manifest:full-path="/" manifest:media-type="application/vnd.oasis.opendocument.spreadsheet"/>'
         b'<manifest:file-entry manifest:full-path="content.xml" manifest:media-type="text/xml"/></manifest:manifest>'),
        ("content.xml", content),
    ]
    with open(path, "wb") as f:
        f.write(zip_of(parts))


def varint(v):
    out = b""
    while True:
        b = v & 0x7F
        v >>= 7
        out += bytes([b | (0x80 if v else 0)])
        if not v:
            return out


def biff12(kind, payload=b""):
    """One BIFF12 record: its type and size, 7 bits a byte, then the payload."""
    return varint(kind) + varint(len(payload)) + payload


def wide_text(s):
    return len(s).to_bytes(4, "little") + s.encode("utf-16-le")


def huge_xlsb(path, size):
    """One cell record (BrtCellSt) of `size` bytes of UTF-16 text, in a sheet of three rows."""
    def row(r):
        return biff12(0, r.to_bytes(4, "little") + b"\0" * 7)

    def cell(col, text):
        return biff12(6, col.to_bytes(4, "little") + b"\0\0\0\0" + wide_text(text))
    chars = size // 2
    head = (biff12(129) + biff12(145) + row(0) + cell(0, "text") + cell(1, "label") + row(1)
            + varint(6) + varint(12 + chars * 2) + b"\0" * 8 + chars.to_bytes(4, "little"))
    tail = cell(1, "a") + row(2) + cell(0, "short") + cell(1, "b") + biff12(146) + biff12(130)
    sheet = deflated(huge(chars * 2, head, tail))
    workbook = (biff12(131) + biff12(143) + biff12(156, (0).to_bytes(4, "little") + (1).to_bytes(4, "little")
                                                    + wide_text("rId1") + wide_text("Data")) + biff12(144) + biff12(132))
    pkg = "http://schemas.openxmlformats.org/package/2006/relationships"
    parts = [
        ("[Content_Types].xml", b'<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
         b'<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
         b'<Default Extension="bin" ContentType="application/vnd.ms-excel.sheet.binary.macroEnabled.main"/>'
         b'<Override PartName="/xl/worksheets/sheet1.bin" ContentType="application/vnd.ms-excel.worksheet"/></Types>'),
        ("_rels/.rels", (f'<?xml version="1.0"?><Relationships xmlns="{pkg}">'
                         f'<Relationship Id="rId1" Type="{REL}/officeDocument" Target="xl/workbook.bin"/></Relationships>').encode()),
        ("xl/workbook.bin", workbook),
        ("xl/_rels/workbook.bin.rels", (f'<?xml version="1.0"?><Relationships xmlns="{pkg}">'
                                        f'<Relationship Id="rId1" Type="{REL}/worksheet" Target="worksheets/sheet1.bin"/></Relationships>').encode()),
        ("xl/worksheets/sheet1.bin", sheet),
    ]
    with open(path, "wb") as f:
        f.write(zip_of(parts))


# ---- the run ------------------------------------------------------------------------------------

def line(name, ours, ref, ref_name, target):
    print(f"{name}:")
    answer = ours["stderr"] if ours["rc"] else "inspected"
    print(f"  ours: peak {ours['peak_kib'] / 1024:.0f} MiB in {ours['seconds']:.1f} s, exit {ours['rc']}: {answer[:160]}")
    if ref is None:
        return True
    print(f"  {ref_name}: peak {ref['peak_kib'] / 1024:.0f} MiB in {ref['seconds']:.1f} s")
    ratio = ours["peak_kib"] / max(ref["peak_kib"], 1)
    met = ours["rc"] == 0 and ratio <= target
    print(f"  peak ratio {ratio:.2f}x (target <= {target}x): {'met' if met else 'missed'}")
    return met


def main():
    try:
        import openpyxl  # noqa: F401
        import pandas  # noqa: F401
        import xlrd  # noqa: F401
        import xlwt  # noqa: F401
    except ImportError:
        print("workbook_memory_bench: openpyxl, pandas, xlrd or xlwt is not installed (python3-openpyxl, python3-pandas, "
              "python3-xlrd, python3-xlwt); "
              "run with /usr/bin/python3", file=sys.stderr)
        return 2
    only = None
    if "--only" in sys.argv:
        only = set(sys.argv[sys.argv.index("--only") + 1].split(","))
    want = lambda name: only is None or name in only  # noqa: E731
    ok = True
    with tempfile.TemporaryDirectory() as folder:
        root = os.path.join(folder, "root")
        os.makedirs(root)
        with open(os.path.join(root, "workload-card.json"), "w") as f:
            f.write("{}")
        tool = lambda path: measure("node", TOOL, "capture-import", "inspect-csv", "--source", path,  # noqa: E731
                                    "--artifact-root", root, "--json")
        files = os.path.join(folder, "f")
        os.makedirs(files)
        at = lambda name: os.path.join(files, name)  # noqa: E731
        tables = []
        if want("numeric") or want("numeric-csv"):
            write_csv(at("numeric.csv"), numeric_rows())
            if want("numeric"):
                write_xlsx(at("numeric.xlsx"), numeric_rows())
                tables.append(("250,000 x 6 numeric, xlsx", at("numeric.xlsx"), "xlsx"))
            if want("numeric-csv"):
                tables.append(("250,000 x 6 numeric, csv", at("numeric.csv"), "pandas"))
        if want("text-inline") or want("text-shared") or want("text-csv"):
            if want("text-inline"):
                write_xlsx(at("text-inline.xlsx"), text_rows())
                tables.append(("250,000 x 6 text, inline strings", at("text-inline.xlsx"), "xlsx"))
            if want("text-shared"):
                write_xlsx(at("text-shared.xlsx"), text_rows(), write_only=False)
                tables.append(("250,000 x 6 text, shared strings", at("text-shared.xlsx"), "xlsx"))
            if want("text-csv"):
                write_csv(at("text.csv"), text_rows())
                tables.append(("250,000 x 6 text, csv", at("text.csv"), "pandas"))
        if want("wide"):
            write_xlsx(at("wide.xlsx"), wide_rows())
            tables.append(("250,000 x 32, xlsx", at("wide.xlsx"), "xlsx"))
        if want("text-xls"):
            write_long_xls(at("long-text.xls"))
            tables.append(("930 x 2, text cells of 32,767 characters, xls", at("long-text.xls"), "xlrd"))
        references = {"xlsx": "openpyxl read-only", "xlrd": "xlrd", "pandas": "pandas read_csv"}
        for name, path, kind in tables:
            ours, ref = tool(path), measure(sys.executable, "-c", READ, kind, path)
            size = os.path.getsize(path) / 1e6
            ok = line(f"{name} ({size:.1f} MB)", ours, ref, references[kind], 1.5 if kind == "pandas" else 2) and ok
        refusals = []
        if want("bomb"):
            bomb(at("bomb.xlsx"))
            refusals.append(("bomb: 3,000,000 rows in a small xlsx", at("bomb.xlsx"), "250000 workbook rows"))
        if want("huge"):
            # An xlsb record holds at most 2^28 - 1 bytes: its cell is 250 MB.
            for name, make, file, size in (("an inline string", huge_inline, "huge-inline.xlsx", 300),
                                           ("one shared string", huge_shared, "huge-shared.xlsx", 300),
                                           ("an ods cell", huge_ods, "huge.ods", 300),
                                           ("an xlsb cell", huge_xlsb, "huge.xlsb", 250)):
                make(at(file), size * 1000 * 1000)
                refusals.append((f"one {size} MB cell as {name}", at(file), "8388608 bytes"))
        for name, path, expected in refusals:
            ours = tool(path)
            met = ours["rc"] != 0 and expected in ours["stderr"] and ours["seconds"] < 10 and ours["peak_kib"] < 300 * 1024
            line(f"{name} ({os.path.getsize(path) / 1e6:.2f} MB on disk)", ours, None, "", 0)
            print(f"  refused within 10 s and 300 MB, the limit named: {'met' if met else 'missed'}")
            ok = ok and met
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
