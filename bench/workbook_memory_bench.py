#!/usr/bin/env python3
"""Peak memory and time of both roads a dropped workbook takes: the command-line tool's table road
(`capture-import inspect-csv`, the road every classifier and training compile takes) and the
application's own inspection behind the window's drop (`bench_workbook_inspection_bench`: the file
read, handed to the `tarnquiver-workbook-read` worker the application starts for each workbook,
its answer read and profiled), beside a Python reader of the same files in the same run.

Every peak is a road's whole process tree at once: on the tool's road the tool and its reader, on
the window's the application and its worker, their resident sets summed as they run (sampled every
few milliseconds), never the larger of the two.

The tables, all written here:
  - numeric: 250,000 rows of six columns (an id, a short sentence, a label, a score, a group, a
    flag) as CSV and as a typed xlsx (openpyxl's write-only mode);
  - text: 250,000 rows of text cells (an id, 1-6 words, a colour, a date, a note, a label) as CSV,
    as an xlsx of inline strings (write-only mode) and as one of shared strings (normal mode);
  - wide: 250,000 rows of 32 columns (numbers and short texts), write-only mode;
  - pooled: 136,000 rows of 48 columns of ordinary pooled text, just under 32 MiB (xlsxwriter,
    bench/pooled_text_workbook.py);
  - distinct: 104,000 rows of 32 columns, every cell a short text of its own (xlsxwriter);
  - tickets: 250,000 rows whose description and resolution are each one of 2,000 templated texts
    of about 1,200 characters (600 MB placed, 5 MB distinct);
  - distinct-long: 200,000 distinct texts of 720 characters and a label (shared strings);
  - templated: 250,000 (text, label) rows drawn from 2,000 texts of about 1,100 characters;
  - long text in xls: 930 rows of an id and a text of 32,767 characters (xlwt), about 31 MB, just
    under the source limit: its shared strings run over thousands of CONTINUE records;
  - long cells: 4 rows of one inline cell of 8,000,000 bytes (an xlsx of a few hundred
    kilobytes), beside a CSV of the same text: the workbook's time within 2x the CSV's;
  - a repeated value: one shared string of 7 MiB in 8, 32 and 80 rows, held once on both roads;
  - a bomb: about 1 MB on disk whose one sheet inflates to about 285 MB of markup (3,000,000
    rows), which the tool must refuse at once (by its row limit, measured as the sheet inflates);
  - one huge cell: a workbook of three rows whose one cell holds 300 MB of text, as an inline
    string, as one shared string and in an ods, and 250 MB in an xlsb (whose records hold at most
    2^28 - 1 bytes), each a few hundred kilobytes on disk, which the tool must refuse by its
    per-value limit while measuring. (An xls is not compressed: its cells are bounded by the
    32 MiB source limit, and a string there holds at most 65,535 characters.)
  - hostile xls: about eight million empty CONTINUE records after the shared strings (32 MB),
    read in linear time; a compound document whose chain of allocation sectors runs through
    every sector, refused at once;
  - the writers' corpus (tests/fixtures/workbooks/writers_corpus.py --scale bench): workbooks from
    openpyxl, xlsxwriter, pandas with each engine, odfpy and xlwt up to the row limit and near the
    source size limit, the ones that compress past 200:1 among them, each read whole on both roads
    beside openpyxl read-only, xlrd or odfpy;
  - hostile workbooks that cost far more than their size: a 1.2 KB ods of 128 cells repeated over
    250,000 rows, runs of a billion empty cells, one cell placed 11.5 million times, one shared
    text named by a million cells, a 7 MiB cell repeated over 36 rows, an xlsb string of 3.5
    million characters named 40 times; each read whole with each road under 256 MiB;
  - hostile-long: 24 inline texts of 8.3 MB, one row of 30 inline texts of 7.7 MB, and a shared
    string table of 107 million empty entries (under 1 MB on disk), each on both roads beside
    openpyxl read-only, the two roads answering alike.

References: openpyxl's read-only mode walking every row without holding any for the workbooks
(xlrd for the xls, odfpy for the ods),
pandas' read_csv (all columns as text) for delimited text. Prints each peak (the road's process tree,
summed) and time, ours beside the reference's, and their ratio. Targets:
workbooks at no more than 2x openpyxl's peak on either road, delimited text at no more than 1.5x
pandas' peak; the bomb, every huge cell and every refusal within 10 s under 300 MB.

Built for people, never run as a test: `/usr/bin/python3 bench/workbook_memory_bench.py`
(openpyxl, pandas, xlrd, xlwt, odfpy and xlsxwriter come from python3-openpyxl, python3-pandas,
python3-xlrd, python3-xlwt, python3-odf and python3-xlsxwriter, installed by scripts/setup.sh). The worker and the inspection program are looked
for in build/release, then build/debug (`TQ_WORKBOOK_READER` names another worker); without the
inspection program the window's figure is the worker's alone. `--only NAME[,NAME]` runs some cases
(numeric, numeric-csv, text-inline, text-shared, text-csv, wide, pooled, distinct, tickets, distinct-long, templated,
text-xls, long-cells, repeated, bomb, huge, hostile-xls, corpus, hostile, hostile-long).
"""
import json
import os
import random
import re
import subprocess
import sys
import tempfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.path.join(HERE, "..", "resources", "tarnquiver-cli", "bundle", "tarnquiver.js")
ROWS = 250000

