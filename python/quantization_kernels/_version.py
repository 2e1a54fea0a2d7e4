"""The version of the library and of this package: the one place it is written."""

__version__ = "0.1.0"
