"""The PyTorch model against the library on the same checkpoints, the
checkpoint and head files it writes, and the training core: loss goes down,
exports load natively, resume equals an uninterrupted run."""

import json
import os
import shutil
import subprocess
import tempfile
import unittest

import vaduz

from support import pipeline_test

try:
    import numpy as np
    import torch
except ImportError:
    torch = None

if torch is not None:
    from vaduz.model import torch_model as tm, train_core as tc

needs_torch = unittest.skipIf(
    torch is None or os.environ.get("VADUZ_NO_NUMPY"),
    "the PyTorch model needs PyTorch and numpy: install the Debian package python3-torch")

THREADS = 2
# Largest |library - torch| over all slots, relative to the spread of the
# predictions (per-slot values) or to the largest feature (target features):
# both run 32-bit arithmetic in different orders over twelve blocks.
TOLERANCE = 1e-4


def _lib_module():
    from vaduz.native import lib
    return lib


def make_checkpoint(path, kind, seed):
    tool = os.path.join(os.path.dirname(_lib_module().library_path()), "vaduz-make-checkpoint")
    if not os.access(tool, os.X_OK):
        raise unittest.SkipTest("%s is not built" % tool)
    subprocess.run([tool, "--kind", kind, "--seed", str(seed), path], check=True,
                   stdout=subprocess.DEVNULL)


def raw_entries(path):
    """name -> (dtype, shape, bytes) as stored."""
    with open(path, "rb") as f:
        data = f.read()
    n = int.from_bytes(data[:8], "little")
    header = json.loads(data[8:8 + n])
    header.pop("__metadata__", None)
    return {k: (v["dtype"], v["shape"], data[8 + n + v["data_offsets"][0]:
                                            8 + n + v["data_offsets"][1]])
            for k, v in header.items()}


def edge_batch(seed=7, B=3, S=16):
    """Small sequences with the awkward cases: columns out of order, padding
    in the middle, parents named twice or naming the row itself, several
    parents, negative node ids, NaN values (also in the arrays of other
    types), masked cells of every type, an unknown semantic type."""
    rng = np.random.RandomState(seed)
    N = B * S
    node = rng.randint(-1, 6, N)
    parents = np.where(rng.rand(N, 5) < 0.35, rng.randint(-1, 6, (N, 5)), -1)
    parents[::7, 1] = parents[::7, 0]
    parents[::5, 2] = node[::5]
    sem = rng.randint(0, 4, N)
    sem[::11] = 5
    values = rng.randn(3, N).astype(np.float32)
    values[:, ::4] = np.nan
    text = rng.uniform(-1, 1, (N, 384)).astype(np.float32)
    text[sem != 1] = np.nan
    masked = (rng.rand(N) < 0.25).astype(np.uint8)
    masked[:4] = 1
    padding = (rng.rand(N) < 0.15).astype(np.uint8)
    padding[S + 1:S + 3] = 1
    padding[:S] = 0
    return vaduz.Batch(
        B, S,
        node_ids=node.astype(np.int64), parent_ids=parents.astype(np.int64).reshape(-1),
        column_ids=rng.randint(0, 5, N).astype(np.int64),
        table_ids=rng.randint(0, 2, N).astype(np.int64),
        is_padding=padding, sem_types=sem.astype(np.int64), is_masked=masked,
        number_values=values[0].copy(), datetime_values=values[1].copy(),
        boolean_values=values[2].copy(), text_embeddings=text.reshape(-1),
        column_name_embeddings=rng.uniform(-1, 1, N * 384).astype(np.float32))


