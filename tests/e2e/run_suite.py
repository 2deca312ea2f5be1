"""Runs the black-box suite for CTest: pytest on this folder, where an empty
collection (pytest's exit status 5) is a broken harness and fails loudly."""
import os
import subprocess
import sys

NO_TESTS_COLLECTED = 5


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    rc = subprocess.call([sys.executable, "-m", "pytest", "-q", here, *sys.argv[1:]], env=env)
    if rc == NO_TESTS_COLLECTED:
        print("e2e: pytest collected no tests: the harness is broken", file=sys.stderr)
        return 1
    return rc


if __name__ == "__main__":
    sys.exit(main())
