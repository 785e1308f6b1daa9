#pragma once
/// \file
/// What the shared library exports. It is built with hidden visibility, so
/// that only the public declarations, marked with MORVEX_PACKAGE_API, are
/// symbols of the library; its internals stay inside it.

/// Marks a public class or function as exported from the shared library.
#define MORVEX_PACKAGE_API [[gnu::visibility("default")]]
