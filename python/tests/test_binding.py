"""The binding's contracts: loading, argument checks, results, handles,
errors and threads."""

import array
import gc
import math
import os
import tempfile
import threading
import unittest

import support
import vaduz
from support import np, tolist
from vaduz.native import lib as _lib


class LibraryLookupTest(unittest.TestCase):
    def test_vaduz_lib_naming_a_missing_file_is_an_error(self):
        old = os.environ.get("VADUZ_LIB")
        os.environ["VADUZ_LIB"] = "/nonexistent/vaduz_u.so"
        try:
            with self.assertRaises(vaduz.VaduzError) as cm:
                _lib.find_library()
            self.assertEqual(str(cm.exception),
                             "VADUZ_LIB names /nonexistent/vaduz_u.so, which does not exist")
        finally:
            if old is None:
                del os.environ["VADUZ_LIB"]
            else:
                os.environ["VADUZ_LIB"] = old

    def test_every_function_of_the_header_is_bound(self):
        header = os.path.join(os.path.dirname(__file__), "..", "..", "cpp", "include",
                              "vaduz_u.h")
        if not os.path.isfile(header):
            self.skipTest("no source tree around the package")
        import re

        with open(header) as f:
            declared = set(re.findall(r"^VADUZ_C_API\s+[\w\s\*]*?\b(\w+)\s*\(", f.read(),
                                      re.M))
        self.assertEqual(declared, set(_lib._SIGNATURES))


class ArrayArgumentTest(unittest.TestCase):
    """Wrong arrays are Python exceptions before any C call."""

    def test_rejections(self):
        I64 = _lib.I64
        cases = [
            # (object, kind, n, exception, message fragment)
            ([1, 2], I64, 3, ValueError, "x must hold 3 values, got 2"),
            (array.array("f", [1, 2]), I64, 2, TypeError, "must hold int64 values"),
            (array.array("i", [1, 2]), I64, 2, TypeError, "must hold int64 values"),
            (memoryview(bytes(16)).cast("d"), I64, 2, TypeError, "must hold int64 values"),
            (["a", "b"], I64, 2, TypeError, "cannot read as int64"),
            (None, I64, 2, TypeError, "x is required"),
            (array.array("q", [1, 2]), _lib.F32, 2, TypeError, "must hold float32 values"),
        ]
        if np is not None:
            cases += [
                (np.zeros(2, np.float64), _lib.F32, 2, TypeError, "must hold float32 values"),
                (np.zeros(2, np.int32), I64, 2, TypeError, "must hold int64 values"),
                (np.zeros(4, np.int64)[::2], I64, 2, ValueError, "must be C-contiguous"),
                (np.zeros((2, 3), np.int64).T, I64, 6, ValueError, "must be C-contiguous"),
                (np.zeros(2, ">i8"), I64, 2, TypeError, "native byte order"),
            ]
        for obj, kind, n, exc, msg in cases:
            with self.subTest(obj=repr(obj)[:40], kind=kind.name):
                with self.assertRaises(exc) as cm:
                    _lib.as_array(obj, kind, "x", n)
                self.assertIn(msg, str(cm.exception))

    def test_buffers_are_used_in_place(self):
        # A writable buffer of the right type is read where it lies: a write
        # through the pointer shows in the caller's object.
        objs = [array.array("q", [5, 6, 7]), bytearray(24)]
        if np is not None:
            objs.append(np.array([5, 6, 7], np.int64))
        for obj in objs:
            with self.subTest(type=type(obj).__name__):
                if isinstance(obj, bytearray):
                    arg = _lib.as_array(memoryview(obj).cast("q"), _lib.I64, "x", 3)
                else:
                    arg = _lib.as_array(obj, _lib.I64, "x", 3)
                ctypes_view = (_lib.ctypes.c_int64 * 3).from_address(arg.ptr)
                ctypes_view[1] = 42
                got = list(memoryview(obj).cast("B").cast("q")) if isinstance(
                    obj, bytearray) else list(obj)
                self.assertEqual(got[1], 42)
                self.assertFalse(arg.converted)

    def test_read_only_buffers_and_nested_lists(self):
        arg = _lib.as_array(bytes(8) + (7).to_bytes(8, "little"), _lib.U8, "x", 16)
        self.assertEqual(arg.n, 16)
        arg = _lib.as_array([[1, 2], [3, 4]], _lib.I64, "x", 4)
        self.assertEqual(list((_lib.ctypes.c_int64 * 4).from_address(arg.ptr)), [1, 2, 3, 4])
        with self.assertRaises(ValueError):
            _lib.as_array(bytes(8), _lib.U8, "x", 8, writable=True)

    def test_integer_arguments(self):
        for value, exc in [(2 ** 31, ValueError), (-2 ** 31 - 1, ValueError), (1.5, TypeError),
                           (True, TypeError), ("3", TypeError)]:
            with self.subTest(value=value):
                with self.assertRaises(exc):
                    _lib.c_int(value, "n")
        with self.assertRaises(ValueError):
            _lib.c_text("a\0b", "query")


