"""Outputs that are either whole or untouched.

Every file the host writes (prediction CSVs, plots, heads and their notes)
is written to a temporary file in the destination's own folder, flushed to
disk, and renamed over the destination: a kill, a full disk or an error
midway leaves the previous file as it was and no partial one.  Whether a
destination can be written at all is checked before any work (`check`)."""

import contextlib
import hashlib
import os
import tempfile

from .errors import InputError


def _folder(path):
    return os.path.dirname(os.path.abspath(path)) or "."


def check(path, what="--out"):
    """Raises InputError unless a file can be created at `path` (its folder
    exists and takes a new file); writes nothing that stays."""
    path = os.fspath(path)
    folder = _folder(path)
    if os.path.isdir(path):
        raise InputError("%s %s: is a folder, not a file" % (what, path))
    if not os.path.isdir(folder):
        raise InputError("%s %s: the folder %s does not exist" % (what, path, folder))
    try:
        fd, probe = tempfile.mkstemp(prefix=".vaduz-", suffix=".probe", dir=folder)
    except OSError as e:
        raise InputError("%s %s: cannot write in %s: %s" % (what, path, folder,
                                                             e.strerror or e)) from None
    os.close(fd)
    os.unlink(probe)


@contextlib.contextmanager
def pending(path):
    """Yields a temporary path beside `path`; when the block ends normally
    the file there is flushed and renamed to `path`, otherwise removed.
    OSError becomes InputError naming `path`."""
    path = os.fspath(path)
    base = os.path.basename(path)
    try:
        fd, tmp = tempfile.mkstemp(prefix=".%s." % base, suffix=".tmp", dir=_folder(path))
        os.close(fd)
        os.chmod(tmp, _mode(path))
    except OSError as e:
        raise InputError("cannot write %s: %s" % (path, e.strerror or e)) from None
    try:
        yield tmp
        _sync(tmp)
        os.replace(tmp, path)
    except OSError as e:
        _remove(tmp)
        raise InputError("cannot write %s: %s" % (path, e.strerror or e)) from None
    except InputError as e:  # a write into the temporary file names the destination
        _remove(tmp)
        raise InputError(str(e).replace(tmp, path)) from None
    except BaseException:
        _remove(tmp)
        raise


@contextlib.contextmanager
def replacing(path, mode="w", **kw):
    """An open file whose content replaces `path` when the block ends
    normally (see `pending`)."""
    with pending(path) as tmp:
        with open(tmp, mode, **kw) as f:
            yield f


def write_text(path, text):
    with replacing(path, "w", encoding="utf-8") as f:
        f.write(text)


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def _mode(path):
    """The permissions the file gets: those of the file it replaces, else
    what the umask leaves of rw-rw-rw- (a temporary file starts private)."""
    try:
        return os.stat(path).st_mode & 0o7777
    except OSError:
        mask = os.umask(0)
        os.umask(mask)
        return 0o666 & ~mask


def _sync(tmp):
    fd = os.open(tmp, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def _remove(tmp):
    try:
        os.unlink(tmp)
    except OSError:
        pass
