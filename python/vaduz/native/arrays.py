"""One array backend, chosen once: numpy when it is importable, the standard
library's `array` otherwise.  Pipeline code asks the backend for arrays
instead of testing for numpy at every step."""

import array
import math

from . import lib as _lib


class Backend:
    """Array helpers over numpy (`np` set) or plain `array.array` (`np` None)."""

    def __init__(self, np):
        self.np = np

    @property
    def name(self):
        return "numpy" if self.np is not None else "no numpy"

    def f64(self, values):
        if self.np is not None:
            return self.np.asarray(values, dtype=self.np.float64)
        return array.array("d", values)

    def f32(self, values):
        if self.np is not None:
            return self.np.asarray(values, dtype=self.np.float32)
        return array.array("f", values)

    def i64(self, values):
        if self.np is not None:
            return self.np.asarray(values, dtype=self.np.int64)
        return array.array(_lib.I64.code, values)

    def i32(self, values):
        if self.np is not None:
            return self.np.asarray(values, dtype=self.np.int32)
        return array.array(_lib.I32.code, values)

    def u8(self, n, fill):
        if self.np is not None:
            return self.np.full(n, fill, self.np.uint8)
        return _lib.empty(_lib.U8, n, fill)

    def copy(self, a):
        return a.copy() if self.np is not None else type(a)(a.typecode, a)

    def result(self, values, kind="f8"):
        """A result for the caller: a numpy array when numpy is present,
        else a list."""
        if self.np is not None:
            return self.np.asarray(values, dtype=kind if kind != "object" else object)
        return list(values)


def default():
    """The backend of this process (numpy unless absent or VADUZ_NO_NUMPY)."""
    return Backend(_lib._np)


def sigmoid(x):
    if x >= 0:
        return 1.0 / (1.0 + math.exp(-x))
    e = math.exp(x)
    return e / (1.0 + e)


def softmax(row):
    m = max(row)
    e = [math.exp(v - m) for v in row]
    s = sum(e)
    return [v / s for v in e]
