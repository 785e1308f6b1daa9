"""The parts of morvex_package written in Python: the enums, the exception
classes and what the native module asks of Python's logging."""

import enum
import logging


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


class IoError(PackageError):
    """An operating-system error while opening or reading a file."""

    _attributes = ("errno", "strerror")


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
