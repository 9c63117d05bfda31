"""A small in-memory file system with the permissions the shell user meets on a phone."""

import posixpath
import stat
import time

ENOENT = 2
EACCES = 13
EEXIST = 17
ENOTDIR = 20
EISDIR = 21
EROFS = 30

MESSAGES = {
    ENOENT: "No such file or directory",
    EACCES: "Permission denied",
    EEXIST: "File exists",
    ENOTDIR: "Not a directory",
    EISDIR: "Is a directory",
    EROFS: "Read-only file system",
}

# Folders the shell user (uid 2000) may write below.
WRITABLE_ROOTS = ("/data/local/tmp", "/storage/emulated/0")
READ_ONLY_ROOTS = ("/system", "/vendor", "/product", "/apex")
ALIASES = (("/sdcard", "/storage/emulated/0"), ("/storage/self/primary", "/storage/emulated/0"))


class FsError(Exception):
    def __init__(self, errno, path):
        super().__init__(f"{path}: {MESSAGES[errno]}")
        self.errno = errno
        self.path = path
        self.message = MESSAGES[errno]


class Node:
    __slots__ = ("is_dir", "data", "mode", "mtime", "children", "owner")

    def __init__(self, is_dir, mode, owner="root", data=b""):
        self.is_dir = is_dir
        self.data = bytearray(data)
        self.mode = mode
        self.mtime = int(time.time())
        self.children = {} if is_dir else None
        self.owner = owner

    @property
    def full_mode(self):
        return (stat.S_IFDIR if self.is_dir else stat.S_IFREG) | self.mode

    @property
    def size(self):
        return 4096 if self.is_dir else len(self.data)


def normalize(path, cwd="/"):
    if not path.startswith("/"):
        path = posixpath.join(cwd, path)
    path = posixpath.normpath(path)
    if path.startswith("//"):
        path = path[1:]
    for alias, target in ALIASES:
        if path == alias or path.startswith(alias + "/"):
            path = target + path[len(alias):]
    return path


def _under(path, roots):
    return any(path == root or path.startswith(root + "/") for root in roots)


class Vfs:
    def __init__(self):
        self.root = Node(True, 0o755)
        for folder in ("/data/local/tmp", "/data/app", "/storage/emulated/0/Download", "/storage/emulated/0/DCIM",
                       "/system/app", "/system/priv-app", "/system/bin", "/product/app", "/vendor", "/apex",
                       "/dev", "/proc"):
            self._make_dirs(folder)
        self._set_owner("/data/local/tmp", "shell", 0o771)
        self._set_owner("/storage/emulated/0", "root", 0o771)
        self.root.children["dev"].children["null"] = Node(False, 0o666)

    def _make_dirs(self, path):
        node = self.root
        for part in [p for p in path.split("/") if p]:
            node = node.children.setdefault(part, Node(True, 0o755))
        return node

    def _set_owner(self, path, owner, mode):
        node = self.lookup(path)
        node.owner, node.mode = owner, mode

    def lookup(self, path):
        node = self.root
        for part in [p for p in path.split("/") if p]:
            if not node.is_dir:
                raise FsError(ENOTDIR, path)
            node = node.children.get(part)
            if node is None:
                return None
        return node

    def exists(self, path):
        try:
            return self.lookup(path) is not None
        except FsError:
            return False

    def _parent(self, path):
        parent_path, name = posixpath.split(path)
        parent = self.lookup(parent_path)
        if parent is None:
            raise FsError(ENOENT, path)
        if not parent.is_dir:
            raise FsError(ENOTDIR, path)
        return parent, name

    def check_writable(self, path):
        if path == "/dev/null":
            return
        if _under(path, READ_ONLY_ROOTS):
            raise FsError(EROFS, path)
        if not _under(path, WRITABLE_ROOTS) or path in WRITABLE_ROOTS:
            raise FsError(EACCES, path)

    def read(self, path):
        node = self.lookup(path)
        if node is None:
            raise FsError(ENOENT, path)
        if node.is_dir:
            raise FsError(EISDIR, path)
        if path.startswith("/data/") and not _under(path, WRITABLE_ROOTS) and not path.startswith("/data/app/"):
            raise FsError(EACCES, path)
        return bytes(node.data)

    def write(self, path, data, mode=0o644, append=False, make_parents=False, owner="shell"):
        if path == "/dev/null":
            return
        self.check_writable(path)
        if make_parents:
            self.mkdir(posixpath.dirname(path), parents=True)
        parent, name = self._parent(path)
        node = parent.children.get(name)
        if node is not None and node.is_dir:
            raise FsError(EISDIR, path)
        if node is None:
            node = parent.children[name] = Node(False, mode & 0o7777, owner)
        if append:
            node.data += data
        else:
            node.data = bytearray(data)
        node.mtime = int(time.time())
        return node

    def install_system_file(self, path, data=b"", mode=0o644):
        """Places a file without permission checks (the device's own content)."""
        parent = self._make_dirs(posixpath.dirname(path))
        node = parent.children[posixpath.basename(path)] = Node(False, mode, "system", data)
        return node

    def mkdir(self, path, parents=False):
        if self.exists(path):
            node = self.lookup(path)
            if parents and node.is_dir:
                return
            raise FsError(EEXIST, path)
        if parents:
            parent_path = posixpath.dirname(path)
            if parent_path != path and not self.exists(parent_path):
                self.mkdir(parent_path, parents=True)
        self.check_writable(path)
        parent, name = self._parent(path)
        parent.children[name] = Node(True, 0o771, "shell")

    def remove(self, path, recursive=False):
        node = self.lookup(path)
        if node is None:
            raise FsError(ENOENT, path)
        if node.is_dir and not recursive:
            raise FsError(EISDIR, path)
        self.check_writable(path)
        parent, name = self._parent(path)
        del parent.children[name]

    def remove_system(self, path):
        parent_path, name = posixpath.split(path)
        parent = self.lookup(parent_path)
        if parent is not None and parent.is_dir:
            parent.children.pop(name, None)

    def listdir(self, path):
        node = self.lookup(path)
        if node is None:
            raise FsError(ENOENT, path)
        if not node.is_dir:
            raise FsError(ENOTDIR, path)
        if path.startswith("/data") and not _under(path, WRITABLE_ROOTS) and path not in ("/data", "/data/local"):
            raise FsError(EACCES, path)
        if path in ("/data",):
            raise FsError(EACCES, path)
        return sorted(node.children.items())
