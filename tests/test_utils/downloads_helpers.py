"""Downloads of test files (models, engines, sample images) into "/tmp".

Every download lands in a temporary file beside its destination and is
renamed into place only once the whole body has arrived, so a cut-short or
failed transfer never leaves a truncated file at the destination.
"""
import os
import stat
import uuid
from urllib.error import ContentTooShortError
from urllib.request import urlretrieve

from tests.test_utils.atomic_files import partial_file_for

TEMP_FOLDER = "/tmp"


def _retrieve_into_place(file_url: str, path: str) -> None:
    """Fetches `file_url` into a temporary file in the folder of `path`, then renames it."""
    with partial_file_for(path) as partial:
        urlretrieve(file_url, partial)


def download_temporary_test_file(file_url: str, temp_file_prefix: str = "") -> str:
    """Downloads `file_url` to a new file "/tmp/<prefix><uuid4>" and returns its path."""
    path = TEMP_FOLDER + "/" + temp_file_prefix + str(uuid.uuid4())
    try:
        _retrieve_into_place(file_url, path)
    except ContentTooShortError as err:
        raise Exception("File download did not finish correctly " + str(err))
    return path


def reusable_download(path: str) -> bool:
    """Whether a file already at a fixed download path may be used instead of fetching it:
    only a regular file (not a link) owned by the current user."""
    try:
        info = os.lstat(path)
    except FileNotFoundError:
        return False
    if not stat.S_ISREG(info.st_mode) or info.st_uid != os.getuid():
        raise FileExistsError(f"{path} exists but is not a regular file owned by this user; "
                              "remove it to let the test download it again")
    return True


def download_to_fixed_path(file_url: str, path: str) -> str:
    """Downloads `file_url` to `path` unless a reusable file is already there; returns `path`."""
    if not reusable_download(path):
        _retrieve_into_place(file_url, path)
    return path
