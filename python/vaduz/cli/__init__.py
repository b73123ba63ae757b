from .predict import main, long_table  # noqa: F401
