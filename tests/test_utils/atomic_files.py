"""Writing a file so that readers see either the old content or the complete new one."""
import os
import tempfile
from contextlib import contextmanager
from typing import BinaryIO, Iterator


@contextmanager
def partial_file_for(path: str) -> Iterator[str]:
    """Yields the path of a new temporary file in the folder of `path`. On a clean exit the
    file replaces `path`; on an error it is removed and `path` stays as it was."""
    folder, name = os.path.split(os.path.abspath(path))
    descriptor, partial = tempfile.mkstemp(prefix=f".{name}.", suffix=".part", dir=folder)
    os.close(descriptor)
    try:
        yield partial
        # mkstemp creates the file readable by its owner alone; give the
        # finished file the permissions an ordinary open() would.
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(partial, 0o666 & ~umask)
        os.replace(partial, path)
    except BaseException:
        if os.path.exists(partial):
            os.unlink(partial)
        raise


@contextmanager
def atomic_binary_writer(path: str) -> Iterator[BinaryIO]:
    """Yields a binary stream whose content replaces `path` only when the block succeeds."""
    with partial_file_for(path) as partial, open(partial, "wb") as stream:
        yield stream
