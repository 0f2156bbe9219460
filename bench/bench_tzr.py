"""Icepak TZR archives: inspection time and peak memory, plain and gzip-wrapped.

usage: bench_tzr.py [MB] [MEMBERS]   (default 1000 MB in 20000 members)

The plain archive is sparse: headers written at their offsets, member data left as holes, so a
1 GB archive is made in a moment. Its inspection should cost time in proportion to the number
of members, not to the size. The gzip archive holds the same layout with text-like member
data; it is assembled from deflate pieces compressed once each (every piece ends on a full
flush, so pieces can follow one another), and is compared with zlib's own inflate loop over
the same file, compiled here from a few lines of C.
"""
import os
import random
import struct
import subprocess
import sys
import tarfile
import tempfile
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402

BLOCK = 512


def member_names(count):
    yield "Proj/model"
    yield "Proj/job"
    for i in range(count - 2):
        yield f"Proj/results/step_{i // 100:03d}/field_{i:05d}.dat"


def header(name, size):
    info = tarfile.TarInfo(name)
    info.size = size
    info.mtime = 1_700_000_000
    return info.tobuf(format=tarfile.USTAR_FORMAT)


def padded(size):
    return size + (-size) % BLOCK


def generate_plain(path, total_bytes, members):
    size = total_bytes // members
    with open(path, "wb") as f:
        offset = 0
        for name in member_names(members):
            f.seek(offset)
            f.write(header(name, size))
            offset += BLOCK + padded(size)
        f.truncate(offset + 2 * BLOCK)


def text_data(size):
    rng = random.Random(7)
    lines, n = [], 0
    while n < size:
        line = f"{rng.randrange(1, 10**7)} {rng.uniform(-1e3, 1e3):.6e} {rng.uniform(-1e3, 1e3):.6e}\n"
        lines.append(line)
        n += len(line)
    return "".join(lines).encode()[:size]


def piece(data):
    c = zlib.compressobj(6, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush(zlib.Z_FULL_FLUSH)


def generate_gzip(path, total_bytes, members):
    size = total_bytes // members
    body = text_data(size) + b"\0" * ((-size) % BLOCK)
    body_piece = piece(body)
    crc, length = 0, 0
    with open(path, "wb") as f:
        f.write(b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff")
        for name in member_names(members):
            h = header(name, size)
            f.write(piece(h))
            f.write(body_piece)
            crc = zlib.crc32(body, zlib.crc32(h, crc))
            length += len(h) + len(body)
        end = b"\0" * (2 * BLOCK)
        c = zlib.compressobj(6, zlib.DEFLATED, -15)
        f.write(c.compress(end) + c.flush(zlib.Z_FINISH))
        crc = zlib.crc32(end, crc)
        length += len(end)
        f.write(struct.pack("<II", crc & 0xFFFFFFFF, length & 0xFFFFFFFF))
    return length


ZLIB_LOOP = r"""
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <zlib.h>
int main(int argc, char **argv) {
    size_t out_size = (size_t)atol(argv[2]), in_size = 256 * 1024;
    unsigned char *in = malloc(in_size), *out = malloc(out_size);
    FILE *f = fopen(argv[1], "rb");
    z_stream zs = {0};
    struct timespec a, b;
    unsigned long long total = 0;
    int ret = Z_OK;
    if (!f || inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return 1;
    clock_gettime(CLOCK_MONOTONIC, &a);
    while (ret != Z_STREAM_END) {
        if (zs.avail_in == 0) {
            zs.avail_in = fread(in, 1, in_size, f);
            zs.next_in = in;
            if (zs.avail_in == 0) return 2;
        }
        zs.next_out = out;
        zs.avail_out = out_size;
        ret = inflate(&zs, Z_NO_FLUSH);
        if (ret != Z_OK && ret != Z_STREAM_END) return 3;
        total += out_size - zs.avail_out;
    }
    clock_gettime(CLOCK_MONOTONIC, &b);
    printf("%.6f %llu\n", (b.tv_sec - a.tv_sec) + (b.tv_nsec - a.tv_nsec) / 1e9, total);
    return 0;
}
"""


def zlib_seconds(path, workdir, reps=3):
    """Best time of zlib's plain inflate loop over the file, over a few output block sizes."""
    src = os.path.join(workdir, "zloop.c")
    exe = os.path.join(workdir, "zloop")
    with open(src, "w") as f:
        f.write(ZLIB_LOOP)
    subprocess.run(["cc", "-O2", "-o", exe, src, "-lz"], check=True)
    best = None
    for out_size in (256 * 1024, 1024 * 1024):
        for _ in range(reps):
            secs = float(subprocess.run([exe, path, str(out_size)], check=True, capture_output=True,
                                        text=True).stdout.split()[0])
            best = secs if best is None else min(best, secs)
    return best


def main():
    mb = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    members = int(sys.argv[2]) if len(sys.argv) > 2 else 20000
    with tempfile.TemporaryDirectory() as d:
        plain = os.path.join(d, "plain.tzr")
        t = time.perf_counter()
        generate_plain(plain, mb * 1_000_000, members)
        print(f"(plain archive generated in {time.perf_counter() - t:.1f} s)")
        common.report(f"icepak-tzr plain, {members} members", plain, "icepak-tzr", reps=5)
        os.remove(plain)

        gz = os.path.join(d, "archive.tzr")
        t = time.perf_counter()
        raw = generate_gzip(gz, mb * 1_000_000, members)
        print(f"(gzip archive generated in {time.perf_counter() - t:.1f} s)")
        secs, peak_mib, _ = common.measure(gz, "icepak-tzr")
        zsecs = zlib_seconds(gz, d)
        print(f"icepak-tzr gzip, {members} members: {raw / 1e6:.0f} MB decoded "
              f"({os.path.getsize(gz) / 1e6:.0f} MB on disk) in {secs:.3f} s = {raw / 1e6 / secs:.0f} MB/s; "
              f"zlib inflate loop {zsecs:.3f} s = {raw / 1e6 / zsecs:.0f} MB/s, "
              f"{zsecs / secs * 100:.0f}% of it; peak memory +{peak_mib:.1f} MiB")


if __name__ == "__main__":
    main()
