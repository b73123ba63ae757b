"""Models, batches of cells and the forward pass."""

import ctypes
import os
import weakref

from . import lib as _lib
from .lib import F32, I64, U8, VaduzError

WIDTH = 512        # hidden size per cell
EMBED = 384        # text and column-name embedding size
PARENTS = 5        # parent slots per cell

DEVICES = {"cpu": 0, "mps": 1, "cuda": 2}
SEM_TYPES = {"number": 0, "text": 1, "datetime": 2, "boolean": 3}

# (field name, kind, values per cell), in the order of the C arguments.
BATCH_FIELDS = (
    ("node_ids", I64, 1),
    ("parent_ids", I64, PARENTS),
    ("column_ids", I64, 1),
    ("table_ids", I64, 1),
    ("is_padding", U8, 1),
    ("sem_types", I64, 1),
    ("is_masked", U8, 1),
    ("number_values", F32, 1),
    ("datetime_values", F32, 1),
    ("boolean_values", F32, 1),
    ("text_embeddings", F32, EMBED),
    ("column_name_embeddings", F32, EMBED),
)


class Batch:
    """B sequences of S cell slots: the twelve per-cell arrays of a forward
    pass, each checked for type, contiguity and length when it is set.

    Arrays are laid out sequence by sequence (slot b*S + s).  numpy arrays and
    other buffers of the right type are used in place (not copied), so a
    caller may fill them after building the batch; `Batch.zeros` allocates
    them.  Any shape is accepted as long as the element count matches:
    ``parent_ids`` may be (B, S, 5) or flat."""

    def __init__(self, B, S, **arrays):
        self.B = _lib.c_int(B, "B", 1)
        self.S = _lib.c_int(S, "S", 1)
        self._args = {}
        unknown = set(arrays) - {f[0] for f in BATCH_FIELDS}
        if unknown:
            raise TypeError("unknown batch field(s): %s" % ", ".join(sorted(unknown)))
        missing = [f[0] for f in BATCH_FIELDS if f[0] not in arrays]
        if missing:
            raise TypeError("missing batch field(s): %s" % ", ".join(missing))
        for name, _, _ in BATCH_FIELDS:
            setattr(self, name, arrays[name])

    @classmethod
    def zeros(cls, B, S):
        """A batch of zero-filled arrays (no padding, nothing masked, every
        parent slot -1) to fill in place."""
        B = _lib.c_int(B, "B", 1)
        S = _lib.c_int(S, "S", 1)
        arrays = {name: _lib.empty(kind, B * S * per, -1 if name == "parent_ids" else 0)
                  for name, kind, per in BATCH_FIELDS}
        return cls(B, S, **arrays)

    def __setattr__(self, name, value):
        for field, kind, per in BATCH_FIELDS:
            if field == name:
                arg = _lib.as_array(value, kind, name, self.B * self.S * per)
                self._args[name] = arg
                # A converted list is exposed as the array the library reads.
                object.__setattr__(self, name, arg.keep if arg.converted else value)
                return
        object.__setattr__(self, name, value)

    def pointers(self):
        return [self._args[f[0]].ptr for f in BATCH_FIELDS]


def _as_batch(batch):
    if not isinstance(batch, Batch):
        raise TypeError("expected a vaduz.Batch, not %s" % type(batch).__name__)
    return batch


def _device(device):
    if isinstance(device, str):
        try:
            return DEVICES[device]
        except KeyError:
            raise ValueError("unknown device %r (cpu, mps, cuda)" % device) from None
    return _lib.c_int(device, "device")


def device_available(device):
    """True when the device ("cpu", "mps", "cuda" or 0, 1, 2) has a backend."""
    return bool(_lib.lib().rt_device_available(_device(device)))


def full_finetune_available():
    """True when full-model fine-tuning can run (never in this build)."""
    return bool(_lib.lib().rt_full_finetune_available())


