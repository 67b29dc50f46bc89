#!/usr/bin/env python3
"""Makes release archives that are the same bit for bit wherever and whenever they are made.

    archive.py tar OUT.tar.gz FOLDER   FOLDER's files under FOLDER's name
    archive.py zip OUT.zip FILE...     the files at the archive's top; NAME=FILE stores FILE
                                       under NAME (a path inside the archive)
    archive.py rezip OUT.zip IN.zip    IN's entries in their order, dated and moded as above

Entries are sorted by name, owned by 0:0 without user names, dated SOURCE_DATE_EPOCH, and have
mode 0755 (folders and programs) or 0644 whatever the umask was when they were made.
"""
import gzip
import io
import os
import sys
import tarfile
import time
import zipfile

EPOCH = int(os.environ["SOURCE_DATE_EPOCH"])


def mode_of(path):
    return 0o755 if os.path.isdir(path) or os.stat(path).st_mode & 0o100 else 0o644


def make_tar(out, folder):
    base = os.path.basename(os.path.normpath(folder))
    paths = [folder]
    for parent, dirs, files in os.walk(folder):
        paths += [os.path.join(parent, name) for name in dirs + files]
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=tarfile.GNU_FORMAT) as tar:
        for path in sorted(paths):
            name = os.path.join(base, os.path.relpath(path, folder)) if path != folder else base
            info = tar.gettarinfo(path, arcname=os.path.normpath(name))
            info.uid = info.gid = 0
            info.uname = info.gname = ""
            info.mtime = EPOCH
            info.mode = mode_of(path)
            if info.isfile():
                with open(path, "rb") as data:
                    tar.addfile(info, data)
            else:
                tar.addfile(info)
    with open(out, "wb") as raw:
        with gzip.GzipFile(filename="", mode="wb", fileobj=raw, compresslevel=9, mtime=EPOCH) as gz:
            gz.write(buffer.getvalue())


def zip_entry(name, mode):
    # A ZIP's times are local times from 1980 on, without a zone.
    info = zipfile.ZipInfo(name, date_time=time.gmtime(max(EPOCH, 315532800))[:6])
    info.external_attr = (0o100000 | mode) << 16
    info.compress_type = zipfile.ZIP_DEFLATED
    info.create_system = 3  # the modes are Unix ones
    return info


def make_zip(out, files):
    entries = []
    for item in files:
        name, _, path = item.rpartition("=") if "=" in item else (os.path.basename(item), "", item)
        entries.append((name, path))
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as archive:
        for name, path in sorted(entries):
            with open(path, "rb") as data:
                archive.writestr(zip_entry(name, mode_of(path)), data.read(), compresslevel=9)


def remake_zip(source, out):
    with zipfile.ZipFile(source) as old, \
            zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as archive:
        for entry in old.infolist():
            archive.writestr(zip_entry(entry.filename, 0o644), old.read(entry), compresslevel=9)


if __name__ == "__main__":
    kind, out, *inputs = sys.argv[1:]
    if kind == "tar":
        make_tar(out, inputs[0])
    elif kind == "rezip":
        remake_zip(inputs[0], out)
    else:
        make_zip(out, inputs)
