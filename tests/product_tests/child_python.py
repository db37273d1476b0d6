"""Runs a snippet in a fresh interpreter: process-wide state (logging
configuration, the CUDA context, which optional libraries loaded) starts
clean, and the GPU stand-ins can be put on the path of that child alone."""
import os
import subprocess
import sys
import tempfile
import textwrap
from typing import Dict, Optional, Sequence

STAND_INS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "stand_ins")


def run_python(code: str, *, home: Optional[str] = None, stand_ins: bool = False,
               env: Optional[Dict[str, str]] = None, argv: Sequence[str] = (),
               timeout: float = 60, check: bool = True) -> subprocess.CompletedProcess:
    child_env = dict(os.environ)
    child_env["HOME"] = home or tempfile.mkdtemp(prefix="orvane_home_")
    paths = [p for p in child_env.get("PYTHONPATH", "").split(os.pathsep) if p]
    if stand_ins:
        paths.insert(0, STAND_INS)
    child_env["PYTHONPATH"] = os.pathsep.join(paths)
    child_env.update(env or {})
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code), *argv],
                          capture_output=True, text=True, timeout=timeout, env=child_env)
    if check and done.returncode != 0:
        raise AssertionError(f"child failed ({done.returncode}):\n{done.stdout}\n{done.stderr}")
    return done