# Runs a command and reports the peak of what its whole process tree holds at once (the resident
# sets of the command and every process under it, summed, sampled every few milliseconds: a road
# of two processes working at once holds both) beside the largest single process's peak, and its
# wall time; with "--stdin PATH" first, the command reads that file on its standard input, and
# "{ppid}" in its arguments is this process's id (the worker checks that its parent named it).
MEASURE = r"""
import os, resource, subprocess, sys, threading, time, json
args = sys.argv[1:]
stdin = None
if args[0] == "--stdin":
    stdin = open(args[1], "rb")
    args = args[2:]
args = [a.replace("{ppid}", str(os.getpid())) for a in args]
page = os.sysconf("SC_PAGE_SIZE")
start = time.monotonic()
proc = subprocess.Popen(args, stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
tree = {proc.pid}
peak = [0]
done = threading.Event()

def resident(pid):
    try:
        with open(f"/proc/{pid}/statm", "rb") as f:
            return int(f.read().split()[1]) * page
    except (OSError, IndexError, ValueError):
        return 0

def grow_tree():
    # Processes whose parent is in the tree (a child started since the last look).
    for entry in os.scandir("/proc"):
        if entry.name.isdigit() and int(entry.name) not in tree:
            try:
                with open(f"/proc/{entry.name}/stat", "rb") as f:
                    stat = f.read()
                if int(stat[stat.rindex(b")") + 2:].split()[1]) in tree:
                    tree.add(int(entry.name))
            except (OSError, ValueError):
                pass

def sample():
    looked = 0.0
    while not done.is_set():
        if time.monotonic() - looked > 0.05:
            grow_tree()
            looked = time.monotonic()
        peak[0] = max(peak[0], sum(resident(pid) for pid in list(tree)))
        time.sleep(0.002)

sampler = threading.Thread(target=sample)
sampler.start()
out, err = proc.communicate()
done.set()
sampler.join()
print(json.dumps({"rc": proc.returncode, "seconds": time.monotonic() - start, "peak_kib": peak[0] // 1024,
                  "largest_kib": resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss,
                  "stderr": err.decode(errors="replace").strip()[-300:],
                  "stdout": out[:4000].decode(errors="replace")}))
"""

WORKER = os.environ.get("TQ_WORKBOOK_READER") or next(
    (p for p in (os.path.join(HERE, "..", "build", kind, "tarnquiver-workbook-read") for kind in ("release", "debug"))
     if os.path.exists(p)), None)
INSPECT = next((p for p in (os.path.join(HERE, "..", "build", kind, "bench", "bench_workbook_inspection_bench")
                            for kind in ("release", "debug")) if os.path.exists(p)), None)
FORMATS = {"xls": "xls", "xlsx": "xlsx", "xlsm": "xlsx", "xlsb": "xlsb", "ods": "ods"}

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
elif kind == "odfpy":
    # The document read whole (odfpy has no streaming mode), every row walked.
    from odf import opendocument, table
    sheet = opendocument.load(path).spreadsheet.getElementsByType(table.Table)[0]
    print(sum(1 for row in sheet.getElementsByType(table.TableRow) for cell in row.childNodes))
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


def phrase(rnd, chars):
    """Words drawn at random up to `chars` characters."""
    words = []
    while len(" ".join(words)) < chars:
        words.append(rnd.choice(WORDS))
    return " ".join(words)[:chars]


def write_tickets_xlsx(path, rows=ROWS, templates=2000, chars=1200):
    """A ticket export: an id, a customer, a description and a resolution each one of 2,000 templated
    texts of about 1,200 characters, a category (xlsxwriter, shared strings): 600 MB of text placed,
    5 MB of it distinct."""
    import xlsxwriter
    rnd = random.Random(134)
    descriptions = [f"Ticket template {i}: " + phrase(rnd, chars - 20) for i in range(templates)]
    resolutions = [f"Resolution template {i}: " + phrase(rnd, chars - 24) for i in range(templates)]
    book = xlsxwriter.Workbook(path)
    sheet = book.add_worksheet("tickets")
    sheet.write_row(0, 0, ["ticket_id", "customer", "description", "resolution", "category"])
    for r in range(1, rows + 1):
        sheet.write_row(r, 0, [f"T{r:07d}", f"cust{r % 5000}", descriptions[rnd.randrange(templates)],
                               resolutions[rnd.randrange(templates)], LABELS[r % 5]])
    book.close()


