"""The file sync service (`sync:`): STAT/STA2/LST2, LIST/LIS2, SEND, RECV and QUIT requests.

Each request is a 4-byte id, a 32-bit little-endian length and that many bytes (a path, or for
SEND "path,mode"). SEND is followed by DATA chunks and a DONE carrying the modification time.
"""

import asyncio
import posixpath
import stat
import struct

from . import vfs as vfs_module

SYNC_DATA_MAX = 64 * 1024
STAT_V1 = struct.Struct("<4sIII")
STAT_V2 = struct.Struct("<4sIQQIIIIQqqq")
DENT_V1 = struct.Struct("<4sIIII")
DENT_V2 = struct.Struct("<4sIQQIIIIQqqqI")
UIDS = {"root": 0, "system": 1000, "shell": 2000}


def _fail(message):
    data = message.encode()
    return b"FAIL" + struct.pack("<I", len(data)) + data


def _stat_v2(node, request_id, error=0):
    if node is None:
        return STAT_V2.pack(request_id, error, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0)
    uid = UIDS.get(node.owner, 2000)
    return STAT_V2.pack(request_id, 0, 0xFD00, id(node) & 0xFFFFFFFF, node.full_mode, 2 if node.is_dir else 1, uid,
                        uid, node.size, node.mtime, node.mtime, node.mtime)


async def sync_service(device, stream):
    vfs = device.vfs
    while True:
        try:
            request_id, length = struct.unpack("<4sI", await stream.readexactly(8))
            payload = await stream.readexactly(length) if length else b""
        except asyncio.IncompleteReadError:
            return
        if request_id == b"QUIT":
            return
        text = payload.decode("utf-8", "replace")
        if request_id in (b"STAT", b"STA2", b"LST2", b"LIST", b"LIS2", b"RECV"):
            if device.record("sync", f"{request_id.decode()} {text}"):
                await asyncio.sleep(30)  # leaving: the unplug ends the stream
                return
            path = vfs_module.normalize(text)
            try:
                node = vfs.lookup(path)
                error = 0 if node is not None else vfs_module.ENOENT
            except vfs_module.FsError as exc:
                node, error = None, exc.errno
        if request_id == b"STAT":
            await stream.write(STAT_V1.pack(b"STAT", node.full_mode, node.size, node.mtime) if node
                               else STAT_V1.pack(b"STAT", 0, 0, 0))
        elif request_id in (b"STA2", b"LST2"):
            await stream.write(_stat_v2(node, request_id, error))
        elif request_id in (b"LIST", b"LIS2"):
            await stream.write(_list(vfs, path, request_id == b"LIS2"))
        elif request_id == b"RECV":
            await _recv(vfs, path, stream)
        elif request_id == b"SEND":
            remote, _, mode_text = text.rpartition(",")
            if not remote:
                remote, mode_text = text, "33188"
            if device.record("sync", f"SEND {remote}"):
                await asyncio.sleep(30)
                return
            await _send(vfs, remote, int(mode_text or "33188"), stream)
        else:
            await stream.write(_fail(f"unknown sync request '{request_id.decode('ascii', 'replace')}'"))
            return


def _list(vfs, path, v2):
    out = bytearray()
    try:
        entries = [(".", vfs.lookup(path)), ("..", vfs.lookup(posixpath.dirname(path)))] + vfs.listdir(path)
    except vfs_module.FsError:
        entries = []
    for name, node in entries:
        if node is None:
            continue
        encoded = name.encode()
        if v2:
            out += DENT_V2.pack(b"DNT2", 0, 0xFD00, id(node) & 0xFFFFFFFF, node.full_mode, 1,
                                UIDS.get(node.owner, 2000), UIDS.get(node.owner, 2000), node.size, node.mtime,
                                node.mtime, node.mtime, len(encoded)) + encoded
        else:
            out += DENT_V1.pack(b"DENT", node.full_mode, node.size, node.mtime, len(encoded)) + encoded
    out += (DENT_V2.pack(b"DONE", *([0] * 12)) if v2 else DENT_V1.pack(b"DONE", 0, 0, 0, 0))
    return bytes(out)


async def _recv(vfs, path, stream):
    try:
        data = vfs.read(path)
    except vfs_module.FsError as error:
        await stream.write(_fail(f"open failed: {error.message}"))
        return
    out = bytearray()
    for offset in range(0, len(data), SYNC_DATA_MAX):
        chunk = data[offset:offset + SYNC_DATA_MAX]
        out += b"DATA" + struct.pack("<I", len(chunk)) + chunk
    out += b"DONE" + struct.pack("<I", 0)
    await stream.write(bytes(out))


async def _send(vfs, remote, mode, stream):
    path = vfs_module.normalize(remote)
    content = bytearray()
    mtime = 0
    while True:
        chunk_id, length = struct.unpack("<4sI", await stream.readexactly(8))
        if chunk_id == b"DATA":
            content += await stream.readexactly(length)
        elif chunk_id == b"DONE":
            mtime = length
            break
        else:
            await stream.write(_fail("invalid data message"))
            return
    try:
        if remote.endswith("/"):  # adbd creates the folders, then cannot open a file named like a folder
            vfs.mkdir(path, parents=True)
            raise vfs_module.FsError(vfs_module.EISDIR, path)
        node = vfs.write(path, bytes(content), mode=stat.S_IMODE(mode) or 0o644, make_parents=True)
    except vfs_module.FsError as error:
        await stream.write(_fail(f"couldn't create file: {error.message}"))
        return
    if node is not None and mtime:
        node.mtime = mtime
    await stream.write(b"OKAY" + struct.pack("<I", 0))
