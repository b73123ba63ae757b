"""Fine-tune heads: linear maps from 512-wide target features to scores."""

import ctypes

from . import lib as _lib
from .lib import F32, I32, VaduzError
from .model import EMBED, WIDTH, Model, _Handle

TASKS = {"binary": 0, "regression": 1, "multiclass": 2, "ranking": 3}
TASK_NAMES = {v: k for k, v in TASKS.items()}


def _task(task):
    if isinstance(task, str):
        try:
            return TASKS[task]
        except KeyError:
            raise ValueError("unknown task %r (%s)" % (task, ", ".join(TASKS))) from None
    return _lib.c_int(task, "task")


class FineTuneHead(_Handle):
    """A head created from a model's decoders, or loaded from a head file.

    ``FineTuneHead(model, "binary")`` reproduces the model's number decoder;
    ``FineTuneHead(model, "multiclass", n_outputs=k, class_embeddings=E)``
    scores the decoded text against k class embeddings (k x 384)."""

    _free_name = "rt_finetune_head_free"
    _kind = "fine-tune head"

    def __init__(self, model, task, n_outputs=1, class_embeddings=None):
        if not isinstance(model, Model):
            raise TypeError("model must be a vaduz.Model, not %s" % type(model).__name__)
        t = _task(task)
        n = _lib.c_int(n_outputs, "n_outputs")
        emb = None
        if class_embeddings is not None:
            if n < 1:
                raise ValueError("n_outputs must be positive with class embeddings")
            emb = _lib.as_array(class_embeddings, F32, "class_embeddings", n * EMBED)
        err = _lib.err_buffer()
        h = _lib.lib().rt_finetune_head_create(model.handle, t, n, emb.ptr if emb else None,
                                               err, _lib.ERR_LEN)
        if not h:
            raise VaduzError(_lib.message(err))
        self._adopt(h)

    @classmethod
    def load(cls, path):
        err = _lib.err_buffer()
        h = _lib.lib().rt_finetune_head_load(_lib.c_text(path, "path"), err, _lib.ERR_LEN)
        if not h:
            raise VaduzError(_lib.message(err))
        head = cls.__new__(cls)
        head._adopt(h)
        return head

    def __repr__(self):
        if self.closed:
            return "<vaduz.FineTuneHead closed>"
        return "<vaduz.FineTuneHead %s, %d output(s)>" % (self.task, self.outputs)

    @property
    def outputs(self):
        return _lib.lib().rt_finetune_head_outputs(self.handle)

    @property
    def task(self):
        """The task name: binary, regression, multiclass or ranking."""
        t = _lib.lib().rt_finetune_head_task(self.handle)
        return TASK_NAMES.get(t, str(t))

    def save(self, path):
        err = _lib.err_buffer()
        rc = _lib.lib().rt_finetune_head_save(self.handle, _lib.c_text(path, "path"), err,
                                              _lib.ERR_LEN)
        _lib.check(rc, err)

    def predict(self, features):
        """Scores of `features` (rows x 512): rows x outputs values, no link
        function (logits for binary and multiclass)."""
        f = _lib.as_array(features, F32, "features")
        if f.n % WIDTH:
            raise ValueError("features must hold a multiple of %d values, got %d" % (WIDTH, f.n))
        rows = _lib.c_int(f.n // WIDTH, "rows")
        outs = self.outputs
        out = _lib.empty(F32, rows * outs)
        err = _lib.err_buffer()
        # A zero-row call still goes through the library so that a head
        # failing its own checks is reported the same way for any input.
        feat_ptr = f.ptr if f.ptr is not None else ctypes.addressof(_EMPTY_ROW)
        rc = _lib.lib().rt_finetune_head_predict(self.handle, rows, feat_ptr,
                                                 _lib.address(out) or ctypes.addressof(_SINK),
                                                 err, _lib.ERR_LEN)
        _lib.check(rc, err)
        return _lib.shaped(out, rows, outs)

    def reparameterize_standardized(self, mean, std):
        """Rewrites the head to read (x - mean) / std (512 values each)."""
        m = _lib.as_array(mean, F32, "mean", WIDTH)
        s = _lib.as_array(std, F32, "std", WIDTH)
        err = _lib.err_buffer()
        rc = _lib.lib().rt_finetune_head_reparameterize_standardized(self.handle, m.ptr, s.ptr,
                                                                     err, _lib.ERR_LEN)
        _lib.check(rc, err)

    def fit(self, features, targets=None, labels=None, extra=0, epochs=1,
            learning_rate=1e-3, weight_decay=0.0):
        """Trains the head; returns (loss_before, loss_after, seconds).  This
        build has no training backend and always raises VaduzError."""
        f = _lib.as_array(features, F32, "features")
        if f.n % WIDTH:
            raise ValueError("features must hold a multiple of %d values, got %d" % (WIDTH, f.n))
        rows = _lib.c_int(f.n // WIDTH, "rows")
        t = _lib.as_array(targets, F32, "targets", rows) if targets is not None else None
        lab = _lib.as_array(labels, I32, "labels", rows) if labels is not None else None
        before, after, secs = ctypes.c_float(), ctypes.c_float(), ctypes.c_double()
        err = _lib.err_buffer()
        rc = _lib.lib().rt_finetune_head_fit_metal(
            self.handle, rows, f.ptr, t.ptr if t else None, lab.ptr if lab else None,
            _lib.c_int(extra, "extra"), _lib.c_int(epochs, "epochs"), float(learning_rate),
            float(weight_decay), ctypes.byref(before), ctypes.byref(after), ctypes.byref(secs),
            err, _lib.ERR_LEN)
        _lib.check(rc, err)
        return before.value, after.value, secs.value


# Stand-ins for the pointers of empty inputs and outputs: the library treats
# a null feature pointer as an error even when there are no rows.
_EMPTY_ROW = (ctypes.c_float * 1)()
_SINK = (ctypes.c_float * 1)()
