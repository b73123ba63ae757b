"""`vaduz predict`: predictions for every entity of a query's population,
and EXPLAIN (the plan, the contexts, the ablation)."""

import json
import os
import sys
import time

from .. import atomic
from ..errors import InputError
from ..model.blend import TASKS as BLENDED
from ..sources.base import format_time
from .common import (_fmt, data_lines, meaning, open_predictor, params, plan_lines,
                     timing_line, warn_once, write_csv)


def cmd_predict(args, out, err):
    if args.out:
        atomic.check(args.out, "--out")
    with open_predictor(args, err) as p:
        return show_predictions(p, args, out, err)


def show_predictions(p, args, out, err=None):
    err = err or sys.stderr
    q = p.query(args.query, params(args))
    analysis = q.analysis
    warn_once(p, args.query, analysis, err)
    explain = analysis["query"].get("explain")
    if explain:
        return show_explain(p, q, args, explain, out)
    r = _predictions(p, q, args)
    for line in plan_lines(args.query, analysis) + data_lines(p):
        out.write(line + "\n")
    out.write("as of:    %s (%s)\n" % (format_time(r.as_of), r.as_of_from))
    if r.assumption:
        out.write("assuming: %s (the prediction without it is shown beside)\n" % r.assumption)
    out.write("%s\n" % meaning(r.task, r.output))
    if r.gbdt is not None:
        out.write("model:    gradient-boosted baseline, fitted on %d rows of earlier cut-offs "
                  "(%s)\n" % (r.gbdt.rows, ", ".join("%s %s" % kv for kv in r.gbdt.chosen.items())))
    if p.blend is not None and r.gbdt is None and r.task in BLENDED:
        out.write("model:    the trained model, %.0f%%, blended with its gradient-boosted trees "
                  "(%s)\n" % (100 * p.blend.weight, os.path.basename(p.blend.path)))
    if r.horizons:
        out.write("horizons: %s\n" % ", ".join(
            "%d = (%s, %s]" % (h + 1, format_time(a), format_time(b))
            for h, (a, b) in enumerate(r.horizons)))
    out.write("\n")
    long = r.task in ("multilabel_ranking", "forecasting")
    header, rows = long_table(r) if long else prediction_table(r)
    out.write("%-16s %s\n" % (header[0], "  ".join(header[1:])))
    if long:
        per = {}
        for row in rows:
            per.setdefault(row[0], []).append(row)
        shown_keys = list(per) if args.show == 0 else list(per)[:args.show]
        for k in shown_keys:
            for row in per[k]:
                out.write("%-16s %s\n" % (row[0], "  ".join(_fmt(v) for v in row[1:])))
        more = len(per) - len(shown_keys)
    else:
        shown = len(rows) if args.show == 0 else min(args.show, len(rows))
        for row in rows[:shown]:
            out.write("%-16s %s\n" % (row[0], "  ".join(_fmt(v) for v in row[1:])))
        more = len(rows) - shown
    if more > 0:
        out.write("... %d more (--show 0 prints all, --out FILE writes a CSV)\n" % more)
    if args.out:
        write_csv(args.out, header, [[repr(v) if isinstance(v, float) else v for v in row]
                                     for row in rows])
        out.write("wrote %s\n" % args.out)
    s = r.seconds
    n = len(r.keys)
    if r.gbdt is not None:
        out.write("\npredicted %d entities with the gradient-boosted baseline in %.2f s\n"
                  % (n, s.get("total", 0.0)))
    else:
        fwd = max(s.get("forward", 0.0), 1e-9)
        out.write("\npredicted %d entities: %.1f entities/s, %.0f cells/s in the forward pass "
                  "(%d cells, %.1f per entity, batches of %d, %s)\n" % (
                      n, n / fwd, r.cells / fwd, r.cells, r.cells / n, p.options.batch_size,
                      p.xb.name))
        out.write(timing_line(s) + "\n")
    return 0


def prediction_table(r):
    """(header, rows) of a prediction result, one row per entity."""
    keys, values = list(r.keys), list(r.values)
    header = [r.key_column, "prediction"]
    cols = [values]
    if r.probabilities is not None:
        header.append("probability")
        cols.append(list(r.probabilities))
    if r.distribution is not None:
        classes = sorted({c for d in r.distribution for c in d}, key=str)
        for c in classes:
            header.append("p(%s)" % c)
            cols.append([d.get(c, 0.0) for d in r.distribution])
    if r.assumed is not None:
        header.append("prediction_assuming")
        cols.append(list(r.assumed))
        if r.assumed_probabilities is not None:
            header.append("probability_assuming")
            cols.append(list(r.assumed_probabilities))
    rows = [[k] + [c[i] for c in cols] for i, k in enumerate(keys)]
    return header, rows


