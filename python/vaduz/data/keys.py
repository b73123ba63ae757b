"""The keys of a table's rows: integer keys kept as one array in node order
(`IntKeys`) and found by binary search (`KeyIndex`), so a table of many
millions of rows needs no Python object per row to be named or linked."""

import decimal

CHUNK = 65536  # keys turned into Python ints at once when iterated


class IntKeys:
    """The integer keys of one table's rows, in node order, as one int64
    array; reads give Python ints, as a list of keys would."""

    __slots__ = ("values",)

    def __init__(self, values):
        self.values = values

    def __len__(self):
        return len(self.values)

    def __getitem__(self, i):
        if isinstance(i, slice):
            part = self.values[i]
            return part.tolist() if hasattr(part, "tolist") else list(part)
        return int(self.values[i])

    def __iter__(self):
        v = self.values
        for lo in range(0, len(v), CHUNK):
            yield from (v[lo:lo + CHUNK].tolist() if hasattr(v, "tolist") else v[lo:lo + CHUNK])

    def __eq__(self, other):
        if isinstance(other, IntKeys):
            return len(self) == len(other) and list(self) == list(other)
        if isinstance(other, (list, tuple)):
            return list(self) == list(other)
        return NotImplemented

    __hash__ = None

    def __repr__(self):
        return "IntKeys(%r)" % (list(self),)


class KeyIndex:
    """{key: node} of a table whose keys are ascending integers, answered by
    binary search over the key array instead of a dictionary of every row."""

    def __init__(self, keys, base, np):
        self.keys = keys.values
        self.base = base
        self.np = np
        # Keys numbered 1, 2, 3... (the usual integer key) are found by a
        # subtraction instead of a search.
        a = self.keys
        self.dense = bool(len(a)) and int(a[-1]) - int(a[0]) == len(a) - 1

    def get(self, k, default=None):
        # As a dictionary of int keys would: equal numbers (1.0, True) match.
        if not isinstance(k, (int, float, decimal.Decimal)):
            return default
        try:
            i = int(k)
        except (ValueError, OverflowError):
            return default
        if i != k:
            return default
        k = i
        a = self.keys
        if self.np is not None:
            i = int(self.np.searchsorted(a, k)) if -2 ** 63 <= k < 2 ** 63 else len(a)
        else:
            import bisect

            i = bisect.bisect_left(a, k)
        if i < len(a) and a[i] == k:
            return self.base + i
        return default

    def __contains__(self, k):
        return self.get(k) is not None

    def __getitem__(self, k):
        v = self.get(k)
        if v is None:
            raise KeyError(k)
        return v

    def nodes(self, values, np):
        """Nodes of an int64 array of keys (-1: no row)."""
        a = self.keys
        if self.dense:
            lo = a[0]
            hit = (values >= lo) & (values <= a[-1])
            return np.where(hit, self.base + (values - lo), -1)
        i = np.searchsorted(a, values)
        i[i >= len(a)] = 0
        hit = a[i] == values if len(a) else np.zeros(len(values), bool)
        return np.where(hit, self.base + i, -1)
