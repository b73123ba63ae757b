"""Where an installed package looks for vaduz_u.so: $VADUZ_LIB, then the
install prefixes, then its own folder, then the source tree's build/.

The lookup only checks that files exist, so empty files stand in for the
library, and the interpreter's prefixes and the package's location are
patched to point into a temporary folder.  (Installing with cmake and pip
for real is the install_python CTest test.)"""

import contextlib
import os
import sys
import sysconfig
import tempfile
import unittest
from unittest import mock

from vaduz.native import lib as _lib

MULTIARCH = sysconfig.get_config_var("MULTIARCH")


def touch(path):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    open(path, "wb").close()
    return path


@contextlib.contextmanager
def lookup(root, vaduz_lib=None):
    """find_library() as seen by a package installed under root/site/vaduz,
    run by an interpreter whose prefix is root/venv on top of root/base."""
    env = {k: v for k, v in os.environ.items() if k != "VADUZ_LIB"}
    if vaduz_lib is not None:
        env["VADUZ_LIB"] = vaduz_lib
    with mock.patch.dict(os.environ, env, clear=True), \
            mock.patch.object(sys, "prefix", os.path.join(root, "venv")), \
            mock.patch.object(sys, "base_prefix", os.path.join(root, "base")), \
            mock.patch.object(_lib, "__file__",
                              os.path.join(root, "site", "vaduz", "native", "lib.py")):
        yield


def system_library():
    """A vaduz_u.so installed in /usr/local or /usr on this machine, if any:
    it legitimately precedes the package's own copy."""
    for d in _lib.install_dirs():
        p = os.path.join(d, "vaduz_u.so")
        if d.startswith("/usr/") and os.path.isfile(p):
            return p
    return None


class LookupOrderTest(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="vaduz-lookup-")
        self.root = os.path.realpath(self._tmp.name)

    def tearDown(self):
        self._tmp.cleanup()

    def path(self, *parts):
        return os.path.join(self.root, *parts, "vaduz_u.so")

    def test_first_existing_candidate_wins(self):
        # (files present, expected pick): each row removes the previous winner.
        arch = ["lib", MULTIARCH] if MULTIARCH else None
        rows = [
            (self.path("site", "vaduz"), "own folder"),
            (self.path("site"), "next to the package"),
            (self.path("build"), "source tree build"),
            (self.path("venv", *arch) if arch else None, "venv multiarch"),
            (self.path("venv", "lib"), "venv lib"),
            (self.path("venv", "lib64"), "venv lib64"),
            (self.path("base", "lib"), "base prefix"),
        ]
        rows = [r for r in rows if r[0]]
        for path, _ in rows:
            touch(path)
        # An installed /usr/local or /usr library comes after every row, so it
        # never changes the pick.
        with lookup(self.root):
            for path, what in rows:
                with self.subTest(what):
                    self.assertEqual(_lib.find_library(), path)
                os.remove(path)

    def test_vaduz_lib_wins_over_every_other_place(self):
        for parts in (("venv", "lib"), ("site", "vaduz"), ("build",)):
            touch(self.path(*parts))
        explicit = touch(os.path.join(self.root, "elsewhere", "my_vaduz.so"))
        with lookup(self.root, vaduz_lib=explicit):
            self.assertEqual(_lib.find_library(), explicit)

    def test_a_wrong_vaduz_lib_is_an_error_even_when_an_install_exists(self):
        touch(self.path("venv", "lib"))
        missing = os.path.join(self.root, "nope", "vaduz_u.so")
        with lookup(self.root, vaduz_lib=missing):
            with self.assertRaises(_lib.VaduzError) as cm:
                _lib.find_library()
        self.assertEqual(str(cm.exception), "VADUZ_LIB names %s, which does not exist" % missing)

    def test_prefixes_in_order_with_usr_local_before_usr(self):
        cases = [
            # (sys.prefix, sys.base_prefix, expected prefix order)
            ("/usr", "/usr", ["/usr/local", "/usr"]),  # Debian's python3
            ("/opt/venv", "/usr", ["/opt/venv", "/usr/local", "/usr"]),
            ("/opt/venv", "/opt/py", ["/opt/venv", "/opt/py", "/usr/local", "/usr"]),
            ("/usr/local", "/usr/local", ["/usr/local", "/usr"]),
        ]
        libs = (["lib/" + MULTIARCH] if MULTIARCH else []) + ["lib", "lib64"]
        for prefix, base, order in cases:
            with self.subTest(prefix=prefix, base=base), \
                    mock.patch.object(sys, "prefix", prefix), \
                    mock.patch.object(sys, "base_prefix", base):
                self.assertEqual(_lib.install_dirs(),
                                 [os.path.join(p, d) for p in order for d in libs])

    def test_nothing_found_names_every_place_looked_in(self):
        if system_library():
            self.skipTest("a library is installed at %s" % system_library())
        with lookup(self.root):
            with self.assertRaises(_lib.VaduzError) as cm:
                _lib.find_library()
            dirs = _lib.install_dirs()
        places = [self.path("site", "vaduz"), self.path("site"), self.path("build")] + [
            os.path.join(d, "vaduz_u.so") for d in dirs]
        self.assertTrue(dirs[0].startswith(os.path.join(self.root, "venv", "")), dirs)
        self.assertEqual(
            str(cm.exception),
            "cannot find vaduz_u.so: build it (cmake -S . -B build && cmake --build build), "
            "install it (cmake --install build) or set VADUZ_LIB to its path; looked in "
            + ", ".join(places))


if __name__ == "__main__":
    unittest.main()
