"""Numeric-library threads, capped before numpy is first imported.

The host's matrix work is small (a head fit, a few 512-wide products), and
the model runs on the library's own threads; but a threaded BLAS starts a
team of threads at import, and under a memory limit those that cannot get
their stacks are waited for at exit forever.  Unless the user set a thread
count for any of these libraries, each gets one thread.  (A process that
imported numpy before vaduz keeps whatever it started with.)"""

import os

VARIABLES = ("OPENBLAS_NUM_THREADS", "GOTO_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS",
             "BLIS_NUM_THREADS", "VECLIB_MAXIMUM_THREADS")
CAPPED = ("OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "BLIS_NUM_THREADS")


def cap_threads(environ=os.environ):
    """Sets CAPPED to 1 unless any of VARIABLES is set; True when it did."""
    if any(environ.get(v) for v in VARIABLES):
        return False
    for v in CAPPED:
        environ[v] = "1"
    return True


cap_threads()
