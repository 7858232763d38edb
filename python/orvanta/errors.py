"""Exceptions raised by orvanta. The native module looks these classes up by name at each raise."""


class InvalidInput(ValueError):
    """An argument, data value, model state or file content that orvanta cannot use."""


class FileError(OSError):
    """The operating system failed to read or write a file."""


class MissingColumn(KeyError):
    """A column name that is not in the table."""

    def __str__(self):
        # KeyError quotes its argument; the message reads better as written.
        return str(self.args[0]) if len(self.args) == 1 else super().__str__()


__all__ = ["InvalidInput", "FileError", "MissingColumn"]