def write_distinct_long_xlsx(path, rows=200000, chars=720):
    """200,000 distinct texts of 720 characters and a label (xlsxwriter, shared strings)."""
    import xlsxwriter
    rnd = random.Random(7)
    book = xlsxwriter.Workbook(path)
    sheet = book.add_worksheet("data")
    sheet.write_row(0, 0, ["text", "label"])
    for r in range(1, rows + 1):
        sheet.write_row(r, 0, [f"{r} " + phrase(rnd, chars - 8), LABELS[r % 5]])
    book.close()


def write_templated_xlsx(path, rows=ROWS, templates=2000, chars=1100):
    """250,000 (text, label) rows drawn from 2,000 texts of about 1,100 characters, each text with
    its own label: a classification table whose plan keeps 2,000 distinct inputs."""
    import xlsxwriter
    rnd = random.Random(9)
    texts = [f"Case {i}: " + phrase(rnd, chars - 12) for i in range(templates)]
    book = xlsxwriter.Workbook(path)
    sheet = book.add_worksheet("data")
    sheet.write_row(0, 0, ["text", "label"])
    for r in range(1, rows + 1):
        k = rnd.randrange(templates)
        sheet.write_row(r, 0, [texts[k], LABELS[k % 5]])
    book.close()


def write_distinct_xlsx(path, rows=104000):
    """Every cell a text of its own (shared strings, xlsxwriter): a table of 3.3 million short
    distinct texts, which openpyxl's read-only mode holds as a list."""
    import xlsxwriter
    rnd = random.Random(7)
    book = xlsxwriter.Workbook(path)
    sheet = book.add_worksheet("data")
    sheet.write_row(0, 0, [f"col_{c}" for c in range(31)] + ["label"])
    for r in range(1, rows + 1):
        sheet.write_row(r, 0, [f"{rnd.choice(WORDS)} {r}-{c} {rnd.choice(WORDS)}" for c in range(31)] + [rnd.choice(LABELS)])
    book.close()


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
             b'<Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>'
             # Declared, or openpyxl never reads the table and its figure is not a read of it.
             + (b'<Override PartName="/xl/sharedStrings.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"/>'
                if strings else b"")
             + b'</Types>')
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


def varied(size):
    """`size` bytes of text that deflates about 100:1."""
    rnd = random.Random(size)
    piece = bytearray(b"x" * (1 << 20))
    for i in range(0, len(piece), 128):
        piece[i] = 97 + rnd.randrange(26)
    piece = bytes(piece)
    left = size
    while left > 0:
        yield piece[:min(left, len(piece))]
        left -= len(piece)


def long_cells(path, csv_path, rows=4, size=8000000):
    """`rows` rows of one inline cell of `size` bytes, and a CSV of the same text."""
    text = b"".join(varied(size))
    pieces = [b'<?xml version="1.0"?><worksheet ' + NS.encode() + b'><sheetData>'
              b'<row r="1"><c r="A1" t="inlineStr"><is><t>text</t></is></c></row>']
    for r in range(2, rows + 2):
        pieces += [f'<row r="{r}"><c r="A{r}" t="inlineStr"><is><t>'.encode(), text, b"</t></is></c></row>"]
    pieces.append(b"</sheetData></worksheet>")
    with open(path, "wb") as f:
        f.write(zip_of(xlsx_parts(deflated(pieces))))
    with open(csv_path, "wb") as f:
        f.write(b"text\n")
        for _ in range(rows):
            f.write(text + b"\n")


def repeated_value(path, rows, size=7 << 20):
    """One shared string of `size` bytes in `rows` rows."""
    cells = "".join(f'<row r="{r}"><c r="A{r}" t="s"><v>0</v></c></row>' for r in range(2, rows + 2))
    sheet = (b'<?xml version="1.0"?><worksheet ' + NS.encode() + b'><sheetData>'
             b'<row r="1"><c r="A1" t="inlineStr"><is><t>text</t></is></c></row>' + cells.encode()
             + b"</sheetData></worksheet>")
    strings = deflated([b'<?xml version="1.0"?><sst ' + NS.encode() + b'><si><t>', *varied(size), b"</t></si></sst>"])
    with open(path, "wb") as f:
        f.write(zip_of(xlsx_parts(sheet, strings)))


def biff(kind, data=b""):
    return kind.to_bytes(2, "little") + len(data).to_bytes(2, "little") + data


def xls_stream(rows, after_strings=b""):
    """One sheet "S" of text cells as shared strings (BIFF8), `after_strings` after the table."""
    strings = [v for row in rows for v in row]
    sst = biff(0xFC, len(strings).to_bytes(4, "little") * 2 + b"".join(
        len(v).to_bytes(2, "little") + b"\0" + v.encode("latin-1") for v in strings))
    cells = b"".join(biff(0xFD, r.to_bytes(2, "little") + c.to_bytes(2, "little") + (15).to_bytes(2, "little")
                          + (r * len(row) + c).to_bytes(4, "little"))
                     for r, row in enumerate(rows) for c, _ in enumerate(row))
    sheet = biff(0x0809, (0x0600).to_bytes(2, "little") + (0x10).to_bytes(2, "little") + b"\0" * 12) + cells + biff(0x0A)
    bof = biff(0x0809, (0x0600).to_bytes(2, "little") + (0x05).to_bytes(2, "little") + b"\0" * 12)
    tail = sst + after_strings + biff(0x0A)
    at = len(bof) + 13 + len(tail)
    return bof + biff(0x85, at.to_bytes(4, "little") + bytes([0, 0, 1, 0]) + b"S") + tail + sheet