class _Handle:
    """An owned library handle, freed by close(), by `with`, or when the
    object is garbage collected."""

    _free_name = None
    _kind = "handle"

    def _adopt(self, handle):
        self._h = handle
        self._finalizer = weakref.finalize(self, getattr(_lib.lib(), self._free_name), handle)

    @property
    def handle(self):
        """The raw handle (for calling the C functions directly)."""
        h = getattr(self, "_h", None)
        if not h:
            raise ValueError("%s is closed" % self._kind)
        return h

    @property
    def closed(self):
        return not getattr(self, "_h", None)

    def close(self):
        """Frees the handle now; later calls raise ValueError.  Idempotent."""
        fin = getattr(self, "_finalizer", None)
        if fin is not None:
            fin()
        self._h = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Model(_Handle):
    """A loaded checkpoint."""

    _free_name = "rt_model_free"
    _kind = "model"

    def __init__(self, path):
        self.path = os.fspath(path)
        err = _lib.err_buffer()
        h = _lib.lib().rt_model_load(_lib.c_text(path, "path"), err, _lib.ERR_LEN)
        if not h:
            raise VaduzError(_lib.message(err))
        self._adopt(h)

    @classmethod
    def load(cls, path):
        return cls(path)

    def __repr__(self):
        if self.closed:
            return "<vaduz.Model closed>"
        return "<vaduz.Model %s, %d parameters>" % (self.path, self.num_params)

    @property
    def num_params(self):
        return _lib.lib().rt_model_num_params(self.handle)

    def _run(self, fn, batch, tail):
        b = _as_batch(batch)
        err = _lib.err_buffer()
        rc = fn(self.handle, b.B, b.S, *b.pointers(), *tail, err, _lib.ERR_LEN)
        _lib.check(rc, err)

    def forward(self, batch, threads=0):
        """Per sequence, the sum of the predictions of its masked cells
        (B values)."""
        b = _as_batch(batch)
        out = _lib.empty(F32, b.B)
        self._run(_lib.lib().rt_forward, b, [_lib.c_int(threads, "threads"), _lib.address(out)])
        return out

    def forward_ex(self, batch, threads=0, decode_text=True):
        """forward() plus, when decode_text is set, per sequence the sum of
        the decoded text embeddings of its masked cells (B x 384)."""
        b = _as_batch(batch)
        out = _lib.empty(F32, b.B)
        text = _lib.empty(F32, b.B * EMBED) if decode_text else None
        self._run(_lib.lib().rt_forward_ex, b,
                  [_lib.c_int(threads, "threads"), _lib.address(out),
                   _lib.address(text) if text is not None else None])
        return out, (_lib.shaped(text, b.B, EMBED) if text is not None else None)

    def forward_device(self, batch, device="cpu", threads=0):
        """forward() on a given device; only "cpu" runs in this build."""
        b = _as_batch(batch)
        out = _lib.empty(F32, b.B)
        self._run(_lib.lib().rt_forward_device, b,
                  [_lib.c_int(threads, "threads"), _device(device), _lib.address(out)])
        return out

    def forward_tokens(self, batch, device="cpu", threads=0):
        """The prediction of every slot in the caller's slot order (B x S)."""
        b = _as_batch(batch)
        out = _lib.empty(F32, b.B * b.S)
        self._run(_lib.lib().rt_forward_tokens_device, b,
                  [_lib.c_int(threads, "threads"), _device(device), _lib.address(out)])
        return _lib.shaped(out, b.B, b.S)

    def encode_targets(self, batch, device="cpu", threads=0):
        """Per sequence, the sum of the final hidden states of its masked
        cells (B x 512), the input of a fine-tune head."""
        b = _as_batch(batch)
        out = _lib.empty(F32, b.B * WIDTH)
        self._run(_lib.lib().rt_encode_targets_device, b,
                  [_lib.c_int(threads, "threads"), _device(device), _lib.address(out)])
        return _lib.shaped(out, b.B, WIDTH)

    def set_precision(self, mode):
        """How later passes multiply: "exact" (the default) or "int8" (I8 and
        Q4 models only: 8-bit inputs, exact integer products; close to exact
        mode and deterministic).  Raises VaduzError for an unknown mode or a
        model of another weight kind."""
        err = _lib.err_buffer()
        rc = _lib.lib().rt_model_set_precision(self.handle, _lib.c_text(mode, "precision"), err,
                                               _lib.ERR_LEN)
        _lib.check(rc, err)

    def save(self, path):
        """Writes the model as an all-F32 checkpoint (refused for F16, I8 and
        Q4 models)."""
        err = _lib.err_buffer()
        rc = _lib.lib().rt_model_save(self.handle, _lib.c_text(path, "path"), err, _lib.ERR_LEN)
        _lib.check(rc, err)

    # -- full-model training: the entry points exist, the backend does not --

    def finetune_step(self, batch, learning_rate, weight_decay=0.0, grad_clip=0.0):
        """One training step; returns (loss, grad_norm, step, seconds)."""
        b = _as_batch(batch)
        loss, gnorm, step, secs = (ctypes.c_float(), ctypes.c_float(), ctypes.c_int64(),
                                   ctypes.c_double())
        err = _lib.err_buffer()
        rc = _lib.lib().rt_model_finetune_step_metal(
            self.handle, b.B, b.S, *b.pointers(), float(learning_rate), float(weight_decay),
            float(grad_clip), ctypes.byref(loss), ctypes.byref(gnorm), ctypes.byref(step),
            ctypes.byref(secs), err, _lib.ERR_LEN)
        _lib.check(rc, err)
        return loss.value, gnorm.value, step.value, secs.value

    def finetune_microbatch(self, batch, learning_rate, weight_decay=0.0, grad_clip=0.0,
                            apply_update=True):
        """One micro-batch; returns (loss, grad_norm, step, accumulated,
        applied, seconds)."""
        b = _as_batch(batch)
        loss, gnorm, step = ctypes.c_float(), ctypes.c_float(), ctypes.c_int64()
        acc, applied, secs = ctypes.c_int32(), ctypes.c_int32(), ctypes.c_double()
        err = _lib.err_buffer()
        rc = _lib.lib().rt_model_finetune_microbatch_metal(
            self.handle, b.B, b.S, *b.pointers(), float(learning_rate), float(weight_decay),
            float(grad_clip), 1 if apply_update else 0, ctypes.byref(loss), ctypes.byref(gnorm),
            ctypes.byref(step), ctypes.byref(acc), ctypes.byref(applied), ctypes.byref(secs),
            err, _lib.ERR_LEN)
        _lib.check(rc, err)
        return loss.value, gnorm.value, step.value, acc.value, bool(applied.value), secs.value

    def gradient_check(self, batch, tolerance):
        """Returns (max_abs_error, max_rel_error, checked)."""
        b = _as_batch(batch)
        a, r, n = ctypes.c_float(), ctypes.c_float(), ctypes.c_int32()
        err = _lib.err_buffer()
        rc = _lib.lib().rt_model_finetune_gradient_check_metal(
            self.handle, b.B, b.S, *b.pointers(), float(tolerance), ctypes.byref(a),
            ctypes.byref(r), ctypes.byref(n), err, _lib.ERR_LEN)
        _lib.check(rc, err)
        return a.value, r.value, n.value

    def optimizer_save(self, path):
        err = _lib.err_buffer()
        rc = _lib.lib().rt_model_finetune_optimizer_save(
            self.handle, _lib.c_text(path, "path"), err, _lib.ERR_LEN)
        _lib.check(rc, err)

    def optimizer_load(self, path):
        err = _lib.err_buffer()
        rc = _lib.lib().rt_model_finetune_optimizer_load(
            self.handle, _lib.c_text(path, "path"), err, _lib.ERR_LEN)
        _lib.check(rc, err)

    def reset_optimizer(self):
        _lib.lib().rt_model_finetune_reset_optimizer(self.handle)
