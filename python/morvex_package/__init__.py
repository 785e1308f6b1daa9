"""Application packages of a tiled accelerator device: records, validation,
storage, tile images and cycle profiles. The C++ library itself, for Python.

Records are classes with the C++ field names and keyword constructors with
the same defaults. A record or list taken from another record is a view that
changes it in place, bound to its record; records put into a record or list
are copied. Failures raise PackageError subclasses. Diagnostic events go to
the logger "morvex_package".
"""

import atexit as _atexit

from ._support import (
    CapnpError,
    CapnpErrorType,
    InvalidError,
    IoError,
    PackageError,
    ProfileExchangeActivityKind,
    ProfileStepKind,
    SampleNames,
    SchemaEnumError,
    Utf8Error,
)
from ._native import (
    PACKAGE_SCHEMA_VERSION,
    PACKAGE_TARGET,
    TILE_MEMORY_BASE,
    TILE_MEMORY_SIZE,
    Application,
    Binding,
    BindingList,
    CycleSample,
    CycleSampleList,
    DebugRegion,
    DebugRegionList,
    DebugSymbol,
    DebugSymbolList,
    DeviceConfigWrite,
    DeviceConfigWriteList,
    EntryPoint,
    EntryPointList,
    HostCall,
    HostCallList,
    HostExchange,
    HostPage,
    HostPageList,
    HostSlice,
    HostSliceList,
    MemoryMap,
    MemoryOverlap,
    MemoryOverlapList,
    MemoryOwner,
    MemoryOwnerList,
    MemorySpan,
    MemorySpanList,
    ProfileExchangeActivity,
    ProfileExchangeActivityList,
    ProfileMetadata,
    ProfileMetadataList,
    ProfileReport,
    ProfileStep,
    ProfileStepList,
    RegionApart,
    RegionApartList,
    RegionSlice,
    RegionSliceList,
    Segment,
    SegmentList,
    TileImage,
    TileImageList,
    TileMemory,
    TileMemoryList,
    TileOwnerBytes,
    TileOwnerBytesList,
    TileProfile,
    TileProfileList,
    TileProfilePlan,
    TileProfilePlanList,
    U32List,
    binding_size,
    compare_memory_maps,
    compare_profiles,
    memory_map,
    validate_host_batch_ends,
)
from . import _native, _support

# Events must not reach logging while Python shuts it down.
_atexit.register(_native._stop_logging)

ProfileReport.to_pandas = _support.to_pandas
TileProfile.to_pandas = _support.to_pandas
MemoryMap.to_pandas = _support.memory_frame
Application.to_pandas = _support.package_to_pandas
for _record in _native._field_types:
    _record.__reduce__ = _support.reduce_record
Application.__reduce__ = _support.reduce_stored
ProfileReport.__reduce__ = _support.reduce_stored
del _record
_support.add_signatures(globals())

__version__ = "@PROJECT_VERSION@"

__all__ = [
    "PACKAGE_SCHEMA_VERSION",
    "PACKAGE_TARGET",
    "TILE_MEMORY_BASE",
    "TILE_MEMORY_SIZE",
    "Application",
    "Binding",
    "BindingList",
    "CapnpError",
    "CapnpErrorType",
    "CycleSample",
    "CycleSampleList",
    "DebugRegion",
    "DebugRegionList",
    "DebugSymbol",
    "DebugSymbolList",
    "DeviceConfigWrite",
    "DeviceConfigWriteList",
    "EntryPoint",
    "EntryPointList",
    "HostCall",
    "HostCallList",
    "HostExchange",
    "HostPage",
    "HostPageList",
    "HostSlice",
    "HostSliceList",
    "InvalidError",
    "IoError",
    "MemoryMap",
    "MemoryOverlap",
    "MemoryOverlapList",
    "MemoryOwner",
    "MemoryOwnerList",
    "MemorySpan",
    "MemorySpanList",
    "PackageError",
    "ProfileExchangeActivity",
    "ProfileExchangeActivityKind",
    "ProfileExchangeActivityList",
    "ProfileMetadata",
    "ProfileMetadataList",
    "ProfileReport",
    "ProfileStep",
    "ProfileStepKind",
    "ProfileStepList",
    "RegionApart",
    "RegionApartList",
    "RegionSlice",
    "RegionSliceList",
    "SampleNames",
    "SchemaEnumError",
    "Segment",
    "SegmentList",
    "TileImage",
    "TileImageList",
    "TileMemory",
    "TileMemoryList",
    "TileOwnerBytes",
    "TileOwnerBytesList",
    "TileProfile",
    "TileProfileList",
    "TileProfilePlan",
    "TileProfilePlanList",
    "U32List",
    "Utf8Error",
    "binding_size",
    "compare_memory_maps",
    "compare_profiles",
    "memory_map",
    "validate_host_batch_ends",
]
