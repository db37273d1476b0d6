"""Framework detection, checkpoint encryption and archive extraction against
the tools and libraries a user would otherwise reach for."""
from __future__ import annotations

import contextlib
import io
import os
import shutil
import subprocess
import tarfile
import tempfile
import zipfile
from typing import List

from harness import Row, compare, optional_import, skipped

MB = 1024 * 1024


def random_file(folder: str, size: int) -> str:
    path = os.path.join(folder, f"random_{size // MB}mb.bin")
    with open(path, "wb") as out:
        chunk = os.urandom(min(size, 16 * MB))
        written = 0
        while written < size:
            out.write(chunk[: size - written])
            written += len(chunk)
    return path


def detection(quick: bool) -> List[Row]:
    module = optional_import("orvane.common.framework_detection")
    if module is None:
        return [skipped("detection", "orvane.common.framework_detection not available")]
    detector = module.FrameworkDetector
    candidates = list(detector.FRAMEWORKS_TO_MAGIC_STRINGS_MAPPING.values())

    def native(path: str):
        with contextlib.redirect_stdout(io.StringIO()):
            detector.detect_framework(path)

    def pipeline(path: str):
        # One strings|grep pair per candidate, as a shell user would run it.
        for magic in candidates:
            pattern = "\\|".join(magic)
            strings = subprocess.Popen(["strings", path], stdout=subprocess.PIPE)
            subprocess.run(["grep", pattern], stdin=strings.stdout, stdout=subprocess.DEVNULL)
            strings.stdout.close()
            strings.wait()

    def read_once(path: str):
        subprocess.run(f"cat '{path}' > /dev/null", shell=True, check=True)

    sizes = [(1, 5), (100, 3)] if quick else [(1, 5), (100, 3), (1024, 1)]
    rows = []
    with tempfile.TemporaryDirectory(prefix="orvane_bench_") as folder:
        for size_mb, trials in sizes:
            path = random_file(folder, size_mb * MB)
            label = f"{size_mb} MB, no match"
            rows.append(compare("detection", f"detect_framework ({label})", lambda: native(path),
                                "strings|grep per candidate", lambda: pipeline(path),
                                trials=trials))
            # Both sides of this row take about one read of the file, so more
            # trials cost little and steady the ratio on a busy machine.
            rows.append(compare("detection", f"detect_framework ({label})", lambda: native(path),
                                "cat file > /dev/null", lambda: read_once(path),
                                trials=max(trials, 9)))
            os.remove(path)
    return rows


def encryption(quick: bool) -> List[Row]:
    module = optional_import("orvane.common.data_interface.files_data_interface")
    fernet_module = optional_import("cryptography.fernet")
    if module is None or fernet_module is None:
        return [skipped("encryption", "files_data_interface or cryptography not available")]
    files = module.FilesDataInterface
    key = module.CHECKPOINTS_ENCRYPTION_KEY
    fernet = fernet_module.Fernet(key)
    rows = []
    for size_mb, trials in [(1, 7), (100, 3)]:
        data = os.urandom(size_mb * MB)
        token = files.encrypt_file(data)
        rows.append(compare("encryption", f"encrypt_file {size_mb} MB",
                            lambda: files.encrypt_file(data), "cryptography Fernet.encrypt",
                            lambda: fernet.encrypt(data), trials=trials))
        rows.append(compare("encryption", f"decrypt_file {size_mb} MB",
                            lambda: files.decrypt_file(token), "cryptography Fernet.decrypt",
                            lambda: fernet.decrypt(token), trials=trials))
    return rows


def saved_model_like_folder(root: str) -> str:
    model = os.path.join(root, "saved_model")
    os.makedirs(os.path.join(model, "variables"))
    os.makedirs(os.path.join(model, "assets"))
    with open(os.path.join(model, "saved_model.pb"), "wb") as out:
        out.write(os.urandom(4 * MB))
    with open(os.path.join(model, "variables", "variables.data-00000-of-00001"), "wb") as out:
        # Weights compress somewhat: half random, half zeros.
        out.write(os.urandom(20 * MB) + bytes(20 * MB))
    with open(os.path.join(model, "variables", "variables.index"), "wb") as out:
        out.write(os.urandom(16 * 1024))
    for i in range(20):
        with open(os.path.join(model, "assets", f"vocab_{i}.txt"), "w") as out:
            out.write("token\n" * 2000)
    return model


def archives(quick: bool) -> List[Row]:
    module = optional_import("orvane.common.data_interface.files_data_interface")
    if module is None:
        return [skipped("archives", "files_data_interface not available")]
    files = module.FilesDataInterface
    rows = []
    with tempfile.TemporaryDirectory(prefix="orvane_bench_") as folder:
        model = saved_model_like_folder(folder)
        zip_path = shutil.make_archive(os.path.join(folder, "model"), "zip", folder, "saved_model")
        tar_path = shutil.make_archive(os.path.join(folder, "model"), "gztar", folder,
                                       "saved_model")
        shutil.rmtree(model)

        def ours(path: str):
            shutil.rmtree(files.extract_and_ensure_folder_structure(source_path=path))

        def python_zip():
            target = tempfile.mkdtemp()
            with zipfile.ZipFile(zip_path) as archive:
                archive.extractall(target)
            shutil.rmtree(target)

        def python_tar():
            target = tempfile.mkdtemp()
            with tarfile.open(tar_path) as archive:
                archive.extractall(target, filter="data")
            shutil.rmtree(target)

        rows.append(compare("archives", "extract .zip (SavedModel-like, 44 MB)",
                            lambda: ours(zip_path), "zipfile.extractall", python_zip, trials=5))
        rows.append(compare("archives", "extract .tar.gz (SavedModel-like, 44 MB)",
                            lambda: ours(tar_path), "tarfile.extractall", python_tar, trials=5))
    return rows
