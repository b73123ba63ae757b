"""`vaduz evaluate`: predictions at a cut-off against the labels the
database holds for the window after it, beside two baselines."""

import os

from .. import atomic
from ..errors import InputError
from ..metrics import higher_is_better
from ..sources.base import format_time
from .common import (_metric, data_lines, open_predictor, params, plan_lines, timing_line,
                     warn_once, write_csv)


def cmd_evaluate(args, out, err):
    if args.out:
        atomic.check(args.out, "--out")
    if args.plot:
        atomic.check(args.plot, "--plot")
    with open_predictor(args, err) as p:
        return show_evaluation(p, args, out, err)


def show_evaluation(p, args, out, err):
    q = p.query(args.query, params(args))
    analysis = q.analysis
    warn_once(p, args.query, analysis, err)
    if analysis["query"].get("explain"):
        raise InputError("EXPLAIN queries run with the predict command")
    for line in plan_lines(args.query, analysis) + data_lines(p):
        out.write(line + "\n")
    e = p.evaluate(q, args.as_of, gbdt=not getattr(args, "no_gbdt", True),
                   gbdt_engine=getattr(args, "gbdt_engine", "sklearn"))
    out.write("as of:    %s\n" % format_time(e.as_of))
    out.write("scored:   %d entities with a label" % len(e.keys))
    out.write(", %d without (no value in the window)\n" % e.unlabelled if e.unlabelled
              else "\n")
    if e.task == "multilabel_ranking":
        out.write("baselines: constant = the items most frequent among the labels; history = "
                  "the entity's own items of the window just before the cut-off, then the "
                  "frequent ones\n")
    else:
        out.write("baselines: constant = %s; history = the same target over the window just "
                  "before the cut-off\n" % (
                      "the base rate" if e.task == "binary_classification"
                      else "the mean" if e.task in ("regression", "forecasting")
                      else "the majority class"))
    if e.gbdt is not None:
        out.write("baseline gbdt: gradient-boosted trees over the label history and linked-row "
                  "aggregates, fitted on %d rows of earlier cut-offs (%s)\n" % (
                      e.gbdt.rows, ", ".join("%s %s" % kv for kv in e.gbdt.chosen.items())))
    for note in e.notes:
        out.write(note + "\n")
    for name, row in e.metrics.items():
        gb = ", gbdt %s" % _metric(row["gbdt"]) if "gbdt" in row else ""
        out.write("%s: %s (constant %s, history %s%s; %s is better)\n" % (
            name, _metric(row["model"]), _metric(row["constant"]), _metric(row["history"]), gb,
            "higher" if higher_is_better(name) else "lower"))
    if e.gbdt is not None and e.metrics:
        name = next(iter(e.metrics))
        a, b = e.metrics[name]["model"], e.metrics[name]["gbdt"]
        if a == b:
            out.write("better:   neither, by %s (both %s)\n" % (name, _metric(a)))
        else:
            gb = (b > a) if higher_is_better(name) else (b < a)
            out.write("better:   %s, by %s (%s against %s)\n" % (
                "the gradient-boosted baseline (predict --model gbdt)" if gb else "the model",
                name, _metric(b if gb else a), _metric(a if gb else b)))
    if args.out:
        if e.task == "multilabel_ranking":
            write_csv(args.out, [e.key_column, "label", "prediction"],
                      [[k, " ".join(map(str, y)), " ".join(map(str, v))]
                       for k, y, v in zip(e.keys, e.labels, e.predictions)])
        elif e.task == "forecasting":
            write_csv(args.out, [e.key_column, "horizon", "label", "prediction"],
                      [[k, h + 1, y[h], repr(float(v[h]))]
                       for k, y, v in zip(e.keys, e.labels, e.predictions)
                       for h in range(len(y))])
        else:
            write_csv(args.out, [e.key_column, "label", "prediction"],
                      [[k, y, repr(v) if isinstance(v, float) else v]
                       for k, y, v in zip(e.keys, e.labels, e.predictions)])
        out.write("wrote %s\n" % args.out)
    if getattr(args, "plot", None):
        plot(e, args.plot)
        out.write("wrote %s\n" % args.plot)
    out.write(timing_line(e.seconds) + "\n")
    return 0


def plot(e, path):
    """The ROC curve (binary) or predicted against true values
    (regression), drawn with matplotlib."""
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        raise InputError("--plot needs matplotlib: install the Debian package "
                         "python3-matplotlib") from None
    y, p = list(e.labels), list(e.predictions)
    fig, ax = plt.subplots(figsize=(5, 5))
    try:
        if e.task == "binary_classification":
            pts = roc_points(y, p)
            ax.plot([a for a, _ in pts], [b for _, b in pts], label="model")
            ax.plot([0, 1], [0, 1], linestyle="--", color="grey", label="chance")
            ax.set_xlabel("false positive rate")
            ax.set_ylabel("true positive rate")
            ax.set_title("ROC, AUROC %s" % _metric(e.metrics["auroc"]["model"]))
            ax.legend(loc="lower right")
        elif e.task == "regression":
            ax.scatter(y, p, s=8)
            lo, hi = min(y + p), max(y + p)
            ax.plot([lo, hi], [lo, hi], linestyle="--", color="grey")
            ax.set_xlabel("true value")
            ax.set_ylabel("prediction")
        else:
            raise InputError("--plot draws binary and regression tasks only")
        fmt = os.path.splitext(path)[1][1:].lower() or "png"
        with atomic.pending(path) as tmp:
            fig.savefig(tmp, dpi=100, format=fmt)
    except ValueError as ex:  # a file name ending in no format matplotlib knows
        raise InputError("--plot %s: %s" % (path, ex)) from None
    finally:
        plt.close(fig)


def roc_points(y, p):
    """(false positive rate, true positive rate) at every threshold."""
    pos = sum(1 for v in y if v) or 1
    neg = (len(y) - sum(1 for v in y if v)) or 1
    pts = [(0.0, 0.0)]
    tp = fp = 0
    order = sorted(range(len(p)), key=lambda i: -p[i])
    for n, i in enumerate(order):
        if y[i]:
            tp += 1
        else:
            fp += 1
        if n + 1 == len(order) or p[order[n + 1]] != p[i]:
            pts.append((fp / neg, tp / pos))
    return pts
