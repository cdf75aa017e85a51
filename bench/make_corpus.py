#!/usr/bin/env python3
"""Create the scale corpora of bench/compare, once, without a process per file.

  make_corpus.py flat DIR COUNT SIZE     COUNT files of SIZE bytes in the one directory DIR
  make_corpus.py tree DIR COUNT SIZE     COUNT files of SIZE bytes, 100 per directory, in a
                                         tree of 100-entry directories under DIR

Every 1000th file holds the literal NEEDLE (so a search has results to write); the others
hold text without it. DIR must not exist yet: the caller removes a half-made corpus and
marks a finished one. Worker processes each write their own share of the directories.
"""

import os
import sys
from multiprocessing import Pool

NEEDLE = b"TrawlerScaleNeedle"
EVERY = 1000
PER_DIR = 100


def contents(size):
    line = b"the quick brown fox jumps over the lazy dog 0123456789\n"
    plain = (line * (size // len(line) + 1))[:size]
    mid = max(0, size // 2 - len(NEEDLE) // 2)
    marked = plain[:mid] + NEEDLE + plain[mid + len(NEEDLE):]
    return plain, marked[:size] if size >= len(NEEDLE) else NEEDLE


def write_files(args):
    """Writes files numbered [first, last) into directory d."""
    d, first, last, size = args
    plain, marked = contents(size)
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC
    os.makedirs(d, exist_ok=True)
    fd_dir = os.open(d, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for i in range(first, last):
            fd = os.open("f%07d" % i, flags, 0o644, dir_fd=fd_dir)
            try:
                os.write(fd, marked if i % EVERY == 0 else plain)
            finally:
                os.close(fd)
    finally:
        os.close(fd_dir)
    return last - first


def tree_jobs(root, count, size):
    """Leaf directories of PER_DIR files each, nested PER_DIR to a level."""
    leaves = (count + PER_DIR - 1) // PER_DIR
    depth = 1
    while PER_DIR**depth < leaves:
        depth += 1
    jobs = []
    for leaf in range(leaves):
        parts, n = [], leaf
        for _ in range(depth):
            parts.append("d%02d" % (n % PER_DIR))
            n //= PER_DIR
        d = os.path.join(root, *reversed(parts))
        first = leaf * PER_DIR
        jobs.append((d, first, min(first + PER_DIR, count), size))
    return jobs


def main():
    if len(sys.argv) != 5 or sys.argv[1] not in ("flat", "tree"):
        sys.stderr.write(__doc__)
        return 1
    shape, root, count, size = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    os.makedirs(root)
    if shape == "flat":
        # One directory: split the numbers, every worker writes into the same folder.
        step = 10000
        jobs = [(root, i, min(i + step, count), size) for i in range(0, count, step)]
    else:
        jobs = tree_jobs(root, count, size)
    workers = min(8, os.cpu_count() or 1)
    done = 0
    with Pool(workers) as pool:
        for n in pool.imap_unordered(write_files, jobs, chunksize=16):
            done += n
    print("%s: %d files of %d bytes" % (root, done, size))
    return 0 if done == count else 2


if __name__ == "__main__":
    sys.exit(main())
