"""pytest settings of the project's own tests."""
# The same import order as the shipped suites, so that a run of these tests alone never
# crashes on mixed frameworks; and the same classes left uncollected (the shared check
# suite is imported here too, to derive test back-ends from it).
import tests.test_utils.framework_import_order  # noqa: F401
from tests.conftest import pytest_pycollect_makeitem  # noqa: F401

import tempfile
from pathlib import Path
from typing import Iterator

import pytest


@pytest.fixture
def tmp_path() -> Iterator[Path]:
    """A folder of the test's own, removed when the test ends, pass or fail: pytest's own
    `tmp_path` keeps the folders of the last runs in the temporary folder."""
    with tempfile.TemporaryDirectory() as folder:
        yield Path(folder)
