#!/usr/bin/env python3
"""Print the byte-rarity table used by the matcher's prefilter.

Each argument is a corpus: DIR[:GLOB,...]. Files are sampled from every corpus
up to a byte budget, byte frequencies are normalised per corpus (so source,
prose and binaries weigh the same), summed, and the bytes ranked from rarest
(0) to most common (255).

Example:
  gen_byte_ranks.py '/usr/src/linux:*.c,*.h' '/usr/share/doc:copyright,*.txt' \
                    '/usr/bin' '/usr/lib/x86_64-linux-gnu:*.so*'
"""
import fnmatch
import os
import sys

BUDGET = 64 << 20  # bytes read per corpus


def corpus_counts(source):
    root, _, globs = source.partition(":")
    globs = globs.split(",") if globs else ["*"]
    counts = [0] * 256
    total = 0
    for dirpath, _, files in sorted(os.walk(root)):
        for name in sorted(files):
            if not any(fnmatch.fnmatch(name, g) for g in globs):
                continue
            path = os.path.join(dirpath, name)
            if os.path.islink(path) or not os.path.isfile(path):
                continue
            try:
                with open(path, "rb") as f:
                    data = f.read(BUDGET - total)
            except OSError:
                continue
            for b in range(256):
                counts[b] += data.count(bytes([b]))
            total += len(data)
            if total >= BUDGET:
                return counts, total
    return counts, total


def main():
    weights = [0.0] * 256
    for source in sys.argv[1:]:
        counts, total = corpus_counts(source)
        print(f"// {source}: {total} bytes", file=sys.stderr)
        for b in range(256):
            weights[b] += counts[b] / max(total, 1)
    order = sorted(range(256), key=lambda b: (weights[b], b))
    rank = [0] * 256
    for r, b in enumerate(order):
        rank[b] = r
    for row in range(0, 256, 16):
        print("    " + " ".join(f"{rank[b]}," for b in range(row, row + 16)))


if __name__ == "__main__":
    main()
