"""Records as Python classes: constructors with the C++ defaults, views that
change their owner in place, copies, ==, repr and the pins that keep views
and exported bytes safe."""

import copy
import pickle

import pytest

import morvex_package as mp
from conftest import sample

RECORDS = [
    mp.Segment, mp.TileImage, mp.RegionSlice, mp.Binding, mp.HostPage, mp.HostSlice, mp.HostCall,
    mp.HostExchange, mp.EntryPoint, mp.DeviceConfigWrite, mp.TileProfilePlan, mp.DebugSymbol, mp.DebugRegion,
    mp.Application, mp.ProfileMetadata, mp.ProfileExchangeActivity, mp.ProfileStep, mp.CycleSample,
    mp.TileProfile, mp.ProfileReport,
]

# Every field that does not default to zero, empty text or an empty list.
SPECIAL_DEFAULTS = {
    ("Application", "compiler_version"): "0.1.0",
    ("HostCall", "invocations"): 1,
    ("ProfileStep", "kind"): mp.ProfileStepKind.Exchange,
    ("ProfileExchangeActivity", "kind"): mp.ProfileExchangeActivityKind.Send,
    ("Application", "host_exchange"): mp.HostExchange(),
    ("CycleSample", "step"): mp.ProfileStep(),
}


@pytest.mark.parametrize("cls", RECORDS, ids=lambda c: c.__name__)
def test_defaults_are_the_cpp_defaults(cls):
    record = cls()
    assert cls._fields, "every record has fields"
    for name in cls._fields:
        value = getattr(record, name)
        expected = SPECIAL_DEFAULTS.get((cls.__name__, name))
        if expected is not None:
            assert value == expected, name
        elif isinstance(value, (int, str)):
            assert value == type(value)(), name
        else:
            assert len(value) == 0, name


def test_field_order_and_names():
    assert mp.Segment._fields == ("address", "memory_size", "data", "flags")
    assert mp.HostCall._fields == ("name", "command", "phases", "inputs", "outputs", "invocations",
                                   "input_batch_ends", "output_batch_ends")
    assert mp.CycleSample._fields == ("step", "start_cycle", "end_cycle")


@pytest.mark.parametrize("call, error, text", [
    (lambda: mp.Segment(1), TypeError, "Segment() takes keyword arguments only"),
    (lambda: mp.Segment(adress=1), TypeError, "Segment() got an unexpected keyword argument 'adress'"),
    (lambda: mp.Segment(address="1"), TypeError, "expected int, got str"),
    (lambda: mp.Segment(address=-1), ValueError, "-1 is not a u32 value"),
    (lambda: mp.Segment(address=2**32), ValueError, "4294967296 is not a u32 value"),
    (lambda: mp.HostPage(size=2**64), ValueError, "18446744073709551616 is not a u64 value"),
    (lambda: mp.Segment(data="text"), TypeError, "expected a bytes-like object, got str"),
    (lambda: mp.Binding(name=b"x"), TypeError, "expected str, got bytes"),
    (lambda: mp.ProfileStep(kind=1), TypeError, "expected ProfileStepKind, got int"),
    (lambda: mp.TileImage(segments=[mp.TileImage()]), TypeError, "expected Segment, got TileImage"),
    (lambda: mp.Binding(shape=[1, -2]), ValueError, "-2 is not a u32 value"),
])
def test_constructor_refuses_bad_values(call, error, text):
    with pytest.raises(error) as raised:
        call()
    assert str(raised.value) == text


def test_bounds_and_types_are_kept_exactly():
    page = mp.HostPage(index=2**32 - 1, size=2**64 - 1)
    assert (page.index, page.size) == (2**32 - 1, 2**64 - 1)
    step = mp.ProfileStep(kind=mp.ProfileStepKind.Idle, operation="Ünïcode ✓")
    assert step.kind is mp.ProfileStepKind.Idle and step.operation == "Ünïcode ✓"


