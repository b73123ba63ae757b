"""The ctypes bindings to vaduz_u.so: loading it and passing arrays (lib,
arrays), the model and its batches (model), fine-tune heads (head), the
graph sampler (graph), the query analysis (query), the seeded random
streams (rng) and the demo checkpoint (checkpoint)."""
