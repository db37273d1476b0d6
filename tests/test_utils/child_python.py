"""Runs a snippet in a fresh interpreter: process-wide state (logging
configuration, the CUDA context, which optional libraries loaded) starts
clean, and the GPU stand-ins can be put on the path of that child alone."""
import os
import re
import subprocess
import sys
import tempfile
import textwrap
from typing import Dict, Optional, Sequence

from tests.test_utils import model_source

# What importing the package itself prints: on Jetson boards the board's
# statistics (JSON over several lines, closed by a "}" of its own), the banner
# through the package logger's console handler and, on GPU machines without
# TensorRT, the notice.
IMPORT_LINES = re.compile(
    r"^(Jetson stats: \{\n(?:.*\n)*?\}"
    r"|.* -INFO- Orvane was successfully imported with \d+ CPUS and \d+ GPUS\."
    r"|GPU initialization: TensorRT is not installed\. CUDA will not be initialized for the "
    r"current Orvane session\.)\n", re.MULTILINE)

STAND_INS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "stand_ins")

# The two machines the stand-ins can describe (see stand_in_knobs): an
# ordinary GPU machine without the Jetson statistics library, and a Jetson
# board whose statistics service answers. Tests add figures to a copy.
GPU_MACHINE = {"ORVANE_STANDIN_JETSON": "0"}
JETSON_BOARD = {"ORVANE_STANDIN_JETSON": "1", "ORVANE_STANDIN_JTOP_OK": "1"}


def run_python(code: str, *, home: Optional[str] = None, stand_ins: bool = False,
               env: Optional[Dict[str, str]] = None, argv: Sequence[str] = (),
               timeout: float = 60, check: bool = True,
               keep_import_lines: bool = False) -> subprocess.CompletedProcess:
    """Runs `code` in a child interpreter. The child has a temporary folder of its own
    and, without a `home`, a home of its own (its log folder goes there); both are
    removed when it ends, with whatever it or the product left in them. Unless
    `keep_import_lines`, the lines the package prints on import are dropped from its
    stdout, so tests see what the snippet itself printed."""
    # Stand-in knobs come from the test alone, never from the calling shell.
    child_env = {k: v for k, v in os.environ.items() if not k.startswith("ORVANE_STANDIN_")}
    paths = [p for p in child_env.get("PYTHONPATH", "").split(os.pathsep) if p]
    if stand_ins:
        paths.insert(0, STAND_INS)
    child_env["PYTHONPATH"] = os.pathsep.join(paths)
    # The child uses this process's shared model cache, not one in its own temporary folder.
    child_env.setdefault(model_source.CACHE_ENV, str(model_source.cache_location()))
    with tempfile.TemporaryDirectory(prefix="orvane_child_") as scratch:
        own_temporary, own_home = os.path.join(scratch, "tmp"), os.path.join(scratch, "home")
        os.mkdir(own_temporary)
        os.mkdir(own_home)
        child_env["TMPDIR"] = own_temporary
        child_env["HOME"] = home or own_home
        child_env.update(env or {})
        done = subprocess.run([sys.executable, "-c", textwrap.dedent(code), *argv],
                              capture_output=True, text=True, timeout=timeout, env=child_env)
    if not keep_import_lines:
        done.stdout = IMPORT_LINES.sub("", done.stdout)
    if check and done.returncode != 0:
        raise AssertionError(f"child failed ({done.returncode}):\n{done.stdout}\n{done.stderr}")
    return done


# For children that load TensorFlow: no CUDA probing, no informational log.
QUIET_TENSORFLOW = {"TF_CPP_MIN_LOG_LEVEL": "3", "CUDA_VISIBLE_DEVICES": ""}

# The folder that holds the `tests` package of this checkout.
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def call_in_child(module: str, function: str, *args, env: Optional[Dict[str, str]] = None,
                  timeout: float = 60) -> subprocess.CompletedProcess:
    """Runs `module.function(*args)` (arguments given by their repr) in a child
    interpreter that imports the `tests` package from this checkout."""
    arguments = ", ".join(repr(argument) for argument in args)
    return run_python(f"import sys\nsys.path.insert(0, {ROOT!r})\n"
                      f"from {module} import {function}\n{function}({arguments})",
                      env=env, timeout=timeout)

