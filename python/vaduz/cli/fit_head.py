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
    out.write("wrote %s (and %s.json); loaded back through the library\n" % (path, path))
    out.write(timing_line(r.seconds) + "\n")
    return 0
