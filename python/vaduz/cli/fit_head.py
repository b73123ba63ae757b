"""`vaduz fit-head`: a fine-tune head fitted on labels at earlier cut-offs."""

from .. import atomic
from ..sources.base import format_time
from .common import _metric, open_predictor, params, timing_line


def cmd_fit_head(args, out, err):
    atomic.check(args.out, "--out")
    with open_predictor(args, err) as p:
        return show_fit(p, args, args.train_as_of.split(","), args.out, out)


def show_fit(p, args, cutoffs, path, out):
    r = p.fit_head(args.query, [c.strip() for c in cutoffs], path, params=params(args))
    out.write("fitted a %s head on %d entities at %s\n" % (
        r.meta["task"], r.rows, ", ".join(format_time(t) for t in r.meta["train_as_of"])))
    out.write("training fit: %s\n" % ", ".join("%s %s" % (k, _metric(v))
                                              for k, v in r.train_metrics.items()))
    for note in r.notes:
        out.write("note:     %s\n" % note)
    v = r.validation
    if v is not None:
        (name, value), = r.meta["regularisation"].items()
        out.write("validation: %d entities at the latest %d training cut-off(s) from %s; "
                  "chose %s = %g\n" % (v["rows"], len(v["cutoffs"]), format_time(v["cutoffs"][0]),
                                       name, value))
        for m, row in v["metrics"].items():
            out.write("  %s: %s (constant %s, history %s)\n" % (
                m, _metric(row["head"]), _metric(row["constant"]), _metric(row["history"])))
        if not v["beats_baselines"]:
            out.write("warning:  on validation the head is not better than the better baseline "
                      "in %s: its predictions add nothing over it\n" % v["metric"])
    out.write("wrote %s (and %s.json); loaded back through the library\n" % (path, path))
    out.write(timing_line(r.seconds) + "\n")
    return 0
