"""The parts of morvex_package written in Python: the enums, the exception
classes, what the native module asks of Python's logging, pandas frames,
pickling and the signatures that inspect and help() show."""

import ast
import enum
import inspect
import logging
import typing


class ProfileStepKind(enum.IntEnum):
    """What a profiled step does."""

    Exchange = 0
    Compute = 1
    Synchronization = 2
    Idle = 3


class ProfileExchangeActivityKind(enum.IntEnum):
    """What a tile does during part of an exchange step."""

    Send = 0
    Receive = 1
    PartnerBusy = 2


class CapnpErrorType(enum.IntEnum):
    """The kind of a failure of the message layer."""

    Failed = 0
    Overloaded = 1
    Disconnected = 2
    Unimplemented = 3


class PackageError(Exception):
    """Every failure of the library. str() gives the display text; each
    subclass carries the fields of its kind."""

    _attributes = ()

    def __init__(self, text, *fields):
        super().__init__(text)
        for name, value in zip(self._attributes, fields):
            setattr(self, name, value)

    def __str__(self):
        return self.args[0]

    def __repr__(self):
        shown = ", ".join(f"{name}={getattr(self, name)!r}" for name in self._attributes)
        return f"{type(self).__name__}({shown})"

    def __reduce__(self):
        return type(self), (self.args[0], *(getattr(self, name) for name in self._attributes))


class CapnpError(PackageError):
    """The message builder or reader failed: a message that is cut short,
    malformed or too large, or a stream that failed under it."""

    _attributes = ("type", "description")


class IoError(PackageError, OSError):
    """An operating-system error while opening, reading or writing a file:
    an OSError with `errno`, `strerror` and `filename` (the path given, or
    None for a file object), raised as the OSError subclass its errno names
    as well, so that `except FileNotFoundError` catches a missing file."""

    _attributes = ("errno", "strerror", "filename")

    def __new__(cls, text, errno=None, strerror=None, filename=None):
        if cls is IoError:
            cls = _io_error_class(errno)
        return OSError.__new__(cls, errno, strerror)

    def __init__(self, text, errno=None, strerror=None, filename=None):
        OSError.__init__(self, errno, strerror)
        self.filename = filename
        self._text = text

    def __str__(self):
        return self._text

    def __reduce__(self):
        return IoError, (self._text, self.errno, self.strerror, self.filename)


_IO_ERROR_CLASSES = {}


def _io_error_class(errno):
    """IoError joined with the subclass of OSError that `errno` names
    (FileNotFoundError for ENOENT), or IoError itself for one it names none;
    each called IoError, like the class it refines."""
    named = type(OSError(errno, "")) if isinstance(errno, int) else OSError
    if named is OSError:
        return IoError
    if named not in _IO_ERROR_CLASSES:
        _IO_ERROR_CLASSES[named] = type("IoError", (IoError, named), {
            "__module__": IoError.__module__, "__qualname__": "IoError", "__doc__": IoError.__doc__})
    return _IO_ERROR_CLASSES[named]


class Utf8Error(PackageError):
    """A stored text is not valid UTF-8: `valid_up_to` is the offset of the
    first bad byte, `error_len` the length of the invalid sequence, or None
    when the text ends inside a sequence."""

    _attributes = ("valid_up_to", "error_len")


class SchemaEnumError(PackageError):
    """A stored enum value names no enumerant."""

    _attributes = ("value",)


class InvalidError(PackageError):
    """A rule of the package is broken; `message` says which."""

    _attributes = ("message",)


LOGGER = logging.getLogger("morvex_package")

# The library's finest level has no name in logging.
TRACE = 5
if logging.getLevelName(TRACE) == f"Level {TRACE}":
    logging.addLevelName(TRACE, "TRACE")


def lowest_wanted_level(logger=LOGGER):
    """The lowest level at which a record of `logger` would reach a handler,
    or None when none would: the native module asks for events from there
    up, so nobody pays for events that no handler wants."""
    if logger.disabled:
        return None
    floor = max(logger.getEffectiveLevel(), logger.manager.disable + 1)
    lowest = None
    found = False
    current = logger
    while current is not None:
        for handler in current.handlers:
            found = True
            level = max(handler.level, floor)
            lowest = level if lowest is None else min(lowest, level)
        if not current.propagate:
            break
        current = current.parent
    if not found and logging.lastResort is not None:
        lowest = max(logging.lastResort.level, floor)
    return lowest


class SampleNames(typing.NamedTuple):
    """The names behind the operation and kernel codes of a sample array, in
    order of first appearance: `kernels[code]` is the name of kernel `code`."""

    operations: list
    kernels: list


def _pandas():
    try:
        import pandas
    except ImportError:
        raise ImportError("to_pandas() needs pandas (Debian package python3-pandas)") from None
    return pandas


