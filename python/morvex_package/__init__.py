"""Application packages of a tiled accelerator device: records, validation,
storage, tile images and cycle profiles. The C++ library itself, for Python.

Records are classes with the C++ field names and keyword constructors with
the same defaults. A record or list taken from another record is a view that
changes it in place; records put into a record or list are copied. Failures
raise PackageError subclasses. Diagnostic events go to the logger
"morvex_package".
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
    CycleSample,
    DebugRegion,
    DebugSymbol,
    DeviceConfigWrite,
    EntryPoint,
    HostCall,
    HostExchange,
    HostPage,
    HostSlice,
    ProfileExchangeActivity,
    ProfileMetadata,
    ProfileReport,
    ProfileStep,
    RegionSlice,
    Segment,
    TileImage,
    TileProfile,
    TileProfilePlan,
    binding_size,
    compare_profiles,
    validate_host_batch_ends,
)
from . import _native

# Events must not reach logging while Python shuts it down.
_atexit.register(_native._stop_logging)

__version__ = "@PROJECT_VERSION@"

__all__ = [
    "PACKAGE_SCHEMA_VERSION",
    "PACKAGE_TARGET",
    "TILE_MEMORY_BASE",
    "TILE_MEMORY_SIZE",
    "Application",
    "Binding",
    "CapnpError",
    "CapnpErrorType",
    "CycleSample",
    "DebugRegion",
    "DebugSymbol",
    "DeviceConfigWrite",
    "EntryPoint",
    "HostCall",
    "HostExchange",
    "HostPage",
    "HostSlice",
    "InvalidError",
    "IoError",
    "PackageError",
    "ProfileExchangeActivity",
    "ProfileExchangeActivityKind",
    "ProfileMetadata",
    "ProfileReport",
    "ProfileStep",
    "ProfileStepKind",
    "RegionSlice",
    "SchemaEnumError",
    "Segment",
    "TileImage",
    "TileProfile",
    "TileProfilePlan",
    "Utf8Error",
    "binding_size",
    "compare_profiles",
    "validate_host_batch_ends",
]
