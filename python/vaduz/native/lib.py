"""Loading vaduz_u.so, declaring its C signatures, and moving arrays across.

The library is looked up, in this order (the first file that exists wins):

1. ``$VADUZ_LIB`` (a path to the .so; an explicit setting always wins and a
   wrong path is an error, never a silent fall-back);
2. ``vaduz_u.so`` inside the package directory or next to it (a package
   built with the library copied into ``vaduz/`` ships it there);
3. ``build/vaduz_u.so`` of the source tree the package sits in, so that a
   run from a source tree uses the library built from that tree, not an
   older one installed elsewhere;
4. the library folders of the install prefixes, where ``cmake --install``
   puts it: the interpreter's own prefixes (``sys.prefix``, which is the
   virtual environment in one, then ``sys.base_prefix``), then ``/usr/local``
   (CMake's default prefix), then ``/usr``; in each, ``lib/<multiarch>``
   (e.g. ``lib/x86_64-linux-gnu``, CMake's choice for ``/usr`` on Debian),
   ``lib``, then ``lib64``.  Any other prefix needs ``$VADUZ_LIB``.

Array arguments are checked here before they reach C: element type, C
contiguity and element count.  Objects that export a buffer of the right type
(numpy arrays, ``array.array``, writable memoryviews) are passed without a
copy; lists, tuples and other iterables are converted.
"""

import array
import ctypes
import os
import sys
import sysconfig
import threading

try:  # numpy is optional: everything works without it, only slower.
    if os.environ.get("VADUZ_NO_NUMPY"):
        raise ImportError("disabled by VADUZ_NO_NUMPY")
    import numpy as _np
except ImportError:  # pragma: no cover - depends on the interpreter
    _np = None

HAVE_NUMPY = _np is not None

ERR_LEN = 1024


class VaduzError(RuntimeError):
    """A failure reported by the library; ``message`` is its text."""

    def __init__(self, message, code=1):
        super().__init__(message)
        self.message = message
        self.code = code


# --------------------------------------------------------------------------
# Element kinds: (array.array typecode, itemsize, numpy dtype name, ctype)
# --------------------------------------------------------------------------


class _Kind:
    __slots__ = ("name", "code", "size", "ctype", "formats")

    def __init__(self, name, code, size, ctype, formats):
        self.name = name
        self.code = code
        self.size = size
        self.ctype = ctype
        self.formats = formats  # buffer-protocol format characters accepted


def _int_code(size, signed):
    for c in ("b", "h", "i", "l", "q") if signed else ("B", "H", "I", "L", "Q"):
        if array.array(c).itemsize == size:
            return c
    raise RuntimeError("no array typecode for a %d-byte integer" % size)


I64 = _Kind("int64", _int_code(8, True), 8, ctypes.c_int64, "lq")
U64 = _Kind("uint64", _int_code(8, False), 8, ctypes.c_uint64, "LQ")
I32 = _Kind("int32", _int_code(4, True), 4, ctypes.c_int32, "il")
U8 = _Kind("uint8", "B", 1, ctypes.c_uint8, "B?")
F32 = _Kind("float32", "f", 4, ctypes.c_float, "f")
F64 = _Kind("float64", "d", 8, ctypes.c_double, "d")


def _format_ok(fmt, kind, itemsize):
    # Native or little-endian standard sizes only; the library is x86-64.
    if fmt[:1] in ("@", "=", "<"):
        fmt = fmt[1:]
    return len(fmt) == 1 and fmt in kind.formats and itemsize == kind.size


class Arg:
    """A checked array argument: its address and whatever keeps it alive."""

    __slots__ = ("ptr", "keep", "n", "converted")

    def __init__(self, ptr, keep, n, converted=False):
        self.ptr = ptr
        self.keep = keep      # the object whose memory `ptr` points into
        self.n = n
        self.converted = converted  # True when `keep` is a new array


def _from_numpy(a, kind, name, writable):
    if a.dtype.itemsize != kind.size or a.dtype.kind not in _NP_KINDS[kind.name]:
        raise TypeError("%s must hold %s values, not %s" % (name, kind.name, a.dtype))
    if not a.dtype.isnative:
        raise TypeError("%s must be in native byte order" % name)
    if not a.flags.c_contiguous:
        raise ValueError("%s must be C-contiguous" % name)
    if writable and not a.flags.writeable:
        raise ValueError("%s must be writable" % name)
    return Arg(a.ctypes.data if a.size else None, a, a.size)


_NP_KINDS = {"int64": "i", "uint64": "u", "int32": "i", "uint8": "ub",
             "float32": "f", "float64": "f"}


