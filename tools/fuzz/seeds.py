#!/usr/bin/env python3
"""Writes a few small valid inputs into each empty corpus folder, so that the drivers start
from real structures: archives made by Python's zipfile and tarfile, JSON bodies, queries and
encoded bodies."""

import bz2
import gzip
import io
import os
import sys
import tarfile
import zipfile
import zlib

root = sys.argv[1]


def put(name, items):
    folder = os.path.join(root, name)
    os.makedirs(folder, exist_ok=True)
    if os.listdir(folder):
        return
    for i, data in enumerate(items):
        with open(os.path.join(folder, f"seed{i}"), "wb") as f:
            f.write(data)


def zip_bytes(method):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", method) as z:
        z.writestr("dir/", b"")
        z.writestr("dir/a.txt", b"hello " * 20)
        z.writestr("b.bin", bytes(range(256)))
    return buf.getvalue()


def tar_bytes(fmt):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=fmt) as t:
        for name, data in (("d/" + "n" * (60 if fmt == tarfile.USTAR_FORMAT else 120), b"x" * 600), ("link-target", b"")):
            info = tarfile.TarInfo(name)
            info.size = len(data)
            t.addfile(info, io.BytesIO(data))
        link = tarfile.TarInfo("l")
        link.type = tarfile.SYMTYPE
        link.linkname = "link-target"
        t.addfile(link)
    return buf.getvalue()


put("zip_reader", [zip_bytes(zipfile.ZIP_STORED), zip_bytes(zipfile.ZIP_DEFLATED),
                   zip_bytes(zipfile.ZIP_BZIP2)])
tars = [tar_bytes(f) for f in (tarfile.USTAR_FORMAT, tarfile.GNU_FORMAT, tarfile.PAX_FORMAT)]
put("tar_reader", [b"\0" + t for t in tars] + [b"\1" + gzip.compress(tars[2]),
                                                 b"\2" + bz2.compress(tars[1])])
put("json_reader", [b'{"name":"a\\u00e9"}', b'{"level":18446744073709551615}',
                    b'{"paths":["/a","/b"],"src_side":"left"}',
                    b'{"side":"left","connection":{"name":"c","protocol":"sftp","host":"h",'
                    b'"port":22,"user":"u","use_tunnel":true,"tunnel_port":2222}}',
                    b'["x",{"a":[1,2.5e3,null,true]}]'])
put("query_reader", [b"path=%2Ftmp%2Fa+b.txt", b"path=/x&path=/y", b"a=%zz&path=%C3%A9"])
body = b'{"path":"/tmp/x","content":"' + b"y" * 300 + b'"}'
deflate = zlib.compressobj(wbits=-15)
put("body_decode", [b"\0\x10" + body, b"\1\x07" + gzip.compress(body),
                    b"\2\x20" + deflate.compress(body) + deflate.flush(),
                    b"\2\x20" + zlib.compress(body)])