def _frame(pandas, array):
    return pandas.DataFrame({name: array[name] for name in array.dtype.names})


def _categorical(pandas, codes, categories):
    return pandas.Categorical.from_codes(codes.astype("int64"), categories=categories)


REPORT_TABLES = ("samples", "metadata", "exchange_activities")
PACKAGE_TABLES = ("segments", "bindings", "slices")


def _table_error(table, tables):
    return ValueError(f"no table {table!r}: to_pandas() gives " + ", ".join(repr(name) for name in tables))


def to_pandas(self, table: str = "samples") -> "pandas.DataFrame":
    """A table of the report (or of the tile) as a pandas DataFrame.

    "samples": one row per sample in report order, its index named
    `sample`, with the columns of sample_array(), `cycles` (each step's
    length) and `start` and `finish` (cycles since the run's start, on the run's
    time axis: the places of `morvex-package profile-trace --format csv`; a
    tile profile alone is a run of its own); kind, operation and kernel are
    categoricals (kind with every ProfileStepKind as a category, in value
    order).

    "metadata": one row per name and value pair of a step; "exchange_activities":
    one row per exchange activity, with `cycles`, its length modulo 2^32.
    Both are keyed by `sample`, the row of their step in the samples table,
    with its physical_tile and local_index beside it:
    `samples.join(metadata.set_index("sample"), rsuffix="_metadata")`."""
    pandas = _pandas()
    from . import _native
    if table == "samples":
        array, operations, kernels = _native._sample_table(self)
        frame = _frame(pandas, array)
        kinds = [kind.name for kind in ProfileStepKind]
        frame["kind"] = _categorical(pandas, array["kind"], kinds)
        frame["operation"] = _categorical(pandas, array["operation"], operations)
        frame["kernel"] = _categorical(pandas, array["kernel"], kernels)
        # uint32 arithmetic, which stays right across a counter wrap.
        frame["cycles"] = array["end_cycle"] - array["start_cycle"]
        frame["start"] = _native._sample_places(self)["start"]
        frame["finish"] = frame["start"] + frame["cycles"].astype("uint64")
        frame.index.name = "sample"
        return frame
    if table not in REPORT_TABLES:
        raise _table_error(table, REPORT_TABLES)
    metadata, names, values, activities = _native._step_tables(self)
    if table == "metadata":
        frame = _frame(pandas, metadata)
        frame["name"] = _categorical(pandas, metadata["name"], names)
        frame["value"] = _categorical(pandas, metadata["value"], values)
        return frame
    frame = _frame(pandas, activities)
    kinds = [kind.name for kind in ProfileExchangeActivityKind]
    frame["kind"] = _categorical(pandas, activities["kind"], kinds)
    frame["cycles"] = activities["end_cycle"] - activities["start_cycle"]
    return frame


def package_to_pandas(self, table: str) -> "pandas.DataFrame":
    """A table of the package as a pandas DataFrame.

    "segments": one row per segment: physical_tile, segment (its place in
    the tile's list), address, memory_size, data_size (the bytes its data
    holds) and flags.

    "bindings": one row per binding, inputs, then outputs, then weights:
    kind ("input", "output" or "weight"), binding (its name), dtype, shape
    (a tuple), slices (how many) and size (binding_size()).

    "slices": one row per binding slice: kind, binding, slice (its place in
    the binding's list), physical_tile, tile_address, file_offset and size;
    it joins to "bindings" on binding, which names are unique in a package."""
    pandas = _pandas()
    from . import _native
    if table not in PACKAGE_TABLES:
        raise _table_error(table, PACKAGE_TABLES)
    segments, bindings, shapes, slices, kinds, names, dtypes = _native._package_tables(self)
    if table == "segments":
        return _frame(pandas, segments)
    if table == "bindings":
        frame = _frame(pandas, bindings)
        frame["kind"] = _categorical(pandas, bindings["kind"], kinds)
        frame["binding"] = _categorical(pandas, bindings["binding"], names)
        frame["dtype"] = _categorical(pandas, bindings["dtype"], dtypes)
        frame.insert(3, "shape", pandas.Series(shapes, dtype=object))
        return frame
    frame = _frame(pandas, slices)
    frame["kind"] = _categorical(pandas, slices["kind"], kinds)
    frame["binding"] = _categorical(pandas, slices["binding"], names)
    return frame


# The kinds of the rows of MemoryMap.to_pandas(), in their order.
MEMORY_ROW_KINDS = ["region", "input", "output", "weight", "segment", "free"]