def _from_buffer(obj, kind, name, writable):
    try:
        mv = memoryview(obj)
    except TypeError:
        return None
    if not _format_ok(mv.format, kind, mv.itemsize):
        raise TypeError("%s must hold %s values, not buffer format %r"
                        % (name, kind.name, mv.format))
    if not mv.c_contiguous:
        raise ValueError("%s must be C-contiguous" % name)
    n = mv.nbytes // kind.size
    if n == 0:
        return Arg(None, mv, 0)
    if mv.readonly:
        if writable:
            raise ValueError("%s must be writable" % name)
        if _np is not None:
            a = _np.frombuffer(mv, dtype=_np.uint8)
            return Arg(a.ctypes.data, (mv, a), n)
        # Without numpy a read-only buffer's address is not reachable from
        # ctypes; a copy keeps the call correct.
        c = (ctypes.c_char * mv.nbytes).from_buffer_copy(mv)
        return Arg(ctypes.addressof(c), c, n)
    c = (ctypes.c_char * mv.nbytes).from_buffer(mv.cast("B"))
    return Arg(ctypes.addressof(c), (mv, c), n)


def as_array(obj, kind, name, n=None, writable=False):
    """Checks `obj` as an array of `kind` with `n` elements (when given).

    Returns an Arg whose `ptr` stays valid while the Arg lives."""
    if obj is None:
        raise TypeError("%s is required" % name)
    if _np is not None and isinstance(obj, _np.ndarray):
        arg = _from_numpy(obj, kind, name, writable)
    else:
        arg = None
        if not isinstance(obj, (list, tuple, range)):
            arg = _from_buffer(obj, kind, name, writable)
        if arg is None:
            if writable:
                raise TypeError("%s must be a writable buffer" % name)
            arg = _convert(obj, kind, name)
    if n is not None and arg.n != n:
        raise ValueError("%s must hold %d values, got %d" % (name, n, arg.n))
    return arg


def _convert(obj, kind, name):
    try:
        if _np is not None:
            a = _np.ascontiguousarray(_np.asarray(obj, dtype=_np.dtype(kind.name)).ravel())
            return Arg(a.ctypes.data if a.size else None, a, a.size, True)
        a = array.array(kind.code, _flatten(obj))
    except (TypeError, ValueError, OverflowError) as e:
        raise TypeError("%s: cannot read as %s values (%s)" % (name, kind.name, e)) from None
    return Arg(a.buffer_info()[0] if len(a) else None, a, len(a), True)


def _flatten(obj):
    for x in obj:
        # Rows come as lists, tuples or array.array (a 2-D result without numpy).
        if isinstance(x, (list, tuple, array.array)):
            yield from _flatten(x)
        else:
            yield x


def empty(kind, n, fill=0):
    """An output array of n elements, all `fill`: numpy when available."""
    if _np is not None:
        # Zeros come from calloc: pages the caller never writes (a graph's
        # all-zero flags, read once by the library) cost no memory.
        return (_np.zeros(n, dtype=kind.name) if fill == 0 else
                _np.full(n, fill, dtype=kind.name))
    if fill == 0:
        return array.array(kind.code, bytes(kind.size * n))
    return array.array(kind.code, [fill]) * n


def address(a):
    """Address of an array made by `empty` (None when it is empty)."""
    if _np is not None and isinstance(a, _np.ndarray):
        return a.ctypes.data if a.size else None
    return a.buffer_info()[0] if len(a) else None


def shaped(a, rows, cols):
    """`a` (rows * cols values) as rows: a numpy 2-D view, else a list of
    arrays, one per row."""
    if _np is not None and isinstance(a, _np.ndarray):
        return a.reshape(rows, cols)
    return [a[r * cols:(r + 1) * cols] for r in range(rows)]


def err_buffer():
    return ctypes.create_string_buffer(ERR_LEN)


def message(buf):
    return buf.value.decode("utf-8", "replace")


def check(rc, buf, ok=0):
    if rc != ok:
        raise VaduzError(message(buf), rc)
    return rc


def c_text(s, name):
    """A str or bytes argument as NUL-terminated bytes."""
    if isinstance(s, str):
        b = s.encode("utf-8")
    elif isinstance(s, (bytes, bytearray)):
        b = bytes(s)
    elif isinstance(s, os.PathLike):
        b = os.fsencode(s)
    else:
        raise TypeError("%s must be a str, bytes or path, not %s" % (name, type(s).__name__))
    if b"\0" in b:
        raise ValueError("%s must not contain a NUL character" % name)
    return b


