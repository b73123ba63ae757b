"""What the pipeline returns: `Options` (how contexts are sampled and
batches run), `Predictions`, `Evaluation` and `FitResult`.

What a prediction means depends on the task the query poses:

- binary_classification: `values` holds the probability that the target is
  true, in [0, 1] (the logistic sigmoid of the model's or the head's output);
- regression: `values` holds the target in its own units (for a column the
  model's standardised output is put back into the column's units; for an
  aggregation without a head, into the units of the same aggregation over
  the window before the cut-off; a fitted head predicts the units directly);
- multiclass_classification: `values` holds the predicted class and
  `probabilities` its probability (a softmax over the classes);
- multilabel_ranking (LIST_DISTINCT / ARRAY_AGG, RANK TOP k): `values[i]`
  lists entity i's top k candidates, best first, and `scores[i]` their
  scores (lists); with RETURN MULTILABEL, `values[i]` lists the candidates
  and `probabilities[i]` the probability of each (the sigmoid of its score);
- forecasting (HORIZONS n): `values[i]` holds entity i's n predictions, one
  per horizon, each read as the task of a single window would be.

(The task kinds' own modules, vaduz.tasks.binary and the others, say how
each is made, labelled and scored.)
"""


# The options that decide what a context holds: a head is fitted (or a model
# trained) on contexts sampled one way and its notes record how, so that
# predictions read contexts of the same kind.
SAMPLING = ("context_cells", "context_days", "max_children", "walks", "walk_length",
            "label_history", "record", "record_parents")
# What notes written before an option existed mean by leaving it out.
SAMPLING_BEFORE = {"record": False, "record_parents": False}


class Options:
    """How contexts are sampled and batches run (the command line's options)."""

    def __init__(self, context_cells=32, max_children=8, walks=4, walk_length=4,
                 batch_size=16, threads=0, seed=7, limit=None, precision="exact",
                 label_history=8, context_days=None, record=False, record_parents=False):
        self.context_cells = context_cells
        self.max_children = max_children
        self.walks = walks
        self.walk_length = walk_length
        self.batch_size = batch_size
        self.threads = threads
        self.seed = seed
        self.limit = limit
        # "exact" multiplies quantized weights in floats; "int8" (I8 and Q4
        # checkpoints) quantizes each product's inputs to 8 bits as well.
        self.precision = precision
        # How many earlier windows of the query's own target each entity's
        # context holds (0: none).
        self.label_history = label_history
        # Contexts hold rows of at most this many days before the cut-off
        # (None: any age).
        self.context_days = context_days
        # Each context also holds its entity's record: aggregates of the
        # rows that refer to it (data.label_rows.Record), beside the label
        # history.
        self.record = bool(record)
        # The record also holds the recent form of the entity's latest
        # parents (a driver's constructor: its share of the target's
        # condition, its mean positions).
        self.record_parents = bool(record_parents)

    def sampling(self):
        """{name: value} of the options that decide what a context holds."""
        return {k: getattr(self, k) for k in SAMPLING}

    def with_sampling(self, sampling):
        """These options with the sampling ones of `sampling` (a head's
        notes) applied; unknown or missing names are left as they are."""
        import copy

        o = copy.copy(self)
        for k in SAMPLING:
            if k in sampling:
                setattr(o, k, sampling[k])
            elif k in SAMPLING_BEFORE:
                setattr(o, k, SAMPLING_BEFORE[k])
        return o


class Predictions:
    """Per entity of the population: `keys` (the entity table's key values)
    and `values` (see the module's text for their meaning per task);
    `probabilities` for multiclass.  numpy arrays when numpy is present,
    lists otherwise."""

    def __init__(self, task, key_column, keys, values, probabilities, as_of, as_of_from,
                 cells, seconds):
        self.output = None        # the output kind of the plan (RETURN, else the task's)
        self.scores = None        # ranking: the scores of the listed candidates
        self.horizons = None      # forecasting: [(start, end)] of each horizon, in seconds
        self.assumed_scores = None
        self.world = None         # ASSUMING: the assume.World the assumed predictions saw
        self.distribution = None  # RETURN DISTRIBUTION: {class: probability} per entity
        self.assumed = None       # ASSUMING: the predictions in the assumed world
        self.assumed_probabilities = None
        self.assumption = None
        self.gbdt = None          # predicted by the gradient-boosted baseline: its FitReport
        self.task = task
        self.key_column = key_column
        self.keys = keys
        self.values = values
        self.probabilities = probabilities
        self.as_of = as_of
        self.as_of_from = as_of_from
        self.cells = cells
        self.seconds = seconds

    def __len__(self):
        return len(self.keys)


class Evaluation:
    """Predictions beside labels, and each metric for the model and the two
    baselines: `metrics[name]` is {"model": v, "constant": v, "history": v}.

    The constant baseline predicts the evaluated labels' mean (regression)
    or their majority class (classification; for binary, the base rate as
    the probability).  The history baseline predicts what the same target
    was over the window just before the cut-off (entities whose history has
    no value get the constant)."""

    def __init__(self, task, key_column, keys, labels, predictions, metrics_, unlabelled,
                 as_of, seconds):
        self.task = task
        self.key_column = key_column
        self.keys = keys
        self.labels = labels
        self.predictions = predictions
        self.metrics = metrics_
        self.unlabelled = unlabelled
        self.as_of = as_of
        self.seconds = seconds
        self.notes = []     # what could not be scored, and why
        self.gbdt = None    # the gradient-boosted baseline's FitReport, when it ran


class FitResult:
    """A fitted head: its file, the host's notes beside it (`meta`), the
    number of training rows and the training metrics."""

    def __init__(self, path, meta, rows, train_metrics, seconds):
        self.path = path
        self.meta = meta
        self.rows = rows
        self.train_metrics = train_metrics
        self.seconds = seconds
