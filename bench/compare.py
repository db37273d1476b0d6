"""Sets two stored runs side by side: for each row present in both, the
ratio of each run and how it moved.

    .venv/bin/python bench/compare.py bench/results/OLD.json bench/results/NEW.json
"""
from __future__ import annotations

import json
import math
import sys


def rows_by_key(path: str) -> dict:
    with open(path) as results:
        run = json.load(results)
    return {(row["group"], row["subject"], row["baseline"]): row for row in run["rows"]}


def main(old_path: str, new_path: str) -> int:
    old, new = rows_by_key(old_path), rows_by_key(new_path)
    print(f"{'group':<15} {'subject':<50} {'baseline':<36} {'old':>7} {'new':>7} {'change':>8}")
    for key, row in new.items():
        if key not in old:
            continue
        before, after = old[key]["ratio"], row["ratio"]
        change = "" if math.isnan(before) or math.isnan(after) or before == 0 else \
            f"{(after / before - 1) * 100:+.1f}%"
        print(f"{key[0]:<15} {key[1]:<50} {key[2]:<36} {before:>7.3f} {after:>7.3f} {change:>8}")
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1], sys.argv[2]))
