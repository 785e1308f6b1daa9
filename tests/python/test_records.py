"""Records as Python classes: constructors with the C++ defaults, views that
change their owner in place, copies, ==, repr and the pins that keep views
and exported bytes safe."""

import copy

import pytest

import morvex_package as mp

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


def test_repr_is_the_diagnostic_form(files):
    assert repr(mp.Segment(address=0x4C000, memory_size=8, data=b"\x01\x02", flags=5)) == (
        "Segment { address: 311296, memory_size: 8, data: [1, 2], flags: 5 }")
    assert repr(mp.ProfileExchangeActivity(kind=mp.ProfileExchangeActivityKind.PartnerBusy)) == (
        "ProfileExchangeActivity { kind: PartnerBusy, start_cycle: 0, end_cycle: 0 }")
    app = mp.Application.read(files.reference)
    assert repr(app).startswith(
        'Application { compiler_version: "0.1.0", tiles: [TileImage { physical_tile: 0, entry_point: 311296, '
        'command_address: 311552, diagnostic_address: 311808, segments: [Segment { address: 311296, '
        'memory_size: 8, data: [1, 2, 3, 4], flags: 5 }] }], inputs: [], ')
    assert repr(app.host_exchange.attach_order) == "[0, 1]"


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


def test_a_view_of_a_removed_element_raises(app):
    tile = app.tiles[0]
    removed = app.tiles.pop()
    assert removed.physical_tile == 0  # pop gives the element itself, as an owned record
    with pytest.raises(ReferenceError):
        tile.entry_point
    app.tiles.append(removed)
    assert tile.entry_point == mp.TILE_MEMORY_BASE  # the position is filled again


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
        assert printed(record) == repr(record)
