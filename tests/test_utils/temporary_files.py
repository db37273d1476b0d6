"""Folders and files that tests make in the temporary location, removed when the test
ends, whether it passed or failed.

A test hands its owner to these helpers: a test case (removal after that test, with its
other clean-ups), or a test case class (removal after the class's last test, and also
when its class set-up fails part way, which `tearDownClass` would not see)."""
import atexit
import os
import shutil
import stat
import tempfile
import unittest
from typing import Optional, Union
from unittest import mock

Owner = Union[unittest.TestCase, type]


def remove_path(path: Union[str, os.PathLike]) -> None:
    """Removes a file, a link or a folder with everything in it; nothing there is fine."""
    try:
        is_folder = stat.S_ISDIR(os.lstat(path).st_mode)
    except FileNotFoundError:
        return
    if is_folder:
        shutil.rmtree(path)
    else:
        os.unlink(path)


def remove_when_done(owner: Owner, *paths: Union[str, os.PathLike]) -> None:
    """Removes each of `paths` (whatever is there by then) when `owner` ends."""
    register = owner.addClassCleanup if isinstance(owner, type) else owner.addCleanup
    for path in paths:
        register(remove_path, path)


def temporary_folder(owner: Owner, prefix: str = "orvane_test_") -> str:
    """A new empty folder in the temporary location, removed with its content when
    `owner` ends."""
    folder = tempfile.mkdtemp(prefix=prefix)
    remove_when_done(owner, folder)
    return folder


def module_folder(prefix: str = "orvane_test_") -> str:
    """A new empty folder for what the tests of one module share. Its `tearDownModule`
    removes it; should the module's set-up fail first, which skips that tear-down, it
    goes when the interpreter exits."""
    folder = tempfile.mkdtemp(prefix=prefix)
    atexit.register(remove_path, folder)
    return folder


def use_private_temporary_location(test: unittest.TestCase,
                                   folder: Optional[str] = None) -> str:
    """Makes `folder` (a new folder, removed after the test, when none is given) the
    process's temporary location for the rest of `test`, so that what the product puts
    there (unpacked archives, checkpoint folders) goes with it; returns the folder."""
    if folder is None:
        folder = temporary_folder(test)
    patcher = mock.patch.object(tempfile, "tempdir", folder)
    patcher.start()
    test.addCleanup(patcher.stop)
    return folder
