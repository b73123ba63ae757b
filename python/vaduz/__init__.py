"""vaduz: Python bindings for vaduz_u.so, a CPU runtime for a relational
foundation model, its fine-tune heads, the RelQL predictive query language
and a time-respecting relational graph sampler.

Standard library only; numpy is used when it is importable (arrays are then
passed without copies and results come back as numpy arrays, otherwise as
``array.array`` objects or lists of them).
"""

from . import blas  # noqa: F401  (first: it caps BLAS threads before numpy loads)
from .native.lib import HAVE_NUMPY, VaduzError, library_path
from .native.graph import CscIndex, Graph, Policy
from .native.head import TASKS, FineTuneHead
from .native.model import (DEVICES, EMBED, SEM_TYPES, WIDTH, Batch, Model, device_available,
                    full_finetune_available)
from .native.query import analyze, parse
from .native.rng import first_u64, first_u64_batch, reference_walk_counts
from .errors import InputError
from .predictor import Evaluation, FitResult, Options, Predictions, Predictor

__all__ = [
    "HAVE_NUMPY", "VaduzError", "library_path",
    "Batch", "Model", "device_available", "full_finetune_available",
    "DEVICES", "SEM_TYPES", "WIDTH", "EMBED",
    "FineTuneHead", "TASKS",
    "Graph", "Policy", "CscIndex",
    "parse", "analyze",
    "first_u64", "first_u64_batch", "reference_walk_counts",
    "Predictor", "Options", "Predictions", "Evaluation", "FitResult", "InputError",
]
