"""The random-weight checkpoint that lets the pipeline run before a user has
a trained one: written once into a cache directory by the checkpoint tool
built next to the library."""

import os
import shutil
import subprocess
import tempfile

from . import lib as _lib
from ..errors import InputError

_DEMO_CHECKPOINT = "demo-random-q4-seed1.safetensors"


def cache_dir():
    return os.environ.get("VADUZ_CACHE") or os.path.join(os.path.expanduser("~"), ".cache",
                                                         "vaduz")


def demo_checkpoint(log):
    """The random-weight Q4 checkpoint in the cache directory, written once
    by the vaduz-make-checkpoint tool built next to the library."""
    d = cache_dir()
    path = os.path.join(d, _DEMO_CHECKPOINT)
    if os.path.isfile(path):
        return path
    # Next to the library in a build tree; in the prefix's bin/ when installed.
    lib_dir = os.path.dirname(_lib.library_path())
    tool = os.path.join(lib_dir, "vaduz-make-checkpoint")
    if not os.access(tool, os.X_OK):
        for cand in (os.path.join(lib_dir, "..", "bin", "vaduz-make-checkpoint"),
                     os.path.join(lib_dir, "..", "..", "bin", "vaduz-make-checkpoint"),
                     shutil.which("vaduz-make-checkpoint")):
            if cand and os.access(cand, os.X_OK):
                tool = os.path.normpath(cand)
                break
    if not os.access(tool, os.X_OK):
        raise InputError("no --checkpoint given and %s is missing, so the random demo checkpoint "
                         "cannot be written; build it (cmake --build build --target "
                        "vaduz-make-checkpoint) or pass --checkpoint FILE" % tool)
    try:
        os.makedirs(d, exist_ok=True)
        fd, tmp = tempfile.mkstemp(dir=d, prefix=".demo-", suffix=".tmp")
        os.close(fd)
    except OSError as e:
        raise InputError("cannot write to the cache directory %s: %s (set VADUZ_CACHE)"
                        % (d, e)) from None
    log("writing a random-weight Q4 checkpoint to %s (once)" % path)
    try:
        r = subprocess.run([tool, "--kind", "q4", "--seed", "1", tmp], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, universal_newlines=True)
        if r.returncode != 0:
            raise InputError("%s failed: %s" % (tool, r.stderr.strip() or r.returncode))
        os.replace(tmp, path)  # atomic: a concurrent or interrupted run never sees half a file
    finally:
        if os.path.exists(tmp):
            os.remove(tmp)
    return path
