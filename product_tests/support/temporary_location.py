"""Points the process's temporary location at a folder of the test's own, so that what
a test leaves in the temporary folder can be counted."""
import shutil
import tempfile
import unittest
from typing import Optional
from unittest import mock


def use_private_temporary_location(test: unittest.TestCase,
                                   folder: Optional[str] = None) -> str:
    """Makes `folder` (a new folder, removed after the test, when none is given) the
    temporary location for the rest of `test`; returns it."""
    if folder is None:
        folder = tempfile.mkdtemp()
        test.addCleanup(shutil.rmtree, folder)
    patcher = mock.patch.object(tempfile, "tempdir", folder)
    patcher.start()
    test.addCleanup(patcher.stop)
    return folder
