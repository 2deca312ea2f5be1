"""Runs the black-box suite for CTest: pytest on this folder, where an empty
collection (pytest's exit status 5) is a broken harness and fails loudly.

Each test has its own box, so the tests run in parallel (pytest-xdist), two
workers per processor up to 8, or $ZARN_E2E_JOBS workers; each test's time
goes to pytest-<name>.xml in the working folder. ZARN_E2E_JOBS=1, or
a missing xdist, runs them one after another (easier to debug)."""
import importlib.util
import os
import subprocess
import sys

NO_TESTS_COLLECTED = 5
MAX_DEFAULT_JOBS = 8


def parallel_args(per_core):
    jobs = os.environ.get("ZARN_E2E_JOBS", "")
    # The processors this process may run on (taskset, a container's cpuset),
    # not every processor of the machine.
    # Two workers per processor: a box spends most of its time waiting (on
    # time-outs, on the daemon, on its fakes), not computing.
    cores = len(os.sched_getaffinity(0)) or 1
    count = int(jobs) if jobs.isdigit() else min(per_core * cores, MAX_DEFAULT_JOBS)
    if count <= 1:
        return []
    if importlib.util.find_spec("xdist") is None:
        print("e2e: pytest-xdist is missing; running the tests one after another", file=sys.stderr)
        return []
    return ["-n", str(count)]


def main(folder=os.path.dirname(os.path.abspath(__file__)), name="e2e", per_core=2):
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    rc = subprocess.call([sys.executable, "-m", "pytest", "-q", "--durations=10", f"--junitxml=pytest-{name}.xml",
                          *parallel_args(per_core), folder,
                          *sys.argv[1:]],
                         env=env)
    if rc == NO_TESTS_COLLECTED:
        print(f"{name}: pytest collected no tests: the harness is broken", file=sys.stderr)
        return 1
    return rc


if __name__ == "__main__":
    sys.exit(main())