def test_str_is_the_diagnostic_form(files):
    assert str(mp.Segment(address=0x4C000, memory_size=8, data=b"\x01\x02", flags=5)) == (
        "Segment { address: 311296, memory_size: 8, data: [1, 2], flags: 5 }")
    assert str(mp.ProfileExchangeActivity(kind=mp.ProfileExchangeActivityKind.PartnerBusy)) == (
        "ProfileExchangeActivity { kind: PartnerBusy, start_cycle: 0, end_cycle: 0 }")
    app = mp.Application.read(files.reference)
    assert str(app).startswith(
        'Application { compiler_version: "0.1.0", tiles: [TileImage { physical_tile: 0, entry_point: 311296, '
        'command_address: 311552, diagnostic_address: 311808, segments: [Segment { address: 311296, '
        'memory_size: 8, data: [1, 2, 3, 4], flags: 5 }] }], inputs: [], ')
    assert str(app.host_exchange.attach_order) == "[0, 1]"


@pytest.mark.parametrize("record, text", [
    (mp.Segment(address=0x4C000, memory_size=8, data=b"\x01\x02", flags=5),
     "Segment(address=0x4c000, memory_size=8, data=<2 bytes>, flags=0x5)"),
    (mp.ProfileStep(operation="matmul's", kind=mp.ProfileStepKind.Compute,
                    metadata=[mp.ProfileMetadata()], exchange_event_cycles=3),
     "ProfileStep(local_index=0, phase=0, epoch=0, operation=\"matmul's\", kind=ProfileStepKind.Compute, "
     "kernel='', metadata=<1 item>, exchange_activities=[], exchange_event_cycles=3)"),
    (mp.DeviceConfigWrite(offset=0x10, value=0xC000000D), "DeviceConfigWrite(offset=0x10, value=0xc000000d)"),
    (mp.Binding(name="x", shape=[2, 3], slices=[mp.RegionSlice()] * 2),
     "Binding(name='x', dtype='', shape=[2, 3], slices=<2 items>)"),
    (mp.HostCall(input_batch_ends=list(range(9))),
     "HostCall(name='', command=0, phases=0, inputs=[], outputs=[], invocations=1, "
     "input_batch_ends=<9 items>, output_batch_ends=[])"),
    (mp.Application(), "<Application compiler '0.1.0', 0 tiles, 0 bytes of segment data, 0 profiled tiles>"),
    (mp.ProfileReport(clock_hz=10**9, tiles=[mp.TileProfile(samples=[mp.CycleSample()])]),
     "<ProfileReport 1 tile, 1 sample, clock_hz=1000000000>"),
], ids=lambda value: type(value).__name__ if not isinstance(value, str) else None)
def test_repr_is_short_with_addresses_in_hex(record, text):
    assert repr(record) == text


def test_repr_stays_short_for_large_records(files):
    app = mp.Application.read(files.demo)
    data = sum(len(segment.data) for tile in app.tiles for segment in tile.segments)
    assert repr(app) == f"<Application compiler '0.1.0', 3 tiles, {data} bytes of segment data, 3 profiled tiles>"
    assert repr(app.tiles) == "<TileImageList, 3 items>" and repr(app.tiles[0].segments[0].data)[:1] == "<"
    assert repr(mp.HostCall(input_batch_ends=range(10**5)).input_batch_ends) == "<U32List, 100000 items>"
    assert len(repr(app.profile_tiles[0])) < 200


def test_every_field_is_documented_with_its_type():
    for cls in RECORDS:
        for name in cls._fields:
            doc = getattr(cls, name).__doc__
            kind, _, text = doc.partition(": ")
            assert kind and text and text[0].isupper(), (cls.__name__, name, doc)
    assert mp.Segment.address.__doc__ == "int: Tile address of the first byte; within the tile memory window."
    assert mp.TileImage.segments.__doc__.startswith("SegmentList: ")
    assert mp.ProfileStep.kind.__doc__ == "ProfileStepKind: What the tile does during the step."


def test_equality_is_field_by_field(app):
    other = copy.deepcopy(app)
    assert other == app and not other != app
    other.tiles[0].segments[0].flags = 6
    assert other != app
    assert app != "not a record" and mp.Segment() != mp.TileImage()
    with pytest.raises(TypeError):
        hash(app)


