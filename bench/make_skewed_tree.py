#!/usr/bin/env python3
"""Create a skewed tree of small files for the distributed mode's scaling bench.

  make_skewed_tree.py DIR [COUNT, default 3000000]

Real scratch trees are not balanced: a few directories hold most of the files and some
chains run deep. The shape, for COUNT files (the fractions of COUNT in brackets):
  huge/h0, huge/h1, huge/h2        three flat directories  (1/6, 1/12, 1/30)
  deep/cNN/l/l/.../l               20 chains 100 levels deep, files at every level  (1/30)
  bulk/pNNN/sNNN/                  200 projects sized 1/(i+1) (Zipf), 150 files a directory
Files are 64 to 255 bytes of text (the size follows the number); every 1000th holds the
literal NEEDLE, so a search has results to write. The same COUNT always makes the same tree.
DIR must not exist yet. Worker processes each write their own share of the directories.
"""

import os
import sys
from multiprocessing import Pool

NEEDLE = b"TrawlerScaleNeedle"
EVERY = 1000
LEAF = 150
CHAINS, DEPTH = 20, 100
PROJECTS = 200
CHUNK = 10000


def body(i):
    line = b"the quick brown fox jumps over the lazy dog %d\n" % i
    size = 64 + (i * 2654435761) % 192
    text = (line * (size // len(line) + 1))[:size]
    if i % EVERY == 0:
        mid = size // 2 - len(NEEDLE) // 2
        text = text[:mid] + NEEDLE + text[mid + len(NEEDLE):]
    return text


def write_files(job):
    """Writes files numbered [first, last) into directory d."""
    d, first, last = job
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC
    os.makedirs(d, exist_ok=True)
    fd_dir = os.open(d, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for i in range(first, last):
            fd = os.open("f%07d" % i, flags, 0o644, dir_fd=fd_dir)
            try:
                os.write(fd, body(i))
            finally:
                os.close(fd)
    finally:
        os.close(fd_dir)
    return last - first


def jobs_for(root, count):
    jobs, next_number = [], 0

    def put(d, n):
        nonlocal next_number
        for first in range(0, n, CHUNK):
            k = min(CHUNK, n - first)
            jobs.append((d, next_number, next_number + k))
            next_number += k

    for name, share in (("h0", 6), ("h1", 12), ("h2", 30)):
        put(os.path.join(root, "huge", name), count // share)
    per_level = max(1, count // 30 // (CHAINS * DEPTH))
    for c in range(CHAINS):
        d = os.path.join(root, "deep", "c%02d" % c)
        for _ in range(DEPTH):
            d = os.path.join(d, "l")
            put(d, per_level)
    rest = count - next_number
    weights = [1.0 / (i + 1) for i in range(PROJECTS)]
    total = sum(weights)
    sizes = [int(rest * w / total) for w in weights]
    sizes[0] += rest - sum(sizes)
    for p, n in enumerate(sizes):
        for s, first in enumerate(range(0, n, LEAF)):
            put(os.path.join(root, "bulk", "p%03d" % p, "s%04d" % s), min(LEAF, n - first))
    return jobs, next_number


def main():
    if len(sys.argv) not in (2, 3):
        sys.stderr.write(__doc__)
        return 1
    root = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) == 3 else 3000000
    os.makedirs(root)
    jobs, planned = jobs_for(root, count)
    workers = min(4, os.cpu_count() or 1)
    done = 0
    with Pool(workers) as pool:
        for n in pool.imap_unordered(write_files, jobs, chunksize=8):
            done += n
    print("%s: %d files" % (root, done))
    return 0 if done == planned == count else 2


if __name__ == "__main__":
    sys.exit(main())