def c_int(value, name, lo=-(1 << 31), hi=(1 << 31) - 1):
    if isinstance(value, bool) or not hasattr(value, "__index__"):
        raise TypeError("%s must be an integer, not %s" % (name, type(value).__name__))
    value = value.__index__()
    if not lo <= value <= hi:
        raise ValueError("%s must lie in [%d, %d], got %d" % (name, lo, hi, value))
    return value


def c_i64(value, name, lo=-(1 << 63), hi=(1 << 63) - 1):
    return c_int(value, name, lo, hi)


def c_u64(value, name):
    return c_int(value, name, 0, (1 << 64) - 1)


# --------------------------------------------------------------------------
# Finding and loading the library
# --------------------------------------------------------------------------

_LIB_NAME = "vaduz_u.so"


_libc = None


def trim_heap():
    """Hands the C heap's free pages back to the system (glibc's
    malloc_trim), where it can: reading labels frees millions of small
    objects whose pages the allocator would otherwise keep, just before a
    graph needs its largest allocations.  A no-op elsewhere."""
    global _libc
    if _libc is None:
        try:
            _libc = ctypes.CDLL(None).malloc_trim
            _libc.argtypes, _libc.restype = [ctypes.c_size_t], ctypes.c_int
        except (OSError, AttributeError):
            _libc = False
    if _libc:
        _libc(0)


def install_dirs():
    """The library folders of the install prefixes, in search order."""
    prefixes = []
    # /usr last even when it is the interpreter's prefix (Debian's python3):
    # /usr/local is where a local install overrides the system's.
    for p in (sys.prefix, sys.base_prefix, "/usr/local"):
        p = os.path.normpath(p)
        if p != "/usr" and p not in prefixes:
            prefixes.append(p)
    prefixes.append("/usr")
    multiarch = sysconfig.get_config_var("MULTIARCH")
    # lib before lib64: a virtual environment's lib64 is a link to its lib.
    libs = (["lib/" + multiarch] if multiarch else []) + ["lib", "lib64"]
    return [os.path.join(p, d) for p in prefixes for d in libs]


def candidate_paths():
    """Every place the library is looked for after $VADUZ_LIB, in order."""
    # This file is vaduz/native/lib.py; "the package" is vaduz/.
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    return [
        os.path.join(here, _LIB_NAME),
        os.path.join(os.path.dirname(here), _LIB_NAME),
        os.path.join(os.path.dirname(os.path.dirname(here)), "build", _LIB_NAME),
    ] + [os.path.join(d, _LIB_NAME) for d in install_dirs()]


def find_library():
    env = os.environ.get("VADUZ_LIB")
    if env:
        if not os.path.isfile(env):
            raise VaduzError("VADUZ_LIB names %s, which does not exist" % env)
        return os.path.abspath(env)
    for p in candidate_paths():
        if os.path.isfile(p):
            return p
    raise VaduzError(
        "cannot find %s: build it (cmake -S . -B build && cmake --build build), install it "
        "(cmake --install build) or set VADUZ_LIB to its path; looked in %s"
        % (_LIB_NAME, ", ".join(candidate_paths())))


_P = ctypes.c_void_p
_S = ctypes.c_size_t
_C = ctypes.c_char_p
_I = ctypes.c_int
_I32 = ctypes.c_int32
_I64 = ctypes.c_int64
_U64 = ctypes.c_uint64
_U8 = ctypes.c_uint8
_F = ctypes.c_float
_D = ctypes.c_double

# The twelve per-cell arrays every forward and full-model training call takes.
_BATCH = [_P] * 12