@pytest.mark.parametrize("copier", [copy.copy, copy.deepcopy], ids=["copy", "deepcopy"])
def test_copies_are_independent(app, copier):
    duplicate = copier(app)
    assert duplicate == app
    duplicate.tiles[0].entry_point = 0x4C008
    tile = copier(app.tiles[0])
    tile.entry_point = 0x4C010
    assert app.tiles[0].entry_point == mp.TILE_MEMORY_BASE
    app.tiles.clear()
    assert tile.entry_point == 0x4C010  # a copy owns its value


def test_views_change_their_owner_in_place(app):
    tile = app.tiles[0]
    tile.command_address = 0x4C100
    app.tiles[0].segments[0].flags = 9
    app.host_exchange.attach_order.append(3)
    app.host_exchange.attach_order.extend([4, 5])
    assert app.tiles[0].command_address == 0x4C100
    assert tile.segments[0].flags == 9
    assert app.host_exchange.attach_order == [3, 4, 5]


def test_records_put_into_a_record_are_copied(app):
    segment = mp.Segment(address=0x4C100, memory_size=4)
    app.tiles[0].segments.append(segment)
    segment.flags = 7
    assert app.tiles[0].segments[1].flags == 0
    hx = mp.HostExchange(startup_mark=3)
    app.host_exchange = hx
    hx.startup_mark = 4
    assert app.host_exchange.startup_mark == 3


def test_lists_find_values_as_lists_do():
    ends = mp.HostCall(input_batch_ends=[5, 7, 5, 9]).input_batch_ends
    assert (ends.index(5), ends.index(5, 1), ends.index(5, -2), ends.count(5), ends.count(6)) == (0, 2, 2, 2, 0)
    assert 9 in ends and 6 not in ends and "9" not in ends and -1 not in ends and ends.count(2**40) == 0
    segments = mp.TileImage(segments=[mp.Segment(flags=1), mp.Segment(flags=2), mp.Segment(flags=1)]).segments
    assert segments.index(mp.Segment(flags=1), 1) == 2 and segments.count(mp.Segment(flags=1)) == 2
    assert mp.Segment(flags=2) in segments and mp.TileImage() not in segments
    for call, text in [(lambda: ends.index(5, 0, 0), "U32 is not in the list"),
                       (lambda: ends.index("5"), "U32 is not in the list"),
                       (lambda: segments.index(mp.Segment(flags=3)), "Segment is not in the list")]:
        with pytest.raises(ValueError, match=f"^{text}$"):
            call()


def test_list_classes_are_exported_under_their_names(app):
    assert type(app.tiles) is mp.TileImageList and type(app.tiles[0].segments) is mp.SegmentList
    assert type(app.host_exchange.attach_order) is mp.U32List
    assert mp.TileImageList.__module__ == "morvex_package"


@pytest.mark.parametrize("record", [
    sample(), mp.Application(tiles=[mp.TileImage()] * 2),  # valid: stored bytes; invalid: fields
    mp.ProfileReport(clock_hz=5, tiles=[mp.TileProfile(samples=[mp.CycleSample(start_cycle=3)])]),
    mp.Segment(address=4, data=b"\x00\xff"), mp.HostCall(inputs=[mp.HostSlice(size=2)], input_batch_ends=[1]),
    mp.CycleSample(step=mp.ProfileStep(kind=mp.ProfileStepKind.Idle, metadata=[mp.ProfileMetadata(name="n")])),
], ids=["package", "invalid package", "report", "segment", "host call", "sample"])
def test_records_pickle_and_copy(record):
    for protocol in [0, pickle.HIGHEST_PROTOCOL]:
        copied = pickle.loads(pickle.dumps(record, protocol))
        assert type(copied) is type(record) and copied == record
    assert copy.copy(record) == record and copy.deepcopy(record) == record


def test_packages_pickle_as_their_stored_bytes(files):
    app = mp.Application.read(files.demo)
    stored = files.demo.read_bytes()
    assert app.__reduce__() == (mp.Application.read, (stored,))
    assert bytes(app) == stored and bytes(mp.ProfileReport.read(files.report)) == files.report.read_bytes()
    view = app.tiles[1]  # a view pickles as the record it shows
    assert pickle.loads(pickle.dumps(view)) == view


