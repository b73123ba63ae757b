"""`vaduz train` and `vaduz pretrain`: the backbone and a head trained with
PyTorch on the database, served afterwards by the library."""

import argparse
import os
import sys

from ..errors import InputError
from ..model import blend
from .common import (add_model_arguments, add_query, add_source_arguments, open_predictor,
                     params, positive, positive_float)

QUANTIZE = ("q4", "i8", "bf16", "f16")
TRAIN_CONTEXT_CELLS = 48


def add_training_arguments(s, query=True):
    add_source_arguments(s)
    if query:
        add_query(s)
    add_model_arguments(s, head=False)
    # Training's own meaning of these (the sampling seed stays --sample-seed).
    s.add_argument("--seed", type=int, default=0,
                   help="training seed: initial weights and batch order (default: %(default)s)")
    s.add_argument("--sample-seed", type=int, default=7,
                   help="seed of context sampling; keep predict's --seed (default: %(default)s)")
    s.add_argument("--batch-size", type=positive, default=32,
                   help="contexts per optimizer step (default: %(default)s: about 1000 cells, "
                   "2-3 GB of activations)")
    s.add_argument("--out", metavar="DIR", required=False, help="folder to write")
    s.add_argument("--init", metavar="CKPT", help="start from this checkpoint (e.g. a "
                   "pretrain run's model.safetensors) instead of random weights")
    s.add_argument("--minutes", type=positive_float,
                   help="wall-time budget of the whole run, in minutes")
    s.add_argument("--epochs", type=positive, default=20, help="at most this many passes "
                   "over the training contexts (default: %(default)s)")
    s.add_argument("--lr", type=float, help="backbone learning rate (default: 1e-4 under "
                   "the absolute loss, 3e-4 otherwise)")
    s.add_argument("--top-k", type=int, metavar="K", help="train only the top K of the 12 "
                   "blocks (the lower ones run frozen; default: all)")
    s.add_argument("--fp32", action="store_true", help="block products in 32 bits (default: "
                   "bfloat16 products with 32-bit accumulation)")
    s.add_argument("--recompute", action=argparse.BooleanOptionalAction, default=None,
                   help="run each block again in the backward pass rather than keep its "
                   "activations: less memory, slower steps, the same model (default: when "
                   "a step would not fit the free memory well)")
    s.add_argument("--resume", metavar="DIR", help="continue the interrupted run in DIR "
                   "(same options)")


def add_train(sub):
    s = sub.add_parser("train", help="train the backbone and a head for a query (PyTorch)",
                       description="Train the whole model and a head for a binary, regression "
                       "or multiclass query on contexts at the training cut-offs; write "
                       "DIR/model.safetensors, DIR/head.safetensors and DIR/train.json.",
                       conflict_handler="resolve")
    add_training_arguments(s)
    # A trained model reads its entity's record well (counts, shares and
    # recent means of the rows that refer to it, beside the label history),
    # and the record needs room: a driver of the F1 database takes 2 cells,
    # his label history 16 and his record up to 28.
    s.add_argument("--context-cells", type=positive, default=TRAIN_CONTEXT_CELLS,
                   help="cell budget of one entity's context (default: %(default)s)")
    s.add_argument("--record", action=argparse.BooleanOptionalAction, default=True,
                   help="each context also holds its entity's record: counts, shares and "
                   "recent means of the rows that refer to it (default: on)")
    s.add_argument("--train-as-of", metavar="T1[,T2,...]", required=True,
                   help="training cut-offs, comma-separated")
    s.add_argument("--val-as-of", metavar="V1[,V2,...]", help="validation cut-offs (default: "
                   "the latest fifth of the training cut-offs)")
    s.add_argument("--quantize", action="append", default=[], choices=QUANTIZE,
                   help="also write DIR/model-KIND.safetensors (repeatable)")
    s.add_argument("--loss", choices=("absolute", "squared"), help="a regression head's "
                   "training loss (default: absolute, which fits the median; squared fits "
                   "the mean)")
    s.add_argument("--ema", type=float, metavar="DECAY", help="validate and export a moving "
                   "average of the weights with this decay per step (default: 0.99 for "
                   "regression, off for the other tasks; 0 turns it off)")
    s.add_argument("--blend", action=argparse.BooleanOptionalAction, default=None,
                   help="mix the gradient-boosted baseline's trees into the head's "
                   "predictions, weighted as validation chooses (default: for binary and "
                   "regression queries where scikit-learn is installed; needs "
                   "python3-sklearn)")
    s.add_argument("--keep-dormant", action="store_true",
                   help="train on the query's whole population (default: the entities with "
                   "rows in the label window when absence alone decides the label, else "
                   "every active entity and as many dormant ones)")
    s.add_argument("--nproc", type=positive, default=1, metavar="N",
                   help="data-parallel training in N processes on this machine, the "
                   "--threads divided among them (default: %(default)s)")
    s.add_argument("--nnodes", type=positive, default=1, metavar="M",
                   help="machines of a data-parallel run, each started with the same "
                   "options, its --node-rank and MASTER_ADDR/MASTER_PORT set to rank 0's "
                   "machine (default: %(default)s)")
    s.add_argument("--node-rank", type=int, default=0, metavar="K",
                   help="this machine's place among --nnodes, 0 writes the files "
                   "(default: %(default)s)")


def _time(text):
    from ..sources.base import parse_time

    try:
        return parse_time(text)
    except (ValueError, InputError) as e:
        raise argparse.ArgumentTypeError("not a time: %r (%s)" % (text, e)) from None


def _split(text):
    return [t.strip() for t in (text or "").split(",") if t.strip()]


def _tty_progress(err):
    on = hasattr(err, "isatty") and err.isatty()

    def show(line, keep=False):
        if on:
            err.write("\r\033[K" + line + ("\n" if keep else ""))
            err.flush()
    return show