class BatchTest(unittest.TestCase):
    def test_checks(self):
        good = {f: _lib.empty(kind, 2 * 3 * per)
                for f, kind, per in vaduz.native.model.BATCH_FIELDS}
        cases = [
            ("B = 0", dict(B=0), ValueError, "B must lie in"),
            ("S negative", dict(S=-1), ValueError, "S must lie in"),
            ("short parents", dict(parent_ids=[-1] * 6), ValueError,
             "parent_ids must hold 30 values, got 6"),
            ("float mask", dict(is_masked=array.array("f", [0] * 6)), TypeError,
             "is_masked must hold uint8 values"),
            ("unknown field", dict(colour=[1]), TypeError, "unknown batch field(s): colour"),
        ]
        for name, change, exc, msg in cases:
            with self.subTest(name):
                kw = dict(good, B=2, S=3)
                kw.update(change)
                B, S = kw.pop("B"), kw.pop("S")
                with self.assertRaises(exc) as cm:
                    vaduz.Batch(B, S, **kw)
                self.assertIn(msg, str(cm.exception))
        kw = dict(good)
        del kw["sem_types"]
        with self.assertRaises(TypeError) as cm:
            vaduz.Batch(2, 3, **kw)
        self.assertIn("missing batch field(s): sem_types", str(cm.exception))

    def test_zeros_has_no_parents(self):
        b = vaduz.Batch.zeros(2, 3)
        self.assertEqual(set(tolist(b.parent_ids)), {-1})
        self.assertEqual(len(b.text_embeddings), 2 * 3 * 384)


class ModelTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.model = support.model()

    def test_load_failure_carries_the_message(self):
        with self.assertRaises(vaduz.VaduzError) as cm:
            vaduz.Model("/nonexistent/model.safetensors")
        self.assertEqual(cm.exception.message, "cannot open /nonexistent/model.safetensors")

    def test_forward_variants_agree(self):
        m = self.model
        b = support.tiny_batch(B=2, S=4, masked=(1,))
        values = tolist(m.forward(b))
        tokens = tolist(m.forward_tokens(b))
        self.assertEqual(len(values), 2)
        self.assertEqual([len(r) for r in tokens], [4, 4])
        for s in range(2):
            # One masked cell per sequence: the sequence value is that cell's
            # prediction, found in the caller's slot order.
            self.assertEqual(values[s], tokens[s][1])
            self.assertTrue(all(math.isfinite(x) for x in tokens[s]))
        ex_values, text = m.forward_ex(b)
        self.assertEqual(tolist(ex_values), values)
        self.assertEqual([len(r) for r in tolist(text)], [384, 384])
        self.assertIsNone(m.forward_ex(b, decode_text=False)[1])
        self.assertEqual(tolist(m.forward_device(b, "cpu")), values)
        self.assertEqual(tolist(m.forward(b, threads=1)), values)

    def test_int8_precision_is_close_to_exact_and_switches_back(self):
        b = support.tiny_batch(B=3, S=4, masked=(1, 2))
        with vaduz.Model(support.checkpoint()) as m:
            exact = tolist(m.forward_tokens(b))
            m.set_precision("int8")
            int8 = tolist(m.forward_tokens(b))
            self.assertEqual(tolist(m.forward_tokens(b, threads=1)), int8)
            flat_e = [x for r in exact for x in r]
            flat_i = [x for r in int8 for x in r]
            spread = max(flat_e) - min(flat_e)
            self.assertLessEqual(max(abs(x - y) for x, y in zip(flat_e, flat_i)), 0.05 * spread)
            with self.assertRaises(vaduz.VaduzError) as cm:
                m.set_precision("fp8")
            self.assertEqual(cm.exception.message,
                             'unknown precision "fp8" (expected exact or int8)')
            self.assertEqual(tolist(m.forward_tokens(b)), int8)  # a refusal changes nothing
            m.set_precision("exact")
            self.assertEqual(tolist(m.forward_tokens(b)), exact)

    def test_head_reproduces_the_number_decoder(self):
        # The regression head starts as the model's number decoder, and the
        # target features are the decoder's input: chaining them gives the
        # forward prediction up to float32 summation order.
        m = self.model
        b = support.tiny_batch(B=3, S=4, masked=(2,))
        values = tolist(m.forward(b))
        feats = m.encode_targets(b)
        self.assertEqual([len(r) for r in tolist(feats)], [512] * 3)
        with vaduz.FineTuneHead(m, "regression") as head:
            self.assertEqual((head.task, head.outputs), ("regression", 1))
            flat = feats if np is not None else array.array("f", [x for r in feats for x in r])
            got = [r[0] for r in tolist(head.predict(flat))]
        for a, e in zip(got, values):
            self.assertAlmostEqual(a, e, delta=1e-4 * max(1.0, abs(e)))

    def test_mutating_a_batch_array_in_place_changes_the_result(self):
        if np is None:
            self.skipTest("in-place filling is shown with numpy arrays")
        b = vaduz.Batch.zeros(1, 4)
        b.node_ids[:] = [0, 0, 1, 1]
        b.column_ids[:] = [1, 2, 1, 2]
        b.number_values[:] = [1.0, -2.0, 0.5, 3.0]
        b.is_masked[0] = 1
        before = tolist(self.model.forward(b))
        b.is_masked[0] = 0
        b.is_masked[3] = 1
        after = tolist(self.model.forward(b))
        self.assertNotEqual(before, after)

    def test_library_errors(self):
        m = self.model
        b = support.tiny_batch()
        cases = [
            (lambda: m.forward_device(b, "mps"), "rt: backend not compiled in: mps"),
            (lambda: m.forward_tokens(b, 3), "bad device id"),
            (lambda: m.encode_targets(b, "cuda"),
             "target feature extraction is not implemented on CUDA"),
            (lambda: m.finetune_step(b, 1e-3),
             "full-model Metal fine-tuning backend was not compiled"),
            (lambda: m.finetune_microbatch(b, 1e-3),
             "full-model Metal fine-tuning backend was not compiled"),
            (lambda: m.gradient_check(b, 1e-3),
             "full-model Metal fine-tuning backend was not compiled"),
            (lambda: m.optimizer_save("/tmp/x.opt"),
             "full-model Metal fine-tuning backend was not compiled"),
            (lambda: vaduz.FineTuneHead(m, "multiclass", n_outputs=1),
             "multiclass head needs at least two outputs"),
            (lambda: vaduz.FineTuneHead.load("/nonexistent/head.safetensors"),
             "cannot open /nonexistent/head.safetensors"),
        ]
        for call, msg in cases:
            with self.subTest(msg):
                with self.assertRaises(vaduz.VaduzError) as cm:
                    call()
                self.assertEqual(cm.exception.message, msg)
        with self.assertRaises(vaduz.VaduzError) as cm:
            m.save(os.path.join(tempfile.gettempdir(), "never-written.safetensors"))
        self.assertTrue(cm.exception.message.startswith(
            "cannot save a trainable checkpoint containing quantized tensor "))
        with self.assertRaises(ValueError):
            m.forward_device(b, "tpu")
        m.reset_optimizer()
        self.assertFalse(vaduz.full_finetune_available())
        self.assertTrue(vaduz.device_available("cpu"))
        self.assertFalse(vaduz.device_available(1))

    def test_head_round_trip_and_checks(self):
        m = self.model
        rows = [[math.sin(i * 0.37 + r) for i in range(512)] for r in range(2)]
        classes = [[math.cos(i * 0.11 * (k + 1)) for i in range(384)] for k in range(3)]
        with vaduz.FineTuneHead(m, "multiclass", 3, classes) as head, \
                tempfile.TemporaryDirectory() as d:
            before = tolist(head.predict(rows))
            self.assertEqual([len(r) for r in before], [3, 3])
            path = os.path.join(d, "head.safetensors")
            head.save(path)
            with vaduz.FineTuneHead.load(path) as again:
                self.assertEqual((again.task, again.outputs), ("multiclass", 3))
                self.assertEqual(tolist(again.predict(rows)), before)
            self.assertEqual(tolist(head.predict([])), [])
            with self.assertRaises(ValueError):
                head.predict([0.0] * 511)
            with self.assertRaises(ValueError):
                head.reparameterize_standardized([0.0] * 512, [1.0] * 511)
            with self.assertRaises(vaduz.VaduzError) as cm:
                head.reparameterize_standardized([0.0] * 512, [0.0] * 512)
            self.assertEqual(cm.exception.message, "feature statistics must be finite and std > 0")
            self.assertEqual(tolist(head.predict(rows)), before)  # a failed call changes nothing
            head.reparameterize_standardized([0.0] * 512, [1.0] * 512)
            self.assertEqual(tolist(head.predict(rows)), before)
            with self.assertRaises(vaduz.VaduzError) as cm:
                head.fit(rows, targets=[0.0, 1.0])
            self.assertEqual(cm.exception.message, "Metal fine-tuning backend was not compiled")
        with self.assertRaises(ValueError):
            vaduz.FineTuneHead(m, "multiclass", 2, [0.0] * 384)


