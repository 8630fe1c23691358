// Keeps bench-support a library even before it has sources of its own.
