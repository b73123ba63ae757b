"""A private PostgreSQL server for the tests: initdb in a temporary folder,
listening on 127.0.0.1 and a free port only, stopped whatever happens."""

import atexit
import glob
import importlib.util
import os
import secrets
import shutil
import socket
import subprocess
import tempfile


def why_not():
    """None when a server can be started, else what to install."""
    if not glob.glob("/usr/lib/postgresql/*/bin/initdb"):
        return "PostgreSQL server binaries not found: install the Debian package postgresql"
    if importlib.util.find_spec("psycopg") is None:
        return "psycopg 3 is not installed: install the Debian package python3-psycopg"
    if os.geteuid() == 0 and shutil.which("runuser") is None:
        return "running as root without runuser, so initdb cannot run as another user"
    return None


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    """start() runs initdb and pg_ctl; uri(db) names a database; stop()."""

    user = "vaduz"

    def __init__(self):
        self.bin = sorted(glob.glob("/usr/lib/postgresql/*/bin"))[-1]
        self.dir = tempfile.mkdtemp(prefix="vaduz-pg-")
        self.data = os.path.join(self.dir, "data")
        self.password = secrets.token_hex(12)
        self.port = None
        self.running = False

    def _run(self, *cmd):
        if os.geteuid() == 0:  # initdb refuses root: run as the postgres user
            cmd = ("runuser", "-u", "postgres", "--") + cmd
        # The server is not ours to instrument: a sanitizer preloaded into the
        # test interpreter stays out of it.
        env = {k: v for k, v in os.environ.items()
               if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}
        r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           universal_newlines=True, timeout=120, env=env)
        if r.returncode != 0:
            raise RuntimeError("%s failed: %s" % (" ".join(cmd), r.stdout))

    def start(self):
        pwfile = os.path.join(self.dir, "pw")
        with open(pwfile, "w") as f:
            f.write(self.password + "\n")
        if os.geteuid() == 0:
            shutil.chown(self.dir, "postgres")
            shutil.chown(pwfile, "postgres")
        self._run(os.path.join(self.bin, "initdb"), "-D", self.data, "-U", self.user,
                  "--auth=scram-sha-256", "--pwfile=" + pwfile, "-E", "UTF8", "--locale=C")
        os.remove(pwfile)
        self.port = _free_port()
        self._run(os.path.join(self.bin, "pg_ctl"), "-D", self.data, "-w", "-t", "60",
                  "-l", os.path.join(self.dir, "log"), "-o",
                  "-c listen_addresses=127.0.0.1 -c unix_socket_directories='%s' -p %d "
                  "-c fsync=off" % (self.dir, self.port), "start")
        self.running = True
        atexit.register(self.stop)
        return self

    def uri(self, db="postgres", password=None):
        return "postgresql://%s:%s@127.0.0.1:%d/%s" % (
            self.user, self.password if password is None else password, self.port, db)

    def stop(self):
        if self.running:
            self.running = False
            try:
                self._run(os.path.join(self.bin, "pg_ctl"), "-D", self.data, "-m", "immediate",
                          "stop")
            except Exception:
                pass
        shutil.rmtree(self.dir, ignore_errors=True)
