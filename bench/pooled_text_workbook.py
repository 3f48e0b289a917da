#!/usr/bin/python3
"""Writes an honest xlsx of ordinary pooled text for the workbook memory benchmark.

136,000 rows x 48 columns of names, companies, products, descriptions of 20-200 characters,
notes, cities and dates, as a spreadsheet writer keeps them: each distinct text once in the shared
table. Usage: pooled_text_workbook.py OUT.xlsx [ROWS] [DESCRIPTIONS]
"""
import random
import sys

import xlsxwriter

WORDS = ("alpha amber anchor basin beacon birch cable canyon cedar cinder coral delta ember falcon fern "
         "glacier granite harbor hazel indigo iron juniper kestrel lagoon lantern maple marble meadow "
         "nickel oak onyx orchard pepper pine quartz raven river saffron sage slate spruce summit "
         "thistle timber tundra umber valley velvet willow winter yarrow zephyr order invoice shipment "
         "review pending approved delayed customer supplier warehouse quarterly annual report").split()
FIRST = "Ada Ben Cara Dev Eli Fay Gus Hana Ivo Jun Kai Lena Milo Nia Otto Pia Quin Rosa Sam Tia Uma Vik Wen Xia Yuri Zoe".split()
LAST = "Adler Brook Castell Dunn Ekberg Frost Gallo Hale Ishii Jansen Kowal Lund Moreau Novak Okafor Price Quist Reyes Silva Tan".split()


def main():
    out = sys.argv[1]
    rows = int(sys.argv[2]) if len(sys.argv) > 2 else 136_000
    n_desc = int(sys.argv[3]) if len(sys.argv) > 3 else 40_000
    rnd = random.Random(122)

    def phrase(lo, hi):
        target = rnd.randint(lo, hi)
        words = []
        while len(" ".join(words)) < target:
            words.append(rnd.choice(WORDS))
        return " ".join(words)[:target].strip().capitalize()

    names = [f"{rnd.choice(FIRST)} {rnd.choice(LAST)}-{i}" for i in range(3_000)]
    companies = [f"{rnd.choice(LAST)} {rnd.choice(WORDS).title()} {rnd.choice(['Ltd', 'GmbH', 'Inc', 'AB', 'SA'])}" for _ in range(800)]
    products = [f"{rnd.choice(WORDS).title()} {rnd.choice(WORDS)} {rnd.randint(100, 9999)}" for _ in range(1_500)]
    descriptions = [phrase(20, 200) for _ in range(n_desc)]
    notes = [phrase(10, 60) for _ in range(6_000)]
    cities = [f"{rnd.choice(WORDS).title()}{rnd.choice(['ton', 'ville', 'burg', 'by', 'stad'])}" for _ in range(1_500)]
    dates = [f"{2015 + d // 365}-{1 + (d // 28) % 12:02d}-{1 + d % 28:02d}" for d in range(3_650)]
    pools = [names] * 5 + [companies] * 5 + [products] * 5 + [descriptions] * 14 + [notes] * 8 + [cities] * 5 + [dates] * 6
    assert len(pools) == 48

    book = xlsxwriter.Workbook(out)
    sheet = book.add_worksheet("Data")
    header = [f"name_{i}" for i in range(5)] + [f"company_{i}" for i in range(5)] + [f"product_{i}" for i in range(5)] + \
             [f"description_{i}" for i in range(14)] + [f"note_{i}" for i in range(8)] + [f"city_{i}" for i in range(5)] + \
             [f"date_{i}" for i in range(6)]
    sheet.write_row(0, 0, header)
    # Some values are far more common than others, as in ordinary records.
    draw = rnd.random
    for r in range(1, rows + 1):
        sheet.write_row(r, 0, [p[int(len(p) * draw() ** 8)] for p in pools])
    book.close()


if __name__ == "__main__":
    main()
