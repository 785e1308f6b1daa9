"""Diagnostic events in Python's logging: levels mapped, fields attached,
delivered from threads that released the GIL, and not produced at all when
no handler wants them."""

import logging
import threading

import pytest

import morvex_package as mp
from morvex_package import _support
from conftest import sample

LOGGER = "morvex_package"


def events(caplog):
    return [(r.levelname, r.getMessage(), r.fields) for r in caplog.records if r.name == LOGGER]


def test_write_and_read_events(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    mp.Application.read(sample().write())
    assert events(caplog) == [
        ("INFO", "writing application package", {"tiles": 1}),
        ("INFO", "application package written", {}),
        ("INFO", "reading application package", {}),
        ("INFO", "application package read", {"tiles": 1, "compiler": "0.1.0"}),
    ]


def test_trace_event_of_tile_image(caplog):
    app = sample()
    caplog.set_level(logging.INFO, logger=LOGGER)
    app.tile_image(0)
    assert events(caplog) == []
    caplog.set_level(_support.TRACE, logger=LOGGER)
    app.tile_image(0)
    assert events(caplog) == [
        ("TRACE", "reconstructing tile image", {"physical_tile": 0, "load_base": "0x4c000", "image_bytes": 8}),
    ]
    assert caplog.records[-1].levelno == 5


def test_events_from_a_thread_that_released_the_gil(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    stored = sample().write()
    caplog.clear()
    thread = threading.Thread(target=mp.Application.read, args=(stored,), name="reader")
    thread.start()
    thread.join()
    assert [(r.getMessage(), r.threadName) for r in caplog.records] == [
        ("reading application package", "reader"), ("application package read", "reader")]


def test_nothing_is_delivered_that_no_handler_wants(monkeypatch):
    """The logger lets INFO through but its only handler takes WARNING and
    up: the library must not even call logging."""
    logger = logging.getLogger(LOGGER)
    handler = logging.Handler(logging.WARNING)
    calls = []
    monkeypatch.setattr(logger, "log", lambda *args, **kwargs: calls.append(args))
    monkeypatch.setattr(logger, "propagate", False)
    monkeypatch.setattr(logger, "handlers", [handler])
    monkeypatch.setattr(logger, "level", logging.DEBUG)
    mp.Application.read(sample().write()).tile_image(0)
    assert calls == []
    handler.setLevel(logging.INFO)
    mp.Application.read(sample().write())
    assert [args[1] for args in calls] == [
        "writing application package", "application package written",
        "reading application package", "application package read"]


@pytest.mark.parametrize("setup, expected", [
    ("no handler", logging.WARNING),            # logging's last resort prints WARNING and up
    ("handler at DEBUG", logging.DEBUG),
    ("logger at ERROR", logging.ERROR),
    ("disabled", None),
])
def test_lowest_wanted_level(setup, expected):
    parent = logging.Logger("parent", logging.NOTSET)
    logger = logging.Logger("child", logging.NOTSET)
    logger.parent = parent
    logger.manager = logging.Logger.manager
    parent.level = logging.WARNING
    if setup == "handler at DEBUG":
        parent.level = logging.DEBUG
        parent.addHandler(logging.Handler(logging.NOTSET))
    elif setup == "logger at ERROR":
        logger.setLevel(logging.ERROR)
        parent.addHandler(logging.Handler(logging.NOTSET))
    elif setup == "disabled":
        logger.disabled = True
    assert _support.lowest_wanted_level(logger) == expected
