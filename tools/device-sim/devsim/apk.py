"""Reads the package name out of an APK: a zip whose AndroidManifest.xml is binary (compiled) or text XML."""

import io
import re
import struct
import zipfile

RES_STRING_POOL_TYPE = 0x0001
RES_XML_TYPE = 0x0003
RES_XML_START_ELEMENT_TYPE = 0x0102
UTF8_FLAG = 0x100


class ApkError(Exception):
    pass


def _string_pool(data, offset):
    _type, header_size, _size, count, _styles, flags, strings_start, _ = struct.unpack_from("<HHIIIIII", data, offset)
    offsets = struct.unpack_from(f"<{count}I", data, offset + header_size)
    base = offset + strings_start
    strings = []
    for start in offsets:
        position = base + start
        if flags & UTF8_FLAG:
            for _ in range(2):  # the UTF-16 length, then the UTF-8 length
                length = data[position]
                position += 1
                if length & 0x80:
                    length = ((length & 0x7F) << 8) | data[position]
                    position += 1
            strings.append(data[position:position + length].decode("utf-8", "replace"))
        else:
            length = struct.unpack_from("<H", data, position)[0]
            position += 2
            if length & 0x8000:
                length = ((length & 0x7FFF) << 16) | struct.unpack_from("<H", data, position)[0]
                position += 2
            strings.append(data[position:position + 2 * length].decode("utf-16-le", "replace"))
    return strings


def _binary_manifest_package(data):
    if len(data) < 8 or struct.unpack_from("<H", data, 0)[0] != RES_XML_TYPE:
        raise ApkError("not a compiled manifest")
    offset = struct.unpack_from("<H", data, 2)[0]
    strings = []
    while offset + 8 <= len(data):
        chunk_type, header_size, size = struct.unpack_from("<HHI", data, offset)
        if size < 8:
            break
        if chunk_type == RES_STRING_POOL_TYPE:
            strings = _string_pool(data, offset)
        elif chunk_type == RES_XML_START_ELEMENT_TYPE:
            ext = offset + header_size
            _ns, name, attr_start, attr_size, attr_count = struct.unpack_from("<IIHHH", data, ext)
            if strings and name < len(strings) and strings[name] == "manifest":
                for index in range(attr_count):
                    a_ns, a_name, a_raw = struct.unpack_from("<III", data, ext + attr_start + index * attr_size)
                    if a_name < len(strings) and strings[a_name] == "package" and a_raw < len(strings):
                        return strings[a_raw]
                raise ApkError("manifest without package")
        offset += size
    raise ApkError("no manifest element")


def package_name(apk_bytes, fallback=None):
    """The package an APK declares; `fallback` for content that is not a zip at all.

    Raises ApkError for empty content and for a zip without a readable manifest.
    """
    if not apk_bytes:
        raise ApkError("empty file")
    try:
        archive = zipfile.ZipFile(io.BytesIO(apk_bytes))
    except zipfile.BadZipFile:
        if fallback:
            return fallback
        raise ApkError("not a zip archive")
    try:
        manifest = archive.read("AndroidManifest.xml")
    except KeyError:
        raise ApkError("no AndroidManifest.xml") from None
    if manifest.lstrip().startswith(b"<"):
        match = re.search(rb'<manifest\b[^>]*\bpackage\s*=\s*"([^"]+)"', manifest)
        if not match:
            raise ApkError("manifest without package")
        return match.group(1).decode()
    try:
        return _binary_manifest_package(manifest)
    except (struct.error, IndexError) as error:
        raise ApkError(f"unreadable manifest: {error}") from None