def test_lists_behave_like_lists():
    call = mp.HostCall(input_batch_ends=[1, 2, 3])
    ends = call.input_batch_ends
    assert len(ends) == 3 and ends[-1] == 3 and ends[0:2] == [1, 2] and list(ends) == [1, 2, 3]
    ends.insert(0, 0)
    ends.insert(99, 9)
    assert ends.pop() == 9 and ends.pop(0) == 0
    ends[1] = 7
    del ends[0]
    assert call.input_batch_ends == [7, 3] and 7 in ends
    ends.clear()
    assert call.input_batch_ends == []
    with pytest.raises(IndexError):
        ends[0]
    with pytest.raises(IndexError):
        ends.pop()
    with pytest.raises(ValueError):
        ends.append(-1)
    assert ends == []  # a failed append left nothing behind


def three_tiles():
    return mp.Application(tiles=[mp.TileImage(physical_tile=n, segments=[mp.Segment(flags=n)]) for n in range(3)],
                          host_exchange=mp.HostExchange(calls=[mp.HostCall(name="c")]))


def pop_first(app):
    removed = app.tiles.pop(0)
    assert removed.physical_tile == 0  # pop gives the element itself, as an owned record


# (change, what the views of tile 1 and of its segment do: follow it or raise)
VIEW_CHANGES = [
    ("pop before", pop_first, True),
    ("del before", lambda app: app.tiles.__delitem__(0), True),
    ("insert before", lambda app: app.tiles.insert(0, mp.TileImage(physical_tile=9)), True),
    ("append", lambda app: app.tiles.append(mp.TileImage(physical_tile=9)), True),
    ("pop after", lambda app: app.tiles.pop(), True),
    ("field beside", lambda app: setattr(app, "host_exchange", mp.HostExchange()), True),
    ("pop it", lambda app: app.tiles.pop(1), False),
    ("del it", lambda app: app.tiles.__delitem__(-2), False),
    ("replace it", lambda app: app.tiles.__setitem__(1, mp.TileImage(physical_tile=1)), False),
    ("clear", lambda app: app.tiles.clear(), False),
    ("replace the list", lambda app: setattr(app, "tiles", [mp.TileImage(physical_tile=1)] * 3), False),
]


@pytest.mark.parametrize("change, follows", [c[1:] for c in VIEW_CHANGES], ids=[c[0] for c in VIEW_CHANGES])
def test_a_view_stays_bound_to_its_record_or_raises(change, follows):
    app = three_tiles()
    tile, segments = app.tiles[1], app.tiles[1].segments
    segment = segments[0]
    change(app)
    if follows:
        assert (tile.physical_tile, segment.flags, len(segments)) == (1, 1, 1)
        tile.entry_point = 0x4C010  # and changes the record where it now is
        assert [t.entry_point for t in app.tiles if t.physical_tile == 1] == [0x4C010]
        return
    for view in [lambda: tile.physical_tile, lambda: segment.flags, lambda: len(segments)]:
        with pytest.raises(ReferenceError, match="^the record this view refers to has been removed or replaced$"):
            view()
    app.tiles = [mp.TileImage(physical_tile=7)] * 3
    with pytest.raises(ReferenceError):
        tile.physical_tile  # gone for good, whatever takes its place


def test_a_record_field_view_dies_with_its_record():
    app = three_tiles()
    exchange, call = app.host_exchange, app.host_exchange.calls[0]
    app.host_exchange = mp.HostExchange(calls=[mp.HostCall(name="other")])
    for view in [lambda: exchange.calls, lambda: call.name]:
        with pytest.raises(ReferenceError):
            view()
    assert app.host_exchange.calls[0].name == "other"


def test_lookup_by_physical_tile(files):
    app = three_tiles()
    tile = app.tile(2)
    assert tile.physical_tile == 2 and app.tile(np_or_int(0)).segments[0].flags == 0
    app.tiles.pop(0)
    assert tile.physical_tile == 2  # bound to the record, not to the position
    with pytest.raises(KeyError, match="no tile 0"):
        app.tile(0)
    report = mp.ProfileReport.read(files.report)
    assert report.tile(1) == [t for t in report.tiles if t.physical_tile == 1][0]


