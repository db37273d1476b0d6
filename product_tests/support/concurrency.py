"""One loaded model driven from several threads at once: each thread predicts
on its own input and checks that it gets its own answer back."""
import threading
import time
from typing import Callable, List, Sequence, Tuple

import numpy as np

THREADS = 8


def distinct_inputs(shape: Sequence[int], count: int = THREADS) -> List[np.ndarray]:
    """`count` float32 arrays of `shape` that differ from one another everywhere."""
    ramp = np.arange(int(np.prod(shape)), dtype=np.float32).reshape(shape) / 10
    return [np.full(shape, 0.25 * (i + 1), np.float32) + ramp for i in range(count)]


def predict_together(predict: Callable[[np.ndarray], np.ndarray], inputs: Sequence[np.ndarray],
                     seconds: float) -> Tuple[int, int, List[str]]:
    """Runs `predict` on one thread per input for `seconds`; returns (calls,
    wrong answers, errors)."""
    expected = [predict(x) for x in inputs]
    for i in range(1, len(inputs)):
        assert not np.allclose(expected[i], expected[0]), "inputs must give distinct outputs"
    counts = [[0, 0] for _ in inputs]
    errors: List[str] = []
    start = threading.Barrier(len(inputs))
    deadline = time.monotonic() + seconds

    def worker(i):
        start.wait()
        try:
            while time.monotonic() < deadline:
                counts[i][0] += 1
                if not np.array_equal(predict(inputs[i]), expected[i]):
                    counts[i][1] += 1
        except Exception as error:  # noqa: BLE001 - reported by the test
            errors.append(repr(error))

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(len(inputs))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return sum(c[0] for c in counts), sum(c[1] for c in counts), errors


def benchmark_while_predicting(model, x: np.ndarray, others: int = 3, **benchmark) -> List[str]:
    """Runs `model.benchmark(**benchmark)` while `others` threads keep
    predicting on `x`; returns the errors the predicting threads met."""
    stop = threading.Event()
    failures: List[str] = []

    def keep_predicting():
        while not stop.is_set():
            try:
                model.predict(x)
            except Exception as error:  # noqa: BLE001 - reported by the test
                failures.append(repr(error))
                return

    threads = [threading.Thread(target=keep_predicting) for _ in range(others)]
    for thread in threads:
        thread.start()
    try:
        model.benchmark(**benchmark)
    finally:
        stop.set()
        for thread in threads:
            thread.join()
    return failures
