#!/usr/bin/env python3
"""Checks the code signature of a macOS program, as an Apple-silicon Mac does when it runs it.

    check_macos_signature.py PROGRAM

For each slice of a universal program (or the one of a thin one), finds the code signature,
and in each of its code directories recomputes the hash of every page of code and of every
other part of the signature that the directory names. Fails when a slice for arm64 has no
signature, or when any hash in any slice does not match: a Mac kills such a program at launch.
"""
import hashlib
import struct
import sys

FAT_MAGIC, FAT_MAGIC_64, MH_MAGIC_64 = 0xCAFEBABE, 0xCAFEBABF, 0xFEEDFACF
LC_CODE_SIGNATURE = 0x1D
SUPERBLOB, CODEDIRECTORY = 0xFADE0CC0, 0xFADE0C02
CPU_NAMES = {0x01000007: "x86_64", 0x0100000C: "arm64"}
HASHES = {1: hashlib.sha1, 2: hashlib.sha256, 3: hashlib.sha256, 4: hashlib.sha384}


def slices(data):
    magic = struct.unpack_from(">I", data)[0]
    if magic == FAT_MAGIC:
        count = struct.unpack_from(">I", data, 4)[0]
        for i in range(count):
            cpu, _, offset, size, _ = struct.unpack_from(">iiIII", data, 8 + 20 * i)
            yield cpu, data[offset : offset + size]
    elif magic == FAT_MAGIC_64:
        count = struct.unpack_from(">I", data, 4)[0]
        for i in range(count):
            cpu, _, offset, size, _, _ = struct.unpack_from(">iiQQII", data, 8 + 32 * i)
            yield cpu, data[offset : offset + size]
    elif struct.unpack_from("<I", data)[0] == MH_MAGIC_64:
        yield struct.unpack_from("<i", data, 4)[0], data
    else:
        raise ValueError("not a 64-bit Mach-O program")


def signature_of(program):
    """The code signature's bytes and where they start, or None."""
    ncmds = struct.unpack_from("<I", program, 16)[0]
    at = 32
    for _ in range(ncmds):
        cmd, size = struct.unpack_from("<II", program, at)
        if cmd == LC_CODE_SIGNATURE:
            offset, length = struct.unpack_from("<II", program, at + 8)
            return offset, program[offset : offset + length]
        at += size
    return None


def check_slice(program):
    """Problems found in one slice's signature; the first is None when it has none."""
    found = signature_of(program)
    if found is None:
        return ["no code signature"]
    start, blob = found
    magic, _, count = struct.unpack_from(">III", blob)
    if magic != SUPERBLOB:
        return ["the signature is no superblob"]
    blobs = {}
    for i in range(count):
        kind, offset = struct.unpack_from(">II", blob, 12 + 8 * i)
        length = struct.unpack_from(">I", blob, offset + 4)[0]
        blobs[kind] = blob[offset : offset + length]
    directories = [b for k, b in blobs.items() if k == 0 or 0x1000 <= k < 0x1005]
    if not directories:
        return ["the signature has no code directory"]
    problems = []
    for directory in directories:
        (magic, _, _, _, hash_offset, _, special_slots, code_slots, code_limit, hash_size,
         hash_type, _, page_shift) = struct.unpack_from(">IIIIIIIIIBBBB", directory)
        if magic != CODEDIRECTORY or hash_type not in HASHES:
            problems.append("a code directory cannot be read")
            continue
        digest = lambda data: HASHES[hash_type](data).digest()[:hash_size]
        if code_limit != start:
            problems.append(f"the signature covers {code_limit} bytes of {start}")
        page = 1 << page_shift if page_shift else code_limit
        if code_slots != (code_limit + page - 1) // page:
            problems.append(f"{code_slots} page hashes for {code_limit} bytes")
        for i in range(code_slots):
            want = directory[hash_offset + i * hash_size : hash_offset + (i + 1) * hash_size]
            if digest(program[i * page : min((i + 1) * page, code_limit)]) != want:
                problems.append(f"page {i} (bytes {i * page} on) does not match its hash")
        for slot in range(1, special_slots + 1):
            want = directory[hash_offset - slot * hash_size : hash_offset - (slot - 1) * hash_size]
            if slot in blobs and digest(blobs[slot]) != want:
                problems.append(f"special slot {slot} does not match its hash")
    return problems


def main(path):
    with open(path, "rb") as f:
        data = f.read()
    failed = False
    for cpu, program in slices(data):
        name = CPU_NAMES.get(cpu, hex(cpu))
        problems = check_slice(program)
        if problems == ["no code signature"] and name != "arm64":
            print(f"{path} [{name}]: not signed (a Mac does not ask it to be)")
            continue
        for problem in problems:
            print(f"{path} [{name}]: {problem}")
        failed = failed or bool(problems)
        if not problems:
            print(f"{path} [{name}]: signature matches")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