def context_batch(seed, B, S, rows_of=4):
    """B sequences of rows of `rows_of` cells (three tables, each child row
    naming the row before it), the first cell of each sequence masked, the
    values random: the shape of a sampled context."""
    rng = np.random.RandomState(seed)
    N = B * S
    s = np.tile(np.arange(S), B)
    row, col = s // rows_of, s % rows_of
    table = row % 3
    parents = np.full((N, 5), -1, np.int64)
    parents[:, 0] = np.where(table > 0, row - 1, -1)
    masked = (s == 0).astype(np.uint8)
    return vaduz.Batch(
        B, S, node_ids=row.astype(np.int64), parent_ids=parents.reshape(-1),
        column_ids=(table * rows_of + col).astype(np.int64), table_ids=table.astype(np.int64),
        is_padding=(s >= S - 1).astype(np.uint8), sem_types=(col % 4).astype(np.int64),
        is_masked=masked, number_values=rng.randn(N).astype(np.float32),
        datetime_values=rng.randn(N).astype(np.float32),
        boolean_values=(rng.rand(N) > 0.5).astype(np.float32),
        text_embeddings=rng.uniform(-1, 1, N * 384).astype(np.float32),
        column_name_embeddings=rng.uniform(-1, 1, N * 384).astype(np.float32))


class _Fixture:
    """One temporary folder with the F32 checkpoint (seed 5) and its torch
    model, shared by the tests of this file."""

    dir = None
    model = None
    tensors = None

    @classmethod
    def get(cls):
        if cls.dir is None:
            cls.dir = tempfile.mkdtemp(prefix="vaduz-torch-test-")
            path = os.path.join(cls.dir, "f32.safetensors")
            make_checkpoint(path, "f32", 5)
            cls.f32 = path
            cls.tensors = tm.read_checkpoint(path)
            cls.model = tm.CellModel.from_tensors(cls.tensors).eval()
        return cls

    @classmethod
    def close(cls):
        if cls.dir is not None:
            shutil.rmtree(cls.dir, ignore_errors=True)
            cls.dir = None


def tearDownModule():
    if torch is not None:
        _Fixture.close()


def agreement(native, model, batch):
    """(per-slot, per-feature, per-sequence) largest differences, relative:
    the library's per-slot predictions, target features and per-sequence
    sums over masked cells against the torch model's."""
    cells = tm.Cells(batch)
    tokens = np.asarray(native.forward_tokens(batch, threads=THREADS)).reshape(batch.B, batch.S)
    feats = np.asarray(native.encode_targets(batch, threads=THREADS)).reshape(batch.B, 512)
    with torch.no_grad():
        pred, f = model(cells)
    pred, f = pred.numpy(), f.numpy()
    spread = float(pred.max() - pred.min())
    seq = np.asarray(native.forward(batch, threads=THREADS))
    masked = np.asarray(batch.is_masked).reshape(batch.B, batch.S) != 0
    return (float(np.abs(tokens - pred).max()) / spread,
            float(np.abs(feats - f).max()) / float(np.abs(feats).max()),
            float(np.abs(seq - (pred * masked).sum(1)).max()) / spread)


