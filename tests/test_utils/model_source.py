"""The local model source: test models and sample images served over HTTP on 127.0.0.1.

The suites fetch their models and images by URL, as they would from a model
bucket. Here the files are generated at test time (small architectures with
untrained weights, a synthetic detector and synthetic photographs) into a
cache folder, and an HTTP server on a free port of 127.0.0.1 serves them.

Addresses::

    model_url("return_model_input.onnx")                      # public model bucket
    model_url("models_for_platform_testing/segmentation_models/onnx/decoder.onnx",
              bucket=RESEARCH_BUCKET)                         # research model bucket
    bucket_address()              # "http://127.0.0.1:PORT/public", no trailing slash
    sample_image_urls()           # {"cat": url, "person,potted plant": url, "dog": url}
    local_path("yolov5m.onnx")    # the generated file itself, without HTTP

The first call of one of these starts the process-wide server (stopped when
the process exits); `ModelSourceServer` is the same server as a context
manager for tests that want their own. A file is generated the first time it
is asked for: the server builds its whole group (see `source_models`) in a
child interpreter, so heavy frameworks stay out of the asking process. Built
groups are cached on disk, one folder per version of their generator, and
reused by every later process.

Settings:

    ORVANE_TEST_MODEL_SOURCE  base address of another source with the same layout
                              (<base>/public/..., <base>/research/..., <base>/images/...);
                              when set, no server is started
    ORVANE_TEST_MODEL_CACHE   cache folder (default: a private folder of this user
                              under the system's temporary folder)

Command line::

    python -m tests.test_utils.model_source generate [GROUP ...]   # build (all) groups
    python -m tests.test_utils.model_source serve                  # serve until Ctrl-C
"""
import argparse
import atexit
import fcntl
import hashlib
import importlib
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from contextlib import contextmanager
from functools import partial
from http.server import SimpleHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from typing import Dict, Iterable, Iterator, Optional
from urllib.parse import unquote, urlsplit

from tests.test_utils.source_models import FILE_GROUPS, GROUPS
from tests.test_utils.source_models.tensorrt_engines import stand_in_writer

SOURCE_ENV = "ORVANE_TEST_MODEL_SOURCE"
CACHE_ENV = "ORVANE_TEST_MODEL_CACHE"

PUBLIC_BUCKET = "public"
RESEARCH_BUCKET = "research"
IMAGE_HOST = "images"

# Expected labels -> sample image file, in the order the detection checks use.
SAMPLE_IMAGES = {
    "cat": "cat.jpg",
    "person,potted plant": "person_potted_plant.jpg",
    "dog": "dog.jpg",
}

# Every group's files depend on these sources besides the group's own module.
_PACKAGE_DIR = Path(__file__).resolve().parent
_SOURCE_MODELS_DIR = _PACKAGE_DIR / "source_models"
# What every builder may run besides its own modules; the test-model writers
# (model_writers/) serve builders too, so a changed writer rebuilds the groups.
_SHARED_GENERATOR_SOURCES = (_SOURCE_MODELS_DIR / "__init__.py",
                             _PACKAGE_DIR / "onnx_to_openvino.py",
                             _PACKAGE_DIR / "atomic_files.py",
                             _PACKAGE_DIR.parent / "stand_ins" / "stand_in_engines.py",
                             *sorted((_PACKAGE_DIR / "model_writers").glob("*.py")))
# The folder holding the `tests` package, put on the path of builder children.
_PROJECT_ROOT = str(_PACKAGE_DIR.parent.parent)
BUILD_TIMEOUT_SECONDS = 600
# Other versions of a group unused for this long are removed when a group is built.
UNUSED_VERSION_SECONDS = 2 * 24 * 3600


class ModelSourceError(RuntimeError):
    """A file of the model source could not be generated or served."""


def _private_folder(path: Path) -> Path:
    """Creates `path` for this user alone, or checks that an existing one is ours."""
    path.mkdir(mode=0o700, parents=True, exist_ok=True)
    info = os.lstat(path)
    if not stat.S_ISDIR(info.st_mode) or info.st_uid != os.getuid():
        raise ModelSourceError(f"{path} is not a folder owned by this user")
    return path


# The cache folder without the setting: under the temporary folder as the process found
# it, not under one that a test makes the temporary location for a while.
_DEFAULT_CACHE = Path(tempfile.gettempdir()) / f"orvane-test-models-{os.getuid()}"


def cache_location() -> Path:
    """Where the cache folder is, made yet or not: the setting, else a folder of this
    user under the temporary folder."""
    configured = os.environ.get(CACHE_ENV)
    return Path(configured) if configured else _DEFAULT_CACHE


def cache_root() -> Path:
    """The cache folder, made private to this user when missing."""
    return _private_folder(cache_location())