def np_or_int(value):
    try:
        import numpy
        return numpy.uint16(value)
    except ImportError:
        return value


def test_segment_data_is_exported_without_copy_and_pins_it(app):
    data = app.tiles[0].segments[0].data
    assert isinstance(data, memoryview) and data.readonly and bytes(data) == b"\x01\x02\x03\x04"
    for change in [
        lambda: app.tiles.append(mp.TileImage()),
        lambda: app.tiles[0].segments.clear(),
        lambda: setattr(app.tiles[0].segments[0], "data", b""),
        lambda: setattr(app, "tiles", []),
    ]:
        with pytest.raises(BufferError):
            change()
    app.tiles[0].entry_point = 0x4C004  # what cannot move the bytes may change
    data.release()
    app.tiles[0].segments[0].data = b"\x09"
    assert bytes(app.tiles[0].segments[0].data) == b"\x09"


def test_enums_and_constants():
    assert [(k.name, k.value) for k in mp.ProfileStepKind] == [
        ("Exchange", 0), ("Compute", 1), ("Synchronization", 2), ("Idle", 3)]
    assert [(k.name, k.value) for k in mp.ProfileExchangeActivityKind] == [
        ("Send", 0), ("Receive", 1), ("PartnerBusy", 2)]
    assert (mp.PACKAGE_SCHEMA_VERSION, mp.PACKAGE_TARGET) == (5, "morvex21")
    assert (mp.TILE_MEMORY_BASE, mp.TILE_MEMORY_SIZE) == (0x4C000, 0x9C000)


def test_helpers():
    binding = mp.Binding(slices=[mp.RegionSlice(file_offset=8, size=8), mp.RegionSlice(file_offset=0, size=4)])
    assert mp.binding_size(binding) == 16
    assert mp.binding_size(mp.Binding(slices=[mp.RegionSlice(file_offset=2**64 - 1, size=2)])) == 2**64 - 1
    call = mp.HostCall(name="batched")
    mp.validate_host_batch_ends(call, "input", [1, 2], 2)
    with pytest.raises(mp.InvalidError) as raised:
        mp.validate_host_batch_ends(call, "output", [2, 1], 2)
    assert raised.value.message == "host call batched has invalid output batch boundary 1"


def printed(value):
    """The diagnostic print form rebuilt from the Python attributes alone."""
    if hasattr(type(value), "_fields"):
        fields = ", ".join(f"{name}: {printed(getattr(value, name))}" for name in type(value)._fields)
        return f"{type(value).__name__} {{ {fields} }}" if fields else f"{type(value).__name__} {{}}"
    if isinstance(value, memoryview):
        return printed(list(value))
    if isinstance(value, str):
        return f'"{value}"'
    if isinstance(value, mp.ProfileStepKind | mp.ProfileExchangeActivityKind):
        return value.name
    if isinstance(value, int):
        return str(value)
    return "[" + ", ".join(printed(item) for item in value) + "]"


def test_attributes_follow_the_cpp_fields(files):
    """Every field table entry names the right member: the attributes, read
    one by one, give back the C++ print form of whole packages and reports."""
    for record in [mp.Application.read(files.reference), mp.Application.read(files.demo),
                   mp.ProfileReport.read(files.report)]:
        assert printed(record) == str(record)


def test_a_samples_cycles_are_right_across_a_counter_wrap(files):
    samples = [sample for tile in mp.ProfileReport.read(files.report).tiles for sample in tile.samples]
    wrapped = [sample for sample in samples if sample.end_cycle < sample.start_cycle]
    assert wrapped, "the demo run's counters wrap"
    for sample in samples:
        assert sample.cycles == (sample.end_cycle - sample.start_cycle) % 2**32
    for sample in wrapped:
        assert 0 < sample.cycles < 2**31
    assert mp.CycleSample(start_cycle=2**32 - 1, end_cycle=5).cycles == 6
    with pytest.raises(AttributeError):
        mp.CycleSample().cycles = 3