def _options(args):
    args.seed, args.train_seed = args.sample_seed, args.seed
    return args


def cmd_train(args, out, err):
    from ..model.train import need_torch

    need_torch()
    from ..model import distributed

    if distributed.current() is None and (args.nproc > 1 or args.nnodes > 1
                                          or distributed.from_env() is not None):
        return _data_parallel(args, out, err)
    out_dir = args.out or args.resume
    if not out_dir:
        raise InputError("give --out DIR (or --resume DIR)")
    if args.resume and args.out and os.path.abspath(args.out) != os.path.abspath(args.resume):
        raise InputError("--resume continues the run in its own folder; leave out --out")
    _options(args)
    if args.init and not os.path.isfile(args.init):
        raise InputError("--init %s: no such file" % args.init)
    with open_predictor(args, err) as p:
        r = p.train(args.query, _split(args.train_as_of), out_dir,
                    val_as_of=_split(args.val_as_of) or None, params=params(args),
                    init=args.init, minutes=args.minutes, epochs=args.epochs,
                    batch_size=args.batch_size, lr=args.lr, seed=args.train_seed,
                    threads=args.threads, top_k=args.top_k, quantize=args.quantize,
                    bf16=not args.fp32, resume=bool(args.resume), thin=not args.keep_dormant,
                    loss=args.loss, ema=args.ema, recompute=args.recompute, blend=args.blend,
                    progress=_tty_progress(err), log=lambda line: err.write(line + "\n"))
    if r is None:
        return 0    # another process of a data-parallel run: rank 0 reports
    for e in r.epochs:
        out.write("epoch %d: loss %.4f, validation %s %.4f (%d/%d batches)\n" % (
            e["epoch"], e["loss"], r.metric, e["validation"], e["batches"], e["of"]))
    out.write("best epoch %d: validation %s %.4f (library: %.4f)\n" % (
        r.best_epoch, r.metric, r.validation, r.native_validation))
    if r.blend is not None:
        out.write("blend with the gradient-boosted baseline: %s%s\n" % (
            blend.summary(r.blend), "" if r.blend["weight"] < 1.0 else
            ": the model predicts alone"))
    out.write("trained %d steps at %.0f cells/s in %.1f s (stopped: %s)\n" % (
        r.record["steps"], r.cells_per_second, r.seconds, r.stopped))
    for note in r.record["notes"]:
        out.write("note:     %s\n" % note)
    out.write("wrote %s\n" % ", ".join(sorted(os.path.basename(v) for v in r.paths.values())))
    # The head's notes carry the sampling options, so predict reads contexts
    # of the kind the model was trained on without repeating them.
    out.write("predict with: --checkpoint %s --head %s\n" % (r.paths["model"],
                                                             r.paths["head"]))
    return 0


def _data_parallel(args, out, err):
    """Starts this machine's processes of a data-parallel run (--nproc), or
    joins the run as the process a launcher (ours or another) started."""
    from ..model import distributed

    place = distributed.from_env()
    if place is None:
        if args.nnodes > 1 and not 0 <= args.node_rank < args.nnodes:
            raise InputError("--node-rank must be between 0 and %d" % (args.nnodes - 1))
        if args.nnodes > 1 and not os.environ.get("MASTER_ADDR"):
            raise InputError("a run across machines needs MASTER_ADDR (rank 0's machine) and "
                             "MASTER_PORT set on every machine")
        many = args.nnodes > 1
        port = os.environ.get("MASTER_PORT") if many else None
        try:
            port = int(port) if port is not None else None
        except ValueError:
            raise InputError("MASTER_PORT must be a port number") from None
        return distributed.launch(cmd_train, args, out, err, args.nproc, args.nnodes,
                                  args.node_rank if many else 0,
                                  addr=os.environ.get("MASTER_ADDR") if many else None,
                                  port=port)
    rank, world, local_world, addr, port = place
    args.threads = distributed.threads_per_process(args.threads, local_world)
    distributed.init(rank, world, addr, port)
    try:
        return cmd_train(args, out, err)
    finally:
        distributed.finish()


def add_pretrain(sub):
    s = sub.add_parser("pretrain", help="masked-cell training of the backbone on databases",
                       description="Train the backbone to fill in masked cells of contexts at "
                       "random cut-offs of one or more databases; write DIR/model.safetensors "
                       "for `train --init`.", conflict_handler="resolve")
    add_training_arguments(s, query=False)
    s.add_argument("--lr", type=float, default=2e-4,
                   help="learning rate (default: %(default)s)")
    s.add_argument("--mask-rate", type=float, default=0.15,
                   help="share of the other cells of a context masked too (default: "
                   "%(default)s)")
    s.add_argument("--steps", type=positive, help="at most this many optimizer steps")
    s.add_argument("--before", metavar="TIME", type=_time,
                   help="draw cut-offs before TIME only (keeps a later period unseen for "
                   "validation)")


def cmd_pretrain(args, out, err):
    from ..model.train import need_torch

    need_torch("pretraining")
    from ..model import pretrain

    if not args.out:
        raise InputError("give --out DIR")
    _options(args)
    r = pretrain.pretrain(args, lambda db: open_predictor(args, err, db=db), progress=_tty_progress(err),
                          log=lambda line: err.write(line + "\n"))
    out.write("pretrained %d steps on %s at %.0f cells/s in %.1f s; held-out masked-cell "
              "loss %.4f -> %.4f\n" % (r["steps"], ", ".join(r["databases"]),
                                       r["cells_per_second"], r["seconds"],
                                       r["heldout"][0], r["heldout"][-1]))
    out.write("wrote %s (for train --init)\n" % r["model"])
    return 0