@needs_torch
@pipeline_test
class ForwardAgreement(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        torch.set_num_threads(THREADS)
        cls.fx = _Fixture.get()

    def test_f32_checkpoint(self):
        native = vaduz.Model(self.fx.f32)
        try:
            for rel in agreement(native, self.fx.model, edge_batch()):
                self.assertLess(rel, TOLERANCE)
        finally:
            native.close()

    def test_exported_kinds(self):
        """Each export is stored exactly as the checkpoint tool stores the
        same weights, and the library on it agrees with the torch model on
        the dequantized weights."""
        batch = context_batch(3, 2, 8)
        for kind in ("bf16", "f16", "i8", "q4"):
            with self.subTest(kind=kind):
                path = os.path.join(self.fx.dir, "export-%s.safetensors" % kind)
                tm.write_checkpoint(path, self.fx.tensors, kind)
                ref = os.path.join(self.fx.dir, "tool-%s.safetensors" % kind)
                make_checkpoint(ref, kind, 5)
                self.assertEqual(raw_entries(path), raw_entries(ref))
                os.remove(ref)
                stored = {}
                model = tm.CellModel.from_tensors(tm.read_checkpoint(path, stored)).eval()
                self.assertIn({"bf16": "BF16", "f16": "F16", "i8": "I8", "q4": "Q4"}[kind],
                              set(stored.values()))
                native = vaduz.Model(path)
                try:
                    rels = agreement(native, model, batch)
                finally:
                    native.close()
                os.remove(path)
                for rel in rels:
                    self.assertLess(rel, TOLERANCE)

    def test_segments_equal_dense_masks(self):
        """The segment lists and the plain S x S masks are one relation,
        also with a column key cap that drops keys."""
        batch = edge_batch(seed=11, B=2, S=12)
        for cap in (None, 2):
            with self.subTest(cap=cap), torch.no_grad():
                a, fa = self.fx.model(tm.Cells(batch, cap=cap))
                b, fb = self.fx.model(tm.Cells(batch, attention="dense", cap=cap))
                self.assertLess(float((a - b).abs().max()), 1e-5 * float(a.max() - a.min()))
                self.assertLess(float((fa - fb).abs().max()), 1e-5 * float(fa.abs().max()))


@needs_torch
class CheckpointFiles(unittest.TestCase):

    def test_round_trip_and_bad_files(self):
        with tempfile.TemporaryDirectory() as d:
            good = {"a": np.arange(6, dtype=np.float32).reshape(2, 3), "b": np.ones(2, np.float32)}
            p = os.path.join(d, "t.safetensors")
            tm.write_checkpoint(p, good)
            with open(p, "rb") as f:
                data = f.read()
            header = ('{"a":{"dtype":"F32","shape":[2,3],"data_offsets":[0,24]},'
                      '"b":{"dtype":"F32","shape":[2],"data_offsets":[24,32]}}')
            self.assertEqual(data[8:8 + len(header)].decode(), header)
            self.assertEqual(int.from_bytes(data[:8], "little") % 8, 0)
            back = tm.read_checkpoint(p)
            self.assertEqual(sorted(back), ["a", "b"])
            np.testing.assert_array_equal(back["a"], good["a"])
            self.assertEqual([n for n in os.listdir(d)], ["t.safetensors"])
            cases = [
                (b"\x01", "too short"),
                ((100).to_bytes(8, "little") + b"{}", "header length"),
                ((2).to_bytes(8, "little") + b"[]", "bad header"),
                (_file('{"x":{"dtype":"I8","shape":[1,2],"data_offsets":[0,2]}}', 2),
                 "missing .q_scale"),
                (_file('{"x":{"dtype":"F64","shape":[1],"data_offsets":[0,8]}}', 8),
                 "unsupported dtype F64"),
                (_file('{"x":{"dtype":"F32","shape":[4],"data_offsets":[0,16]}}', 8),
                 "outside the file"),
            ]
            for content, message in cases:
                with self.subTest(message=message):
                    with open(p, "wb") as f:
                        f.write(content)
                    with self.assertRaisesRegex(tm.CheckpointError, message):
                        tm.read_checkpoint(p)

    def test_quantized_layouts(self):
        """The documented decodings: a Q4 byte 0x21 with (scale 2, offset -1)
        gives 1 and 3; I8 row scales 0.5 and 2 map -4 to -2 and -8."""
        scale = np.array([2.0, -1.0] + [0.0, 0.0], np.float16).view("<u2").tobytes()
        q = tm.dequantize_q4(bytes([0x21]) + bytes(15), scale[:4], 1, 32)
        self.assertEqual(q[0, :2].tolist(), [1.0, 3.0])
        i8 = tm.dequantize_i8(np.array([-4, -4], np.int8).tobytes(),
                              np.array([0.5, 2.0], "<f4").tobytes(), 2, 1)
        self.assertEqual(i8.reshape(-1).tolist(), [-2.0, -8.0])
        w = np.random.RandomState(0).randn(4, 64).astype(np.float32)
        for quant, deq, err in ((tm.quantize_i8, tm.dequantize_i8, 1 / 127),
                                (tm.quantize_q4, tm.dequantize_q4, 1 / 15)):
            data, sc = quant(w)
            back = deq(data, sc, 4, 64)
            spread = np.ptp(w, axis=1, keepdims=True)
            self.assertTrue(np.all(np.abs(back - w) <= err * spread + 1e-3))


def _file(header, nbytes):
    header += " " * (-len(header) % 8)
    return len(header).to_bytes(8, "little") + header.encode() + bytes(nbytes)


@needs_torch
@pipeline_test
class Training(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        torch.set_num_threads(THREADS)
        cls.fx = _Fixture.get()

    def fresh_model(self):
        return tm.CellModel.from_tensors(self.fx.tensors)

    def test_a_fresh_model_reads_numbers_by_size_not_only_by_sign(self):
        """Standardised numbers half a deviation and two deviations above
        the mean, and dates a week and a year before the cut-off, must enter
        as different vectors, or a trainer starting from random weights can
        read little but their signs."""
        from vaduz.data.encode import datetime_input
        model = tm.CellModel.random(seed=3)
        year, decade = (datetime_input(-days * 86400.0, 0.0) for days in (365, 3650))
        for kind, a, b in (("number", 0.5, 2.0), ("datetime", year, decade)):
            with self.subTest(kind), torch.no_grad():
                x = tm.rms_norm(model.enc_dict[kind](torch.tensor([[a], [b]])),
                                torch.ones(tm.WIDTH))
                self.assertLess(
                    float(torch.nn.functional.cosine_similarity(x[0], x[1], dim=0)), 0.9)

    def test_steps_lower_the_loss_and_export_runs_natively(self):
        cases = [  # (task, top_k, bf16, labels, regression loss, head rate)
            ("binary", 2, False, [0, 1, 1, 0], "squared", 1e-2),
            ("regression", 1, True, [3.0, -1.0, 0.5, 2.0], "squared", 1e-2),
            # Absolute error's gradient keeps its size near the optimum:
            # a smaller step, or four steps overshoot on four labels.
            ("regression", 1, False, [3.0, -1.0, 0.5, 2.0], "absolute", 1e-3),
            ("multiclass", 1, False, [0, 2, 1, 2], "squared", 1e-2),
        ]
        batch = context_batch(1, 4, 8)
        for task, top_k, bf16, labels, loss, head_lr in cases:
            with self.subTest(task=task, top_k=top_k, bf16=bf16, loss=loss):
                head = tc.Head.for_labels(task, labels, 3 if task == "multiclass" else None,
                                          loss=loss)
                trainer = tc.Trainer(self.fresh_model(), head, tc.TrainConfig(
                    top_k=top_k, bf16=bf16, lr=1e-3, head_lr=head_lr, seed=3))
                cells = tm.Cells(batch)
                before = trainer.evaluate(cells, labels)
                for _ in range(4):
                    trainer.train_step(cells, labels)
                after = trainer.evaluate(cells, labels)
                self.assertLess(after, 0.5 * before)
                trainer.model.matmul_dtype = torch.float32
                out = os.path.join(self.fx.dir, "run-%s-%s" % (task, loss))
                paths = trainer.export(out, quantize=("q4",) if task == "binary" else ())
                self.assertEqual(sorted(os.listdir(out)), sorted(os.path.basename(p)
                                                                 for p in paths.values()))
                native = vaduz.Model(paths["model"])
                h = vaduz.FineTuneHead.load(paths["head"])
                try:
                    self.assertEqual(h.task, task)
                    got = np.asarray(h.predict(native.encode_targets(batch, threads=THREADS)))
                    want = trainer.predict(cells)
                    self.assertLess(float(np.abs(got.reshape(want.shape) - want).max()),
                                    TOLERANCE * max(1.0, float(np.abs(want).max())))
                    if "q4" in paths:
                        q4 = vaduz.Model(paths["q4"])
                        try:
                            self.assertTrue(np.all(np.isfinite(
                                np.asarray(q4.encode_targets(batch, threads=THREADS)))))
                        finally:
                            q4.close()
                finally:
                    native.close()
                    h.close()
                shutil.rmtree(out)

    def test_full_model_step_trains_the_encoder(self):
        batch = context_batch(2, 2, 8)
        trainer = tc.Trainer(self.fresh_model(), tc.Head("binary"), tc.TrainConfig(seed=1))
        trainer.train_step(tm.Cells(batch), [1, 0])
        trainer.train_step(tm.Cells(batch), [1, 0])
        for name in ("enc_dict.col_name.weight", "mask_emb.number", "blocks.0.ffn.w1.weight"):
            self.assertFalse(np.array_equal(trainer.model.state_dict()[name].numpy(),
                                            self.fx.tensors[name]), name)
        for name in ("dec_dict.number.weight", "dec_dict.text.bias"):
            np.testing.assert_array_equal(trainer.model.state_dict()[name].numpy(),
                                          self.fx.tensors[name])

    def test_recomputing_the_blocks_trains_the_same_model_in_less_memory(self):
        """Running each block again in the backward pass must give the same
        weights bit for bit (whole model and top blocks, 32-bit and bfloat16
        products), and the memory plan must turn it on only when a step's
        activations would crowd the free memory, and measure them."""
        from vaduz.model.train import plan_memory
        batch = context_batch(4, 3, 16)
        for top_k, bf16 in ((None, True), (2, False)):
            with self.subTest(top_k=top_k, bf16=bf16):
                weights = []
                for again in (False, True):
                    trainer = tc.Trainer(self.fresh_model(), tc.Head("binary"), tc.TrainConfig(
                        top_k=top_k, bf16=bf16, lr=1e-3, seed=4))
                    trainer.model.recompute = again
                    cells = tm.Cells(batch)
                    for _ in range(2):
                        trainer.train_step(cells, [1, 0, 1])
                    weights.append(trainer.model.state_dict())
                for name, w in weights[0].items():
                    self.assertTrue(torch.equal(w, weights[1][name]), name)
        model = self.fresh_model()
        cells = tm.Cells(batch)
        # What the backward pass keeps of a whole forward, counted as the
        # plan counts it: one block's share times the blocks, within a tenth.
        kept = {}

        def pack(t):
            if not isinstance(t, torch.nn.Parameter):
                kept[(t.data_ptr(), t.numel(), t.dtype)] = t.numel() * t.element_size()
            return t
        with torch.autograd.graph.saved_tensors_hooks(pack, lambda t: t):
            model.run_blocks(model.encode(cells), cells)
        plan = plan_memory(model, 0, cells, 3, free=10 ** 15)
        self.assertFalse(model.recompute)
        self.assertAlmostEqual(plan["step_activations"] / sum(kept.values()), 1.0, delta=0.1)
        need = plan["step_activations"]
        for recompute, free, on in ((None, 4 * need, False), (False, need // 4, False),
                                    (None, need // 4, True), (True, 10 ** 15, True),
                                    (None, 10 ** 15, True)):   # once on, it stays on
            with self.subTest(recompute=recompute, free=free):
                said = []
                self.assertEqual(plan_memory(model, 0, cells, 3, recompute, said.append,
                                             free=free)["recompute"], on)
                self.assertEqual(model.recompute, on)

    def test_packed_batches_stay_in_memory_while_they_fit(self):
        from vaduz.model import train as tr

        # The estimate a cell is charged is what a packed batch holds.
        cells = tm.Cells(context_batch(6, 3, 8))

        def held(x):
            if torch.is_tensor(x):
                return x.numel() * x.element_size()
            if isinstance(x, (list, tuple)):
                return sum(held(v) for v in x)
            return sum(held(v) for v in vars(x).values()) if hasattr(x, "__dict__") else 0
        per = held(cells) / cells.N
        self.assertTrue(0.5 * tr.CELL_BYTES < per < 1.25 * tr.CELL_BYTES, per)
        n, frozen = 1000, tr.CELL_BYTES + 512 * 4
        for first, free, on in ((0, 4 * n * tr.CELL_BYTES, True),
                                (0, 3 * n * tr.CELL_BYTES, False),
                                (4, 4 * n * frozen, True),   # the frozen part's output too
                                (4, 4 * n * tr.CELL_BYTES, False)):
            with self.subTest(first=first, free=free):
                said = []
                got = tr.plan_cache(n, first, free, said.append)
                self.assertEqual((got["on"], len(said)), (on, 0 if on else 1))
        # Where the free memory is unknown, a fixed number of cells.
        for n, on in ((tr.CACHE_CELLS, True), (tr.CACHE_CELLS + 1, False)):
            self.assertEqual(tr.plan_cache(n, 0, None)["on"], on)

    def test_moving_average_predicts_and_is_exported(self):
        batch = context_batch(6, 3, 8)
        cells = tm.Cells(batch)
        labels = [2.0, -1.0, 0.5]
        head = tc.Head.for_labels("regression", labels)
        trainer = tc.Trainer(self.fresh_model(), head, tc.TrainConfig(
            top_k=1, lr=1e-3, head_lr=1e-2, ema=0.5, seed=2))
        names = [n for n, _ in trainer.trained]
        start = {n: p.detach().clone() for n, p in trainer.trained}
        steps = []
        for _ in range(3):
            trainer.train_step(cells, labels)
            steps.append({n: p.detach().clone() for n, p in trainer.trained})
        # By hand: decay min(0.5, (1 + t) / (10 + t)) after step t = 1, 2, 3.
        for n in names[:3]:
            want = start[n].double()
            for t, w in zip((1, 2, 3), steps):
                d = min(0.5, (1.0 + t) / (10.0 + t))
                want = d * want + (1 - d) * w[n].double()
            got = dict(zip(names, trainer.ema))[n].double()
            self.assertLess(float((got - want).abs().max()), 1e-6, n)
        raw = trainer.model.state_dict()
        out = trainer.predict(cells)
        # Predicting swaps the average in and back out.
        for n, p in trainer.model.state_dict().items():
            self.assertTrue(torch.equal(p, raw[n]), n)
        with trainer.averaged():
            by_hand = trainer.head(trainer.features(cells)).detach().numpy()
        np.testing.assert_allclose(out, by_hand, rtol=1e-5, atol=1e-5)
        self.assertFalse(np.allclose(out, tc.Trainer(trainer.model, trainer.head).predict(cells)))
        # The exported checkpoint is the average: the library agrees with predict.
        paths = trainer.export(os.path.join(self.fx.dir, "ema"))
        native = vaduz.Model(paths["model"])
        h = vaduz.FineTuneHead.load(paths["head"])
        try:
            got = np.asarray(h.predict(native.encode_targets(batch, threads=THREADS)))
            self.assertLess(float(np.abs(got.reshape(out.shape) - out).max()),
                            TOLERANCE * max(1.0, float(np.abs(out).max())))
        finally:
            native.close()
            h.close()
        shutil.rmtree(os.path.join(self.fx.dir, "ema"))

    def test_resume_equals_uninterrupted(self):
        batches = [tm.Cells(context_batch(s, 2, 6)) for s in (4, 5)]
        labels = [[1, 0], [0, 1]]
        cfg = dict(top_k=1, lr=1e-3, head_lr=1e-2, seed=9, warmup_steps=2, total_steps=6,
                   ema=0.9)

        def run(trainer, steps):
            for _ in range(steps):
                order = trainer.permutation(len(batches))
                trainer.train_step(batches[order[0]], labels[order[0]])

        whole = tc.Trainer(self.fresh_model(), tc.Head("binary"), tc.TrainConfig(**cfg))
        run(whole, 4)
        part = tc.Trainer(self.fresh_model(), tc.Head("binary"), tc.TrainConfig(**cfg))
        run(part, 2)
        # Timing a step's passes (as a time budget does) changes nothing.
        self.assertGreater(part.measure(batches[0]), 0)
        state = os.path.join(self.fx.dir, "state.pt")
        part.save_state(state, extra={"epoch": 1})
        part.save_state(state, extra={"epoch": 1})       # replaces the file in place
        self.assertEqual([n for n in os.listdir(self.fx.dir) if n.startswith(".state")], [])
        resumed, extra = tc.Trainer.from_state(state)
        self.assertEqual(extra, {"epoch": 1})
        self.assertEqual(resumed.step_count, 2)
        run(resumed, 2)
        a, b = whole.state_dict(), resumed.state_dict()
        for name, t in a["model"].items():
            self.assertTrue(torch.equal(t, b["model"][name]), name)
        for name, t in a["head"].items():
            self.assertTrue(torch.equal(t, b["head"][name]), name)
        for k, st in a["optimizer"]["state"].items():
            for field, v in st.items():
                self.assertTrue(torch.equal(v, b["optimizer"]["state"][k][field]), field)
        for x, y in zip(a["ema"], b["ema"]):
            self.assertTrue(torch.equal(x, y))
        self.assertEqual(whole.permutation(10), resumed.permutation(10))
        with open(state, "wb") as f:
            f.write(b"not a state")
        with self.assertRaisesRegex(ValueError, "not a training state file"):
            tc.Trainer.from_state(state)
        os.remove(state)

    def test_head_file(self):
        """The head file is the library's: byte-exact with its own writer."""
        model = vaduz.Model(self.fx.f32)
        try:
            native = vaduz.FineTuneHead(model, "regression")
            p = os.path.join(self.fx.dir, "native-head.safetensors")
            native.save(p)
            native.close()
            tc.write_head(os.path.join(self.fx.dir, "ours.safetensors"), "regression",
                          self.fx.tensors["dec_dict.number.weight"],
                          self.fx.tensors["dec_dict.number.bias"])
            with open(p, "rb") as f1, open(os.path.join(self.fx.dir, "ours.safetensors"),
                                           "rb") as f2:
                self.assertEqual(f1.read(), f2.read())
        finally:
            model.close()
        head = tc.Head("regression", target_mean=10.0, target_std=4.0)
        with torch.no_grad():
            head.linear.weight.fill_(0.01)
            head.linear.bias.fill_(0.5)
        x = torch.randn(3, 512)
        w, b = head.exported()
        np.testing.assert_allclose(x.numpy() @ w.T + b, head(x).detach().numpy(), rtol=1e-5,
                                   atol=1e-4)
        with self.assertRaisesRegex(ValueError, "multiclass head needs at least two"):
            tc.Head("multiclass", 1)
        with self.assertRaisesRegex(ValueError, "not 'huber'"):
            tc.Head("regression", loss="huber")

    def test_absolute_loss_starts_at_the_median(self):
        y = [1.0, 2.0, 10.0, 3.0, 2.5]
        zero = torch.zeros(5, 512)
        for loss, start, want in (
                ("squared", 3.7, np.mean((np.array(y) - 3.7) ** 2) / np.var(y)),
                ("absolute", 2.5, np.mean(np.abs(np.array(y) - 2.5)) / np.std(y))):
            with self.subTest(loss=loss):
                head = tc.Head.for_labels("regression", y, loss=loss)
                self.assertAlmostEqual(float(head(zero)[0, 0]), start, places=5)
                self.assertAlmostEqual(float(head.loss(zero, torch.tensor(y))), want, places=5)
        with self.assertRaisesRegex(ValueError, "not 'ranking'"):
            tc.Head("ranking")


if __name__ == "__main__":
    unittest.main()