def long_table(r):
    """(header, rows) of a ranking, multilabel or forecast result: one row
    per (key, rank), (key, candidate) or (key, horizon)."""
    keys = list(r.keys)
    assumed = r.assumed is not None
    rows = []
    if r.task == "forecasting":
        header = [r.key_column, "horizon", "prediction"] + (
            ["prediction_assuming"] if assumed else [])
        for i, k in enumerate(keys):
            for h, v in enumerate(list(r.values[i])):
                rows.append([k, h + 1, float(v)] + ([float(r.assumed[i][h])] if assumed else []))
        return header, rows
    if r.output == "multilabel":
        header = [r.key_column, "candidate", "probability"] + (
            ["probability_assuming"] if assumed else [])
        for i, k in enumerate(keys):
            other = dict(zip(r.assumed[i], r.assumed_probabilities[i])) if assumed else {}
            for c, v in zip(r.values[i], r.probabilities[i]):
                rows.append([k, c, v] + ([other.get(c, float("nan"))] if assumed else []))
        return header, rows
    header = [r.key_column, "rank", "candidate", "score"] + (
        ["candidate_assuming", "score_assuming"] if assumed else [])
    for i, k in enumerate(keys):
        for n, (c, v) in enumerate(zip(r.values[i], r.scores[i])):
            rows.append([k, n + 1, c, v] + ([r.assumed[i][n], r.assumed_scores[i][n]]
                                            if assumed else []))
    return header, rows


def show_explain(p, q, args, explain, out):
    mode, fmt = explain["mode"], explain["format"]
    if mode == "PLAN":
        if fmt == "JSON":
            out.write(json.dumps(q.analysis, indent=1, sort_keys=False) + "\n")
        else:
            for line in plan_lines(args.query, q.analysis):
                out.write(line + "\n")
        return 0
    if mode == "ANALYZE":
        return _analyze(p, q, args, out)
    if mode == "CONTEXT":
        result = p.context(q, args.as_of, limit=args.limit or 5)
        if fmt == "JSON":
            out.write(json.dumps([{"key": k, "rows": [{"table": t, "key": key, "time": tm,
                                                       "why": why} for t, key, tm, why in rows]}
                                  for k, rows in result], default=str, indent=1) + "\n")
            return 0
        for k, rows in result:
            out.write("%s %s: %d rows\n" % (q.entity.pk, k, len(rows)))
            for t, key, tm, why in rows:
                out.write("  %-16s %-12s %-19s %s\n" % (t, key, format_time(tm), why))
        return 0
    if mode == "ABLATION":
        changes, _ = p.ablation(q, args.as_of)
        what = ("share of changed classes" if q.task == "multiclass_classification"
                else "mean absolute change")
        if fmt == "JSON":
            out.write(json.dumps({t: c for t, c in changes}, indent=1) + "\n")
            return 0
        out.write("ablation: %s of the predictions without each table\n" % what)
        for t, c in changes:
            out.write("  %-16s %.6f\n" % (t, c))
        return 0
    raise InputError("EXPLAIN %s is not supported" % mode)


def _predictions(p, q, args):
    """The predictions of the model (and head), or of the gradient-boosted
    baseline with --model gbdt."""
    if getattr(args, "model", "vaduz") == "gbdt":
        if getattr(args, "head", None):
            raise InputError("--head is for the model; --model gbdt fits its own trees")
        return p.predict_gbdt(q, args.as_of, engine=args.gbdt_engine)
    return p.predict(q, args.as_of)


def _analyze(p, q, args, out):
    """EXPLAIN ANALYZE: run the query and report each stage."""
    t0 = time.perf_counter()
    r = _predictions(p, q, args)
    total = time.perf_counter() - t0
    s = r.seconds
    n = len(r.keys)
    if explain_format(q) == "JSON":
        out.write(json.dumps({"entities": n, "cells": r.cells, "seconds": s}, indent=1) + "\n")
        return 0
    out.write("analyze:  %d entities, %d cells (%.1f per entity), %.2f s in all\n"
              % (n, r.cells, r.cells / n, total))
    for k in ("labels", "graph", "assembly", "encoding", "forward"):
        if k in s:
            out.write("  %-10s %.3f s\n" % (k, s[k]))
    return 0


def explain_format(q):
    return q.analysis["query"]["explain"]["format"]