class HandleTest(unittest.TestCase):
    def test_close_is_idempotent_and_use_after_close_raises(self):
        g = vaduz.Graph([1.0, 2.0], [1, 1], [0, 0], None, [0], [1])
        with g:
            self.assertEqual(g.n_nodes, 2)
        self.assertTrue(g.closed)
        g.close()
        with self.assertRaises(ValueError):
            g.n_edges
        with self.assertRaises(ValueError):
            g.assemble(0, 1.0)

    def test_finalizer_frees_an_unreferenced_handle(self):
        g = vaduz.Graph([1.0], [1], [0])
        fin = g._finalizer
        self.assertTrue(fin.alive)
        del g
        gc.collect()
        self.assertFalse(fin.alive)


class ThreadTest(unittest.TestCase):
    def test_concurrent_calls_match_sequential_ones(self):
        # The GIL is released during each call: passes on one model take
        # turns on the worker pool, queries and assembly run side by side.
        m = support.model()
        batches = [support.tiny_batch(B=1, S=4, masked=(k,)) for k in range(4)]
        expect = [tolist(m.forward(b)) for b in batches]
        g = vaduz.Graph([10, 5, 7, float("nan"), 12, 3], [2, 1, 1, 1, 1, 1],
                        [0, 1, 1, 2, 1, 1], None, [3, 0, 0, 0, 0], [0, 1, 2, 4, 5])
        policy = vaduz.Policy(100, 100, 2, 0, 0, 42)
        query = "PREDICT COUNT(orders.*) OVER (30 DAYS FOLLOWING) > 0 FROM customers"
        parsed = vaduz.parse(query)
        got, errors = {}, []

        def work(k):
            try:
                for _ in range(3):
                    got[("fwd", k)] = tolist(m.forward(batches[k]))
                    got[("asm", k)] = tolist(g.assemble(0, 10, policy)[0])
                    got[("parse", k)] = vaduz.parse(query)
            except Exception as e:  # reported below, on the main thread
                errors.append(e)

        threads = [threading.Thread(target=work, args=(k,)) for k in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(errors, [])
        for k in range(4):
            self.assertEqual(got[("fwd", k)], expect[k])
            self.assertEqual(got[("asm", k)], [0, 3, 1, 5])
            self.assertEqual(got[("parse", k)], parsed)
        g.close()


if __name__ == "__main__":
    unittest.main()
