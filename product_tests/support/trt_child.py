"""Child processes for the TensorRT tests: a snippet runs with the tensorrt
and pycuda.driver stand-ins on its path after a prelude of helpers, and
reports its results with `say`, on lines of their own, so the log's console
lines never mix with them."""
import textwrap
from typing import Dict, List, Optional

from tests.test_utils.child_python import GPU_MACHINE, run_python

PRELUDE = """
import os, tempfile
import numpy as np
import stand_in_engines as se
folder = tempfile.mkdtemp()
def engine_file(name, serialized, pickled=True):
    path = os.path.join(folder, name)
    return (se.write_pickled if pickled else se.write_native)(path, serialized)
def say(*values):
    print("::", *values, flush=True)
def error_of(call):
    try:
        call()
    except Exception as error:
        return error
    raise AssertionError("no error raised")
"""


def run_with_stand_ins(code: str, env: Optional[Dict[str, str]] = None) -> List[str]:
    """What the snippet `code` said, line by line."""
    out = run_python(PRELUDE + textwrap.dedent(code), stand_ins=True,
                     env={**GPU_MACHINE, **(env or {})}).stdout
    return [line[3:] for line in out.splitlines() if line.startswith(":: ")]
