"""Reading a file only when it is a regular file.

Opening a FIFO for reading waits for a writer, for ever, and a device may
never end; a workspace file named like an artifact can be either. The open
does not block, and anything but a regular file is refused.
"""

import errno
import os
import stat


class NotRegularFileError(OSError):
    """A FIFO, device or socket where a file was expected."""


def read_regular_file(path):
    """The bytes of `path`. FileNotFoundError when it is missing,
    IsADirectoryError for a directory, NotRegularFileError for any other
    non-regular file."""
    descriptor = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    try:
        mode = os.fstat(descriptor).st_mode
        if stat.S_ISDIR(mode):
            raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path)
        if not stat.S_ISREG(mode):
            raise NotRegularFileError(errno.EINVAL, "Not a regular file", path)
        os.set_blocking(descriptor, True)
        chunks = []
        while True:
            chunk = os.read(descriptor, 1 << 20)
            if not chunk:
                return b"".join(chunks)
            chunks.append(chunk)
    finally:
        os.close(descriptor)
