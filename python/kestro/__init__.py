"""kestro: fixed-length records and counted B-tree key indexes, from Python."""
from ._kestro import *  # noqa: F401,F403
from ._kestro import Error, Failure, InputError, KeyResult, ReadOnlyError, SchemaError  # noqa: F401
