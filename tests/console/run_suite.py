"""Runs the browser suite for CTest, the way tests/e2e/run_suite.py runs the
black-box suite: pytest on this folder with $ZARN_E2E_JOBS workers (or one
per processor up to 8; each worker has its own browser, each test its own
box); an empty collection fails."""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))

import run_suite  # noqa: E402

if __name__ == "__main__":
    sys.exit(run_suite.main(HERE, "console", per_core=1))