def group_folder(group: str, root: Optional[Path] = None) -> Path:
    """Where `group` is (or will be) built: one folder per version of its generator, so a
    changed builder never serves stale files and checkouts of different versions can
    share one cache."""
    if group not in GROUPS:
        raise ModelSourceError(f"unknown model group {group!r}; known: {', '.join(GROUPS)}")
    digest = hashlib.sha256()
    modules = (GROUPS[group].module, *GROUPS[group].uses)
    for source in (*_SHARED_GENERATOR_SOURCES,
                   *(_SOURCE_MODELS_DIR / f"{module}.py" for module in modules)):
        digest.update(source.read_bytes())
    return (root or cache_root()) / f"{group}-{digest.hexdigest()[:16]}"


@contextmanager
def _group_lock(folder: Path) -> Iterator[None]:
    """Serialises building one group folder across threads and processes."""
    with open(f"{folder}.lock", "w") as lock_file:
        fcntl.flock(lock_file, fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(lock_file, fcntl.LOCK_UN)


def ensure_group(group: str, root: Optional[Path] = None) -> Path:
    """Builds `group` unless it is in the cache already; returns its folder, which holds
    the group's files under their relative paths ("public/...")."""
    folder = group_folder(group, root)
    if folder.is_dir():
        _mark_used(folder)
        return folder
    with _group_lock(folder):
        if folder.is_dir():
            return folder
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join(
            [_PROJECT_ROOT] + [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p])
        command = [sys.executable, "-m", "tests.test_utils.model_source", "build", group,
                   "--into", str(folder)]
        try:
            done = subprocess.run(command, capture_output=True, text=True, env=env,
                                  timeout=BUILD_TIMEOUT_SECONDS)
        except subprocess.TimeoutExpired as err:
            raise ModelSourceError(f"building the {group} models took longer than "
                                   f"{BUILD_TIMEOUT_SECONDS} s") from err
        if done.returncode != 0 or not folder.is_dir():
            tail = "\n".join((done.stdout + done.stderr).strip().splitlines()[-15:])
            raise ModelSourceError(f"building the {group} models failed:\n{tail}")
    _prune_other_versions(group, folder)
    return folder


def _mark_used(folder: Path) -> None:
    try:
        os.utime(folder)
    except OSError:
        pass


def _prune_other_versions(group: str, current: Path) -> None:
    """Removes versions of `group` that no process has used for a while: a checkout of
    another version that still uses its own keeps it."""
    cutoff = time.time() - UNUSED_VERSION_SECONDS
    for other in current.parent.glob(f"{group}-*"):
        if other != current and other.is_dir() and other.stat().st_mtime < cutoff:
            shutil.rmtree(other, ignore_errors=True)
            Path(f"{other}.lock").unlink(missing_ok=True)


def _build_group_here(group: str, folder: Path) -> None:
    """Writes every file of `group` into a staging folder and renames it to `folder`."""
    spec = GROUPS[group]
    # Left behind by a builder that crashed.
    for stale in folder.parent.glob(f".staging-{folder.name}-*"):
        shutil.rmtree(stale, ignore_errors=True)
    staging = Path(tempfile.mkdtemp(prefix=f".staging-{folder.name}-", dir=folder.parent))
    try:
        for relative in spec.files:
            (staging / relative).parent.mkdir(parents=True, exist_ok=True)
        module = importlib.import_module(f"tests.test_utils.source_models.{spec.module}")
        getattr(module, spec.function)(str(staging))
        missing = [relative for relative in spec.files if not (staging / relative).is_file()]
        if missing:
            raise ModelSourceError(f"the {group} builder did not write {', '.join(missing)}")
        staging.chmod(0o755)
        os.rename(staging, folder)
    finally:
        shutil.rmtree(staging, ignore_errors=True)


def available_groups() -> Iterable[str]:
    """The groups this machine can build: the stand-in engines need their writer."""
    return [name for name in GROUPS if name != "tensorrt" or stand_in_writer() is not None]


def generate(groups: Optional[Iterable[str]] = None, root: Optional[Path] = None) -> Path:
    """Builds the given groups (default: every available one) in parallel child
    interpreters; returns the cache root."""
    root = root or cache_root()
    names = list(groups) if groups is not None else list(available_groups())
    with ThreadPoolExecutor(max_workers=max(1, len(names))) as pool:
        list(pool.map(partial(ensure_group, root=root), names))
    return root


def local_path(name: str, bucket: str = PUBLIC_BUCKET) -> Path:
    """The generated file behind `model_url(name, bucket)`, built when missing."""
    relative = f"{bucket}/{unquote(name.lstrip('/'))}"
    if relative not in FILE_GROUPS:
        raise ModelSourceError(f"the model source has no {relative}")
    return ensure_group(FILE_GROUPS[relative]) / relative


class _SourceRequestHandler(SimpleHTTPRequestHandler):
    """Serves the generated groups (built on first request) and any other file of the
    cache folder."""

    def _resolve(self) -> bool:
        """Builds the group of the requested file if needed; false after an error reply."""
        self.group_file = None
        relative = unquote(urlsplit(self.path).path).lstrip("/")
        group = FILE_GROUPS.get(relative)
        if group is None:
            return True
        try:
            self.group_file = str(ensure_group(group, Path(self.directory)) / relative)
        except Exception as err:
            self.send_error(503, f"could not generate {relative}", str(err))
            return False
        return True

    def translate_path(self, path: str) -> str:
        return self.group_file or super().translate_path(path)

    def do_GET(self) -> None:
        if self._resolve():
            super().do_GET()

    def do_HEAD(self) -> None:
        if self._resolve():
            super().do_HEAD()

    def log_message(self, format: str, *args) -> None:
        pass


class ModelSourceServer:
    """The HTTP server of the model source on a free port of 127.0.0.1.

    Use as a context manager, or call `start` and `stop`."""

    def __init__(self, root: Optional[Path] = None):
        self.root = Path(root) if root else cache_root()
        self._server: Optional[ThreadingHTTPServer] = None
        self._thread: Optional[threading.Thread] = None

    @property
    def address(self) -> str:
        """The base address, "http://127.0.0.1:PORT", without a trailing slash."""
        if self._server is None:
            raise ModelSourceError("the model source server is not running")
        host, port = self._server.server_address[:2]
        return f"http://{host}:{port}"

    def start(self) -> "ModelSourceServer":
        """Starts serving in a background thread; returns the server."""
        if self._server is None:
            handler = partial(_SourceRequestHandler, directory=str(self.root))
            self._server = ThreadingHTTPServer(("127.0.0.1", 0), handler)
            self._server.daemon_threads = True
            self._thread = threading.Thread(target=self._server.serve_forever,
                                            name="model-source-server", daemon=True)
            self._thread.start()
        return self

    def stop(self) -> None:
        """Stops serving and closes the port."""
        if self._server is not None:
            self._server.shutdown()
            self._server.server_close()
            self._thread.join()
            self._server = self._thread = None

    def __enter__(self) -> "ModelSourceServer":
        return self.start()

    def __exit__(self, *exc_info) -> None:
        self.stop()


_shared_server: Optional[ModelSourceServer] = None
_shared_lock = threading.Lock()


def shared_server() -> ModelSourceServer:
    """The process-wide server, started on first use and stopped when the process exits."""
    global _shared_server
    with _shared_lock:
        if _shared_server is None:
            _shared_server = ModelSourceServer().start()
            atexit.register(_shared_server.stop)
        return _shared_server


def base_address() -> str:
    """The source's base address: the setting, else the local server's."""
    configured = os.environ.get(SOURCE_ENV)
    return configured.rstrip("/") if configured else shared_server().address


def bucket_address(bucket: str = PUBLIC_BUCKET) -> str:
    """The address of one bucket of the source, without a trailing slash."""
    return f"{base_address()}/{bucket}"


def model_url(name: str, bucket: str = PUBLIC_BUCKET) -> str:
    """The address of the object `name` (a key such as "yolov5m.onnx") in `bucket`."""
    return f"{bucket_address(bucket)}/{name.lstrip('/')}"


def sample_image_urls() -> Dict[str, str]:
    """Expected labels ("person,potted plant") -> address of that sample image."""
    return {labels: model_url(name, IMAGE_HOST) for labels, name in SAMPLE_IMAGES.items()}


def main(argv: Optional[Iterable[str]] = None) -> None:
    """The command line: generate, serve, or (for builder children) build one group."""
    parser = argparse.ArgumentParser(prog="python -m tests.test_utils.model_source",
                                     description="Generate or serve the local model source.")
    commands = parser.add_subparsers(dest="command", required=True)
    generate_command = commands.add_parser("generate", help="build model groups into the cache")
    generate_command.add_argument("groups", nargs="*", metavar="GROUP")
    commands.add_parser("serve", help="serve the source until interrupted")
    build_command = commands.add_parser("build", help=argparse.SUPPRESS)
    build_command.add_argument("group", choices=list(GROUPS))
    build_command.add_argument("--into", required=True)
    args = parser.parse_args(argv)

    if args.command == "build":
        _build_group_here(args.group, Path(args.into))
    elif args.command == "generate":
        started = time.monotonic()
        root = generate(args.groups or None)
        print(f"model source ready in {time.monotonic() - started:.1f} s: {root}")
    else:
        with ModelSourceServer() as server:
            print(f"serving {server.root} at {server.address} (Ctrl-C stops)")
            try:
                while True:
                    time.sleep(3600)
            except KeyboardInterrupt:
                pass


if __name__ == "__main__":
    main()
