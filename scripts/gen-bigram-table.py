#!/usr/bin/env python3
"""Generates the bigram frequency list that the sparse n-gram weightings use.

Run once; the output is committed as data and pinned by a checksum test,
because a different list changes n-gram boundaries and silently breaks every
index already on disk. Do not regenerate it for an existing index format.

Inputs:
  * source text: every non-binary file of a Linux kernel source tree
    (`linux_corpus` of bench/corpus.sh makes one), for the ASCII pairs;
  * non-ASCII UTF-8 text that Debian ships: translated manual pages under
    /usr/share/man/<lang>/ and message catalogues under /usr/share/locale/,
    for the pairs holding a byte of 0x80 or above.

The list holds 26,500 distinct pairs, 10,518 ASCII and 15,982 non-ASCII,
from most to least frequent, with these ranks fixed:
  0 "  ", 1 "\\n ", 2 "in", 3 "er", 4 "on", 5 "\\t\\t", 6 "re", 7 "e ",
  8 ", ", 9 ";\\n", 25 "th", 123 "()", 1351 " \\xD0" (the first non-ASCII
  pair; every rank before it is ASCII), 1503 "{}", 2227 "\\xC3\\xA9",
  26499 "(\\x12".
The pair 0x00 0x00 is never listed. Other ranks are filled in order of
frequency: ASCII pairs by their share of the source text (files holding a
NUL byte are skipped), non-ASCII pairs by their share of the non-ASCII pairs
of both inputs; ties are broken by the pair read as a little-endian 16-bit
number. The Debian text depends on the packages installed when the table
was made, which is why the output is committed rather than regenerated.

Usage: gen-bigram-table.py LINUX_TREE OUTPUT_CPP
"""
import array
import collections
import gettext
import gzip
import hashlib
import os
import sys

TOTAL = 26500
ASCII_COUNT = 10518
NON_ASCII_COUNT = 15982
FIRST_NON_ASCII_RANK = 1351

FIXED = {
    0: b"  ", 1: b"\n ", 2: b"in", 3: b"er", 4: b"on", 5: b"\t\t", 6: b"re",
    7: b"e ", 8: b", ", 9: b";\n", 25: b"th", 123: b"()", 1351: b" \xd0",
    1503: b"{}", 2227: b"\xc3\xa9", 26499: b"(\x12",
}


def pair_index(p):
    return p[0] + 256 * p[1]


def is_ascii(index):
    return (index & 0xFF) < 0x80 and (index >> 8) < 0x80


def count_pairs(data, counts):
    """Adds the counts of every adjacent byte pair of data (as b0 + 256*b1)."""
    if len(data) < 2:
        return
    even = len(data) & ~1
    counts.update(array.array("H", data[:even]))          # pairs at even offsets
    odd = (len(data) - 1) & ~1
    counts.update(array.array("H", data[1:1 + odd]))      # pairs at odd offsets
    if sys.byteorder != "little":
        raise SystemExit("run on a little-endian machine")


def source_counts(tree):
    counts = collections.Counter()
    for root, dirs, files in os.walk(tree):
        dirs[:] = sorted(d for d in dirs if d != ".git")
        for name in sorted(files):
            path = os.path.join(root, name)
            if not os.path.isfile(path) or os.path.islink(path):
                continue
            with open(path, "rb") as f:
                data = f.read()
            if b"\0" in data:
                continue
            count_pairs(data, counts)
    return counts


def debian_texts():
    man = "/usr/share/man"
    for lang in sorted(os.listdir(man)):
        if lang.startswith("man"):
            continue
        for root, dirs, files in os.walk(os.path.join(man, lang)):
            dirs.sort()
            for name in sorted(files):
                if not name.endswith(".gz"):
                    continue
                try:
                    with gzip.open(os.path.join(root, name)) as f:
                        data = f.read()
                    data.decode("utf-8")
                except (OSError, UnicodeDecodeError, EOFError):
                    continue
                yield data
    locale = "/usr/share/locale"
    for root, dirs, files in os.walk(locale):
        dirs.sort()
        for name in sorted(files):
            if not name.endswith(".mo"):
                continue
            try:
                with open(os.path.join(root, name), "rb") as f:
                    catalog = gettext.GNUTranslations(f)._catalog
            except Exception:
                continue
            for key in sorted(catalog, key=str):
                value = catalog[key]
                if isinstance(value, str):
                    yield value.encode("utf-8")


def main():
    tree, output = sys.argv[1], sys.argv[2]
    src = source_counts(tree)
    deb = collections.Counter()
    for text in debian_texts():
        count_pairs(text, deb)

    non_ascii_counts = src + deb
    src_total = max(1, sum(src.values()))
    non_ascii_total = max(1, sum(c for i, c in non_ascii_counts.items() if not is_ascii(i)))
    # Fixed pairs take their own ranks; 0x00 0x00 stays unlisted.
    fixed_indexes = {pair_index(p) for p in FIXED.values()} | {0}

    def ranked(candidates, counts, limit):
        order = sorted(candidates, key=lambda i: (-counts.get(i, 0), i))
        return [i for i in order if i not in fixed_indexes][:limit]

    fixed_ascii = sum(1 for p in FIXED.values() if is_ascii(pair_index(p)))
    ascii_queue = ranked([i for i in range(65536) if is_ascii(i)], src,
                         ASCII_COUNT - fixed_ascii)
    non_ascii_queue = ranked([i for i in range(65536) if not is_ascii(i)], non_ascii_counts,
                             NON_ASCII_COUNT - (len(FIXED) - fixed_ascii))

    def ascii_share(i):
        return src.get(i, 0) / src_total

    def non_ascii_share(i):
        return non_ascii_counts.get(i, 0) / non_ascii_total

    ranks = []
    a = n = 0
    for rank in range(TOTAL):
        if rank in FIXED:
            ranks.append(pair_index(FIXED[rank]))
            continue
        take_ascii = rank < FIRST_NON_ASCII_RANK or n == len(non_ascii_queue) or (
            a < len(ascii_queue)
            and ascii_share(ascii_queue[a]) >= non_ascii_share(non_ascii_queue[n]))
        if take_ascii:
            ranks.append(ascii_queue[a]); a += 1
        else:
            ranks.append(non_ascii_queue[n]); n += 1

    assert len(ranks) == TOTAL and len(set(ranks)) == TOTAL
    assert sum(1 for i in ranks if is_ascii(i)) == ASCII_COUNT
    assert 0 not in ranks
    assert all(is_ascii(i) for i in ranks[:FIRST_NON_ASCII_RANK])
    for rank, pair in FIXED.items():
        assert ranks[rank] == pair_index(pair)

    raw = bytes(b for i in ranks for b in (i & 0xFF, i >> 8))
    digest = hashlib.sha256(raw).hexdigest()
    with open(output, "w") as out:
        out.write("// Generated by scripts/gen-bigram-table.py; do not edit.\n")
        out.write("// Byte pairs from most to least frequent (first byte, second byte).\n")
        out.write(f"// SHA-256 of the {2 * TOTAL} bytes: {digest}\n")
        out.write("#include <cstdint>\n\nnamespace varno::detail {\n\n")
        out.write(f"extern const std::uint8_t kBigramsByFrequency[{TOTAL}][2] = {{\n")
        for start in range(0, TOTAL, 8):
            row = ", ".join(f"{{0x{i & 0xFF:02x}, 0x{i >> 8:02x}}}" for i in ranks[start:start + 8])
            out.write(f"    {row},\n")
        out.write("};\n\n}  // namespace varno::detail\n")
    print(digest)


if __name__ == "__main__":
    main()