_SIGNATURES = {
    # model runtime
    "rt_model_load": (_P, [_C, _P, _S]),
    "rt_model_free": (None, [_P]),
    "rt_model_num_params": (_I64, [_P]),
    "rt_device_available": (_I, [_I]),
    "rt_forward": (_I, [_P, _I, _I] + _BATCH + [_I, _P, _P, _S]),
    "rt_forward_ex": (_I, [_P, _I, _I] + _BATCH + [_I, _P, _P, _P, _S]),
    "rt_forward_device": (_I, [_P, _I, _I] + _BATCH + [_I, _I, _P, _P, _S]),
    "rt_forward_tokens_device": (_I, [_P, _I, _I] + _BATCH + [_I, _I, _P, _P, _S]),
    "rt_encode_targets_device": (_I, [_P, _I, _I] + _BATCH + [_I, _I, _P, _P, _S]),
    "rt_model_save": (_I, [_P, _C, _P, _S]),
    "rt_model_set_precision": (_I, [_P, _C, _P, _S]),
    # fine-tuning
    "rt_finetune_head_create": (_P, [_P, _I32, _I32, _P, _P, _S]),
    "rt_finetune_head_load": (_P, [_C, _P, _S]),
    "rt_finetune_head_save": (_I, [_P, _C, _P, _S]),
    "rt_finetune_head_free": (None, [_P]),
    "rt_finetune_head_outputs": (_I32, [_P]),
    "rt_finetune_head_task": (_I32, [_P]),
    "rt_finetune_head_reparameterize_standardized": (_I, [_P, _P, _P, _P, _S]),
    "rt_finetune_head_predict": (_I, [_P, _I32, _P, _P, _P, _S]),
    "rt_finetune_head_fit_metal": (_I, [_P, _I32, _P, _P, _P, _I32, _I32, _F, _F,
                                        _P, _P, _P, _P, _S]),
    "rt_model_finetune_step_metal": (_I, [_P, _I32, _I32] + _BATCH + [_F, _F, _F,
                                                                       _P, _P, _P, _P, _P, _S]),
    "rt_model_finetune_microbatch_metal": (_I, [_P, _I32, _I32] + _BATCH + [
        _F, _F, _F, _I32, _P, _P, _P, _P, _P, _P, _P, _S]),
    "rt_model_finetune_gradient_check_metal": (_I, [_P, _I32, _I32] + _BATCH + [
        _F, _P, _P, _P, _P, _S]),
    "rt_model_finetune_optimizer_save": (_I, [_P, _C, _P, _S]),
    "rt_model_finetune_optimizer_load": (_I, [_P, _C, _P, _S]),
    "rt_model_finetune_reset_optimizer": (None, [_P]),
    "rt_full_finetune_available": (_I, []),
    # query language
    "relql_parse": (_I, [_C, _P, _S, _P, _S]),
    "relql_analyze": (_I, [_C, _C, _C, _P, _S, _P, _S]),
    # graph sampling
    "rt_stdrng_first_u64_batch": (_I32, [_P, _I32, _P]),
    "rel_graph_build": (_P, [_I64, _P, _P, _P, _P, _I64, _P, _P, _P, _S]),
    "rel_graph_build_i32": (_P, [_I64, _P, _P, _P, _P, _I64, _P, _P, _P, _S]),
    "rel_graph_free": (None, [_P]),
    "rel_graph_n_nodes": (_I64, [_P]),
    "rel_graph_n_edges": (_I64, [_P]),
    "rel_graph_adjacency": (_I32, [_P, _I32, _P, _P, _P, _S]),
    "csc_build": (_P, [_I64, _I64, _P, _P, _P, _P, _S]),
    "csc_children": (_I32, [_P, _I64, _I32, _P, _P, _P, _S, _D]),
    "csc_free": (None, [_P]),
    "rt_reference_walk_counts": (_I32, [_I32, _P, _P, _I32, _P, _U64, _I32, _I32, _P]),
    "rel_graph_assemble": (_I32, [_P, _I64, _P, _I32, _I32, _I32, _I32, _I32, _U64, _U8,
                                  _I64, _I64, _P, _P, _I32, _P, _P, _S, _D]),
}

# Entry points a library built before them lacks: the host falls back to
# an older way (see has()) instead of refusing the library.
_OPTIONAL = frozenset({"rel_graph_build_i32"})

_lock = threading.Lock()
_lib = None
_lib_path = None


def lib():
    """The loaded library with every signature declared (loaded once)."""
    global _lib, _lib_path
    if _lib is not None:
        return _lib
    with _lock:
        if _lib is None:
            path = find_library()
            try:
                handle = ctypes.CDLL(path)
            except OSError as e:
                raise VaduzError("cannot load %s: %s" % (path, e)) from None
            missing = []
            for name, (res, args) in _SIGNATURES.items():
                try:
                    fn = getattr(handle, name)
                except AttributeError:
                    if name not in _OPTIONAL:
                        missing.append(name)
                    continue
                fn.restype = res
                fn.argtypes = args
            if missing:
                raise VaduzError("%s lacks %s" % (path, ", ".join(missing)))
            _lib_path = path
            _lib = handle
    return _lib


def has(name):
    """Whether the library (loaded if needed) exports `name`; False when it
    cannot be loaded, so callers choosing a layout fall back to the old one
    and the load error comes from the call that needs the library."""
    try:
        return hasattr(lib(), name)
    except VaduzError:
        return False


def library_path():
    """The path of the loaded library (loading it if needed)."""
    lib()
    return _lib_path