def memory_frame(self) -> "pandas.DataFrame":
    """The map as a pandas DataFrame, one row per tile and owner, then a
    row of kind 'free' with each tile's free bytes: columns physical_tile,
    kind (a categorical), owner (the owner's name), bytes, stored and
    zero_filled. A tile's rows add up to its window."""
    try:
        import pandas
    except ImportError:
        raise ImportError("to_pandas() needs pandas (Debian package python3-pandas)") from None
    columns = self._owner_rows()
    frame = pandas.DataFrame(columns)
    for name in ("physical_tile", "bytes", "stored", "zero_filled"):
        frame[name] = frame[name].astype("uint64" if name != "physical_tile" else "uint32")
    frame["kind"] = pandas.Categorical(columns["kind"], categories=MEMORY_ROW_KINDS)
    return frame


# Pickling. A record travels as its fields, which pickle in turn; a package
# or report as its stored bytes, which is far quicker for a large one (a
# package that breaks a rule cannot be stored, and travels as its fields).

def _plain(value):
    if isinstance(value, memoryview):
        return bytes(value)
    if type(value).__name__.endswith("List"):
        return [_plain(item) for item in value]
    return value


def _from_fields(cls, fields):
    return cls(**fields)


def reduce_record(record):
    fields = {name: _plain(getattr(record, name)) for name in type(record)._fields}
    return _from_fields, (type(record), fields)


def reduce_stored(record):
    try:
        stored = record.write()
    except InvalidError:
        return reduce_record(record)
    return type(record).read, (stored,)


# Signatures. The native functions carry theirs only in the first line of
# their docstrings, where inspect cannot see it: each public one is wrapped
# in a Python function with that signature, and each record class gets the
# signature of its keyword constructor.

def _parse_signature(line):
    """An inspect.Signature from a signature line of the native docstrings,
    `name(a: T, b: U = default) -> R`, with the annotations as text."""
    tree = ast.parse(f"def {line}: pass").body[0]
    arguments = tree.args
    positional = arguments.posonlyargs + arguments.args
    defaults = [inspect.Parameter.empty] * (len(positional) - len(arguments.defaults)) + arguments.defaults
    parameters = []
    for argument, default in zip(positional, defaults):
        if default is not inspect.Parameter.empty:
            default = ast.literal_eval(default)
        annotation = inspect.Parameter.empty
        if argument.annotation is not None and argument.arg != "self":
            annotation = _short_annotation(ast.unparse(argument.annotation))
        parameters.append(inspect.Parameter(argument.arg, inspect.Parameter.POSITIONAL_OR_KEYWORD,
                                            default=default, annotation=annotation))
    returns = inspect.Signature.empty
    if tree.returns is not None:
        returns = _short_annotation(ast.unparse(tree.returns))
    return inspect.Signature(parameters, return_annotation=returns)


def _short_annotation(text):
    # As the stubs write them: the package's own names unqualified.
    return text.replace("morvex_package.", "")


def native_signature(function):
    doc = function.__doc__ or ""
    first, _, rest = doc.partition("\n")
    return _parse_signature(first), rest.strip()


def _wrapped(native, name, qualname):
    signature, doc = native_signature(native)

    def call(*args, **kwargs):
        return native(*args, **kwargs)

    call.__name__ = name
    call.__qualname__ = qualname
    call.__module__ = "morvex_package"
    call.__doc__ = doc
    call.__signature__ = signature
    return call


def add_signatures(namespace):
    """Gives every public native function and method in `namespace` (the
    package's globals) its signature, and every record class its
    constructor's."""
    for name, value in list(namespace.items()):
        if name.startswith("_"):
            continue
        if type(value).__name__ == "builtin_function_or_method":
            namespace[name] = _wrapped(value, name, name)
        elif isinstance(value, type) and value.__module__ == "morvex_package" and not issubclass(
                value, (BaseException, enum.Enum)):
            _add_method_signatures(value)


def _add_method_signatures(cls):
    for name, attribute in list(vars(cls).items()):
        if name.startswith("_") and name != "__init__":
            continue
        static = isinstance(attribute, staticmethod)
        native = attribute.__func__ if static else attribute
        if type(native).__name__ not in ("builtin_function_or_method", "instancemethod"):
            continue
        if type(native).__name__ == "instancemethod":
            native = native.__func__
        if "Overloaded function." in (native.__doc__ or ""):
            continue
        if name == "__init__":
            if hasattr(cls, "_fields"):
                cls.__signature__ = _constructor_signature(cls)
            continue
        wrapper = _wrapped(native, name, f"{cls.__name__}.{name}")
        setattr(cls, name, staticmethod(wrapper) if static else wrapper)


def _native_field_types():
    from . import _native
    return _native._field_types


def _constructor_signature(cls):
    default = cls()
    parameters = [
        inspect.Parameter(name, inspect.Parameter.KEYWORD_ONLY, default=_plain(getattr(default, name)),
                          annotation=annotation)
        for name, annotation in zip(cls._fields, _native_field_types()[cls])
    ]
    return inspect.Signature(parameters, return_annotation=None)