def compound(stream):
    """A compound document of 4096-byte sectors holding `stream` as "Workbook"."""
    sector, end = 4096, 0xFFFFFFFE
    data = max(1, -(-len(stream) // sector))
    fat_sectors = 1
    while fat_sectors * (sector // 4) < fat_sectors + 1 + data:
        fat_sectors += 1
    fat = [0xFFFFFFFD] * fat_sectors + [end] + [fat_sectors + 2 + i if i + 1 < data else end for i in range(data)]
    fat += [0xFFFFFFFF] * (fat_sectors * sector // 4 - len(fat))
    header = bytearray(sector)
    header[0:8] = bytes.fromhex("d0cf11e0a1b11ae1")
    for at, v in ((24, 0x3E), (26, 4), (28, 0xFFFE), (30, 12), (32, 6)):
        header[at:at + 2] = v.to_bytes(2, "little")
    for at, v in ((40, 1), (44, fat_sectors), (48, fat_sectors), (56, min(len(stream), sector)), (60, end), (68, end)):
        header[at:at + 4] = v.to_bytes(4, "little")
    for i in range(109):
        header[76 + 4 * i:80 + 4 * i] = (i if i < fat_sectors else 0xFFFFFFFF).to_bytes(4, "little")

    def entry(name, kind, start, size, child):
        raw = (name + "\0").encode("utf-16-le")
        e = bytearray(128)
        e[0:len(raw)] = raw
        e[64:66] = len(raw).to_bytes(2, "little")
        e[66], e[67] = kind, 1
        e[68:80] = (0xFFFFFFFF).to_bytes(4, "little") * 2 + child.to_bytes(4, "little")
        e[116:124] = start.to_bytes(4, "little") + size.to_bytes(4, "little")
        return bytes(e)
    directory = entry("Root Entry", 5, end, 0, 1) + entry("Workbook", 2, fat_sectors + 1, len(stream), 0xFFFFFFFF)
    return (bytes(header) + b"".join(v.to_bytes(4, "little") for v in fat) + directory.ljust(sector, b"\0")
            + stream.ljust(data * sector, b"\0"))


def continue_flood(path, records=8000000):
    with open(path, "wb") as f:
        f.write(compound(xls_stream([["name", "n"], ["a", "1"], ["b", "2"]], b"\x3c\0\0\0" * records)))


def difat_walk(path, size=8 << 20):
    """512-byte sectors whose chain of allocation sectors runs through every sector."""
    out = bytearray(size)
    out[0:76] = compound(xls_stream([["a"]]))[0:76]
    out[30:32] = (9).to_bytes(2, "little")
    out[44:48] = (size // 512 // 128).to_bytes(4, "little")
    out[68:72] = (0).to_bytes(4, "little")
    for n in range(size // 512 - 1):
        out[(n + 1) * 512 + 508:(n + 2) * 512] = (n + 1).to_bytes(4, "little")
    with open(path, "wb") as f:
        f.write(bytes(out))


# ---- the run ------------------------------------------------------------------------------------

ODS_HEAD = ('<?xml version="1.0"?><office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
            'xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0">'
            '<office:body><office:spreadsheet><table:table table:name="Data">')
ODS_TAIL = "</table:table></office:spreadsheet></office:body></office:document-content>"


def ods_of(content):
    return zip_of([("mimetype", b"application/vnd.oasis.opendocument.spreadsheet"), ("content.xml", content)])


def repeated_row_ods(path, rows, text=False):
    """128 field names, then one row of 128 cells "0.5" (numbers, or texts) repeated `rows` times."""
    names = "".join(f'<table:table-cell office:value-type="string"><text:p>c{i}</text:p></table:table-cell>' for i in range(128))
    cell = ('<table:table-cell office:value-type="string" table:number-columns-repeated="128"><text:p>0.5</text:p></table:table-cell>'
            if text else '<table:table-cell office:value-type="float" office:value="0.5" table:number-columns-repeated="128"/>')
    with open(path, "wb") as f:
        f.write(ods_of((f'{ODS_HEAD}<table:table-row>{names}</table:table-row>'
                        f'<table:table-row table:number-rows-repeated="{rows}">{cell}</table:table-row>{ODS_TAIL}').encode()))


def empty_run_ods(path, empty):
    run = f'<table:table-cell table:number-columns-repeated="{empty}"/>'
    with open(path, "wb") as f:
        f.write(ods_of((f'{ODS_HEAD}<table:table-row><table:table-cell office:value-type="string"><text:p>name</text:p>'
                        f'</table:table-cell>{run}</table:table-row><table:table-row><table:table-cell office:value-type="string">'
                        f'<text:p>a</text:p></table:table-cell>{run}</table:table-row>{ODS_TAIL}').encode()))


def placed_xlsx(path, times):
    """Cell A2 placed `times` times under a dimension of A1:B2 (the last placement holds `times`)."""
    def pieces():
        yield (b'<?xml version="1.0"?><worksheet ' + NS.encode() + b'><dimension ref="A1:B2"/><sheetData><row r="1">'
               b'<c r="A1" t="inlineStr"><is><t>n</t></is></c><c r="B1" t="inlineStr"><is><t>m</t></is></c></row><row r="2">')
        for start in range(1, times + 1, 100000):
            yield "".join(f'<c r="A2"><v>{k}</v></c>' for k in range(start, min(start + 100000, times + 1))).encode()
        yield b'<c r="B2"><v>2</v></c></row></sheetData></worksheet>'
    with open(path, "wb") as f:
        f.write(zip_of(xlsx_parts(deflated(pieces()))))


def named_text_xlsx(path, length, rows=250000, cols=4):
    """One shared text of `length` bytes named by `rows` x `cols` cells."""
    letters = "ABCD"[:cols]
    def pieces():
        yield (b'<?xml version="1.0"?><worksheet ' + NS.encode() + b'><sheetData><row r="1">'
               + "".join(f'<c r="{c}1" t="inlineStr"><is><t>h{c}</t></is></c>' for c in letters).encode() + b"</row>")
        for start in range(2, rows + 2, 10000):
            yield "".join(f'<row r="{r}">' + "".join(f'<c r="{c}{r}" t="s"><v>0</v></c>' for c in letters) + "</row>"
                          for r in range(start, min(start + 10000, rows + 2))).encode()
        yield b"</sheetData></worksheet>"
    strings = (b'<?xml version="1.0"?><sst ' + NS.encode() + b'><si><t>' + b"t" * length + b"</t></si></sst>")
    with open(path, "wb") as f:
        f.write(zip_of(xlsx_parts(deflated(pieces()), strings)))


def repeated_text_ods(path, size, rows):
    with open(path, "wb") as f:
        f.write(ods_of(f'{ODS_HEAD}<table:table-row><table:table-cell office:value-type="string"><text:p>text</text:p></table:table-cell>'
                       f'</table:table-row><table:table-row table:number-rows-repeated="{rows}"><table:table-cell office:value-type="string">'
                       f'<text:p>'.encode() + b"".join(varied(size)) + f'</text:p></table:table-cell></table:table-row>{ODS_TAIL}'.encode()))


def named_xlsb(path, chars, rows):
    """An xlsb shared string of `chars` characters named by `rows` cells."""
    def row(r):
        return biff12(0, r.to_bytes(4, "little") + b"\0" * 7)
    sheet = row(0) + biff12(6, (0).to_bytes(4, "little") + b"\0" * 4 + wide_text("text"))
    for r in range(1, rows + 1):
        sheet += row(r) + biff12(7, (0).to_bytes(4, "little") + b"\0" * 4 + (0).to_bytes(4, "little"))
    strings = biff12(159) + biff12(19, b"\0" + wide_text(b"".join(varied(chars)).decode("ascii"))) + biff12(160)
    book = biff12(131) + biff12(143) + biff12(156, b"\0\0\0\0\1\0\0\0" + wide_text("rId1") + wide_text("Data")) + biff12(144) + biff12(132)
    rels = (f'<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
            f'<Relationship Id="rId1" Type="{REL}/worksheet" Target="worksheets/sheet1.bin"/>'
            f'<Relationship Id="rId2" Type="{REL}/sharedStrings" Target="sharedStrings.bin"/></Relationships>').encode()
    with open(path, "wb") as f:
        f.write(zip_of([("xl/workbook.bin", book), ("xl/_rels/workbook.bin.rels", rels),
                        ("xl/worksheets/sheet1.bin", sheet), ("xl/sharedStrings.bin", strings)]))


CORPUS_SCRIPT = os.path.join(HERE, "..", "tests", "fixtures", "workbooks", "writers_corpus.py")
CORPUS_REFERENCE = {"xlsx": "xlsx", "xls": "xlrd", "ods": "odfpy"}


def line(name, ours, ref, ref_name, target, window=None):
    print(f"{name}:")
    met = True
    for road, run in (("tool", ours), ("window", window)):
        if run is None:
            continue
        answer = run["stderr"] if run["rc"] else "read"
        largest = f" (largest process {run['largest_kib'] / 1024:.0f})" if "largest_kib" in run else ""
        print(f"  {road}: peak {run['peak_kib'] / 1024:.0f} MiB summed{largest} in {run['seconds']:.1f} s, exit {run['rc']}: "
              f"{answer[:160]}")
    if ref is None:
        return True
    # A reference that fails is said, so that its figure is not taken for a read.
    said = f", exit {ref['rc']}: {ref['stderr'].strip().splitlines()[-1][:160]}" if ref["rc"] and ref["stderr"].strip() else ""
    print(f"  {ref_name}: peak {ref['peak_kib'] / 1024:.0f} MiB in {ref['seconds']:.1f} s{said}")
    for road, run in (("tool", ours), ("window", window)):
        if run is None:
            continue
        ratio = run["peak_kib"] / max(ref["peak_kib"], 1)
        ok = run["rc"] == 0 and ratio <= target
        print(f"  {road} peak ratio {ratio:.2f}x (target <= {target}x): {'met' if ok else 'missed'}")
        met = met and ok
    return met


def main():
    try:
        import openpyxl  # noqa: F401
        import pandas  # noqa: F401
        import xlrd  # noqa: F401
        import xlwt  # noqa: F401
        import odf  # noqa: F401
        import xlsxwriter  # noqa: F401
    except ImportError:
        print("workbook_memory_bench: openpyxl, pandas, xlrd, xlwt, odfpy or xlsxwriter is not installed (python3-openpyxl, "
              "python3-pandas, python3-xlrd, python3-xlwt, python3-odf, python3-xlsxwriter); "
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

        def window(path):
            ext = os.path.splitext(path)[1][1:]
            if WORKER is None or ext not in FORMATS:
                return None
            if INSPECT is None:
                return measure("--stdin", path, WORKER, ext, FORMATS[ext], "{ppid}")
            # The application and the worker it starts, as one tree.
            run = measure(INSPECT, path)
            app = json.loads(run["stdout"])
            return {"rc": app["rc"], "seconds": app["seconds"], "stderr": app["stderr"], "rows": app.get("rows"),
                    "peak_kib": run["peak_kib"], "largest_kib": run["largest_kib"]}
        if WORKER is None:
            print("workbook_memory_bench: tarnquiver-workbook-read is not built: the window's road is left out", file=sys.stderr)
        else:
            # The tool reads workbooks through the same program.
            os.environ["TARNQUIVER_WORKBOOK_READER"] = os.path.abspath(WORKER)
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
        if want("pooled"):
            # An honest file just under the source limit: 136,000 x 48 cells of pooled text.
            subprocess.run([sys.executable, os.path.join(HERE, "pooled_text_workbook.py"), at("pooled.xlsx")], check=True)
            tables.append(("136,000 x 48 pooled text, xlsx", at("pooled.xlsx"), "xlsx"))
        if want("distinct"):
            write_distinct_xlsx(at("distinct.xlsx"))
            tables.append(("104,000 x 32 distinct short texts, shared strings", at("distinct.xlsx"), "xlsx"))
        if want("tickets"):
            write_tickets_xlsx(at("tickets.xlsx"))
            tables.append(("250,000 tickets, two of 2,000 templated texts of 1,200 characters a row", at("tickets.xlsx"), "xlsx"))
        if want("distinct-long"):
            write_distinct_long_xlsx(at("distinct-long.xlsx"))
            tables.append(("200,000 distinct texts of 720 characters and a label", at("distinct-long.xlsx"), "xlsx"))
        if want("templated"):
            write_templated_xlsx(at("templated.xlsx"))
            tables.append(("250,000 rows drawn from 2,000 texts of 1,100 characters", at("templated.xlsx"), "xlsx"))
        if want("text-xls"):
            write_long_xls(at("long-text.xls"))
            tables.append(("930 x 2, text cells of 32,767 characters, xls", at("long-text.xls"), "xlrd"))
        references = {"xlsx": "openpyxl read-only", "xlrd": "xlrd", "pandas": "pandas read_csv"}
        for name, path, kind in tables:
            ours, ref = tool(path), measure(sys.executable, "-c", READ, kind, path)
            size = os.path.getsize(path) / 1e6
            ok = line(f"{name} ({size:.1f} MB)", ours, ref, references[kind], 1.5 if kind == "pandas" else 2,
                      window(path)) and ok
        if want("long-cells"):
            long_cells(at("long-cells.xlsx"), at("long-cells.csv"))
            ours, text = tool(at("long-cells.xlsx")), tool(at("long-cells.csv"))
            size = os.path.getsize(at("long-cells.xlsx")) / 1e6
            line(f"4 cells of 8,000,000 bytes, xlsx ({size:.2f} MB)", ours, None, "", 0, window(at("long-cells.xlsx")))
            print(f"  the same text as CSV through the tool: peak {text['peak_kib'] / 1024:.0f} MiB in {text['seconds']:.1f} s")
            met = ours["rc"] == 0 and ours["seconds"] <= 2 * max(text["seconds"], 0.5)
            print(f"  within 2x the CSV's time: {'met' if met else 'missed'}")
            ok = ok and met
        if want("repeated"):
            for n in (8, 32, 80):
                repeated_value(at(f"repeated-{n}.xlsx"), n)
                ref = measure(sys.executable, "-c", READ, "xlsx", at(f"repeated-{n}.xlsx"))
                ok = line(f"one 7 MiB shared string in {n} rows, xlsx", tool(at(f"repeated-{n}.xlsx")), ref,
                          "openpyxl read-only", 2, window(at(f"repeated-{n}.xlsx"))) and ok
        refusals = []
        if want("hostile-xls"):
            difat_walk(at("difat.xls"))
            refusals.append(("a chain of allocation sectors through every sector", at("difat.xls"), "chain"))
            continue_flood(at("flood.xls"))
            ours, win = tool(at("flood.xls")), window(at("flood.xls"))
            line(f"8,000,000 empty CONTINUE records, xls ({os.path.getsize(at('flood.xls')) / 1e6:.1f} MB)", ours, None, "", 0, win)
            met = all(r is None or (r["rc"] == 0 and r["seconds"] < 10 and r["peak_kib"] < 300 * 1024) for r in (ours, win))
            print(f"  read within 10 s and 300 MB: {'met' if met else 'missed'}")
            ok = ok and met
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
            ours, win = tool(path), window(path)
            met = all(r is None or (r["rc"] != 0 and expected in r["stderr"] and r["seconds"] < 10
                                    and r["peak_kib"] < 300 * 1024) for r in (ours, win))
            line(f"{name} ({os.path.getsize(path) / 1e6:.2f} MB on disk)", ours, None, "", 0, win)
            print(f"  refused within 10 s and 300 MB, the limit named: {'met' if met else 'missed'}")
            ok = ok and met
        if want("corpus"):
            ok = corpus_table(folder, tool, window) and ok
        if want("hostile"):
            ok = hostile_table(files, tool, window) and ok
        if want("hostile-long"):
            ok = hostile_long_table(files, tool, window) and ok
    return 0 if ok else 1


def rows_of(run):
    """The rows a road read: the tool's inspection says its row_count, the window's its total_rows."""
    if run is None or run["rc"] != 0:
        return None
    if "rows" in run:
        return run["rows"]
    found = re.search(r'"row_count":\s*(\d+)', run["stdout"])
    return int(found.group(1)) if found else None


def corpus_table(folder, tool, window):
    """Every workbook of the writers' corpus at full size, on both roads, beside the reader that
    checks it (openpyxl read-only, xlrd, odfpy): read whole, its rows all there, within 2x."""
    corpus = os.path.join(folder, "corpus")
    subprocess.run([sys.executable, CORPUS_SCRIPT, corpus, "--scale", "bench"], check=True)
    with open(os.path.join(corpus, "expected.json")) as f:
        books = json.load(f)
    print("The writers' corpus (no honest file refused, every row read):")
    ok = True
    for book in books:
        path = os.path.join(corpus, book["file"])
        kind = CORPUS_REFERENCE[book["file"].rsplit(".", 1)[1]]
        ours, ref, win = tool(path), measure(sys.executable, "-c", READ, kind, path), window(path)
        name = f'{book["file"]}: {book["writer"]}, {book["row_count"]} rows ({book["bytes"] / 1e6:.1f} MB)'
        met = line(name, ours, ref, {"xlsx": "openpyxl read-only", "xlrd": "xlrd", "odfpy": "odfpy"}[kind], 2, win)
        counted = all(r is None or rows_of(r) == book["row_count"] for r in (ours, win))
        print(f"  every row read on both roads: {'met' if counted else 'missed'}")
        ok = ok and met and counted
    return ok


def hostile_table(files, tool, window):
    """Files made to cost far more than their size: each road's answer, time and peak (the
    window's the application's and the worker's added), each within what one sheet may hold."""
    at = lambda name: os.path.join(files, name)  # noqa: E731
    cases = [
        ("a 1.2 KB ods: 128 numbers 0.5 in a row repeated 250,000 times", "numbers.ods",
         lambda p: repeated_row_ods(p, 250000), 250000),
        ("the same as texts", "texts.ods", lambda p: repeated_row_ods(p, 250000, True), 250000),
        ("the same numbers in 125,000 rows", "numbers-125k.ods", lambda p: repeated_row_ods(p, 125000), 125000),
        ("an ods row of 1,000,000,000 empty cells", "empty-1e9.ods", lambda p: empty_run_ods(p, 1000000000), 1),
        ("an ods row of 100,000,000 empty cells", "empty-1e8.ods", lambda p: empty_run_ods(p, 100000000), 1),
        ("cell A2 placed 11,500,000 times under A1:B2", "placed.xlsx", lambda p: placed_xlsx(p, 11500000), 1),
        ("a 255-byte shared text in 250,000 x 4 cells", "named-255.xlsx", lambda p: named_text_xlsx(p, 255), 250000),
        ("a 256-byte shared text in 250,000 x 4 cells", "named-256.xlsx", lambda p: named_text_xlsx(p, 256), 250000),
        ("one 7 MiB ods cell in a row repeated 36 times", "long-36.ods", lambda p: repeated_text_ods(p, 7 << 20, 36), 36),
        ("an xlsb shared string of 3,500,000 characters named 40 times", "named.xlsb", lambda p: named_xlsb(p, 3500000, 40), 40),
    ]
    print("Hostile workbooks (each answered, each road within what one sheet may hold, 256 MiB):")
    ok = True
    for name, file, make, rows in cases:
        make(at(file))
        ours, win = tool(at(file)), window(at(file))
        line(f"{name} ({os.path.getsize(at(file)) / 1e6:.3f} MB on disk)", ours, None, "", 0, win)
        met = all(r is None or (rows_of(r) == rows and r["peak_kib"] < 256 * 1024) for r in (ours, win))
        print(f"  read whole ({rows} rows) within 256 MiB on both roads: {'met' if met else 'missed'}")
        ok = ok and met
    return ok


def inline_texts_xlsx(path, texts=24, size=8_300_000):
    """`texts` rows of one inline text of `size` bytes (a text that deflates about 100:1) and a label."""
    pieces = [b'<?xml version="1.0"?><worksheet ' + NS.encode() + b'><sheetData>'
              b'<row r="1"><c r="A1" t="inlineStr"><is><t>text</t></is></c><c r="B1" t="inlineStr"><is><t>label</t></is></c></row>']
    for r in range(2, texts + 2):
        pieces += [f'<row r="{r}"><c r="A{r}" t="inlineStr"><is><t>'.encode(), *varied(size + r),
                   f'</t></is></c><c r="B{r}" t="inlineStr"><is><t>l{r % 2}</t></is></c></row>'.encode()]
    pieces.append(b"</sheetData></worksheet>")
    with open(path, "wb") as f:
        f.write(zip_of(xlsx_parts(deflated(pieces))))


def one_row_xlsx(path, cells=30, size=7_700_000):
    """A header and one row of `cells` inline texts of `size` bytes each."""
    cols = [chr(65 + i) if i < 26 else "A" + chr(65 + i - 26) for i in range(cells)]
    pieces = [b'<?xml version="1.0"?><worksheet ' + NS.encode() + b'><sheetData><row r="1">'
              + "".join(f'<c r="{c}1" t="inlineStr"><is><t>h{c}</t></is></c>' for c in cols).encode() + b'</row><row r="2">']
    for i, c in enumerate(cols):
        pieces += [f'<c r="{c}2" t="inlineStr"><is><t>'.encode(), *varied(size + i), b"</t></is></c>"]
    pieces.append(b"</row></sheetData></worksheet>")
    with open(path, "wb") as f:
        f.write(zip_of(xlsx_parts(deflated(pieces))))


def empty_strings_xlsx(path, count=107_000_000):
    """A shared string table of `count` empty entries (all the part limit admits) under a sheet of
    two rows: under 1 MB on disk."""
    def pieces():
        yield b'<?xml version="1.0"?><sst ' + NS.encode() + b'>'
        chunk = b"<si/>" * 1_000_000
        for left in range(count, 0, -1_000_000):
            yield chunk[:5 * min(left, 1_000_000)]
        yield b"</sst>"
    sheet = (b'<?xml version="1.0"?><worksheet ' + NS.encode() + b'><sheetData>' + HEADER_ROW
             + b'<row r="2"><c r="A2" t="inlineStr"><is><t>x</t></is></c><c r="B2" t="inlineStr"><is><t>y</t></is></c></row>'
             + b"</sheetData></worksheet>")
    with open(path, "wb") as f:
        f.write(zip_of(xlsx_parts(sheet, deflated(pieces()))))


def hostile_long_table(files, tool, window):
    """Small files of long texts and long tables of nothing: each road's answer, time and summed
    peak beside openpyxl read-only's, in one run; both roads must answer alike."""
    at = lambda name: os.path.join(files, name)  # noqa: E731
    cases = [
        ("24 inline texts of 8.3 MB", "inline-texts.xlsx", inline_texts_xlsx),
        ("one row of 30 inline texts of 7.7 MB", "one-row.xlsx", one_row_xlsx),
        ("107,000,000 empty shared strings", "empty-strings.xlsx", empty_strings_xlsx),
    ]
    print("Small files of long texts, and a table of empty entries (both roads alike, beside openpyxl read-only):")
    ok = True
    for name, file, make in cases:
        make(at(file))
        ours, win = tool(at(file)), window(at(file))
        ref = measure(sys.executable, "-c", READ, "xlsx", at(file))
        line(f"{name} ({os.path.getsize(at(file)) / 1e6:.3f} MB on disk)", ours, ref, "openpyxl read-only", 2, win)
        alike = win is None or (ours["rc"] == 0) == (win["rc"] == 0) and (ours["rc"] == 0 or rows_of(ours) == rows_of(win))
        print(f"  both roads answer alike: {'met' if alike else 'missed'}")
        ok = ok and alike
    return ok


if __name__ == "__main__":
    sys.exit(main())
