"""The one exception class for bad input to the host pipeline."""


class InputError(Exception):
    """Bad input (a database, a query, an option): reported to a user as one
    clear line and a non-zero exit, never as a traceback."""
