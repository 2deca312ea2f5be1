#!/usr/bin/python3
"""The configurations the generator writes, put through the checks the core
makes when it loads a file (fakes/mihomo_check.py, the same code the stand-in
core runs). CTest runs it as "config_check":

    check_configs.py UNIT_TESTS_BINARY

It runs the generator's read-back, shape, fixture and fuzz-seed unit tests
and the node import's sequence tests with ZARN_CONFIG_OUT set, so each case
leaves NAME.in.yaml and NAME.out.yaml (and NAME.must) in a temporary folder,
then checks:
  - NAME.must: the input and the output both load;
  - otherwise: the output loads whenever the input does.
"""
import glob
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fakes.mihomo_check import check_text  # noqa: E402

TESTS = "EngineReadBack.*:GeneratorShapes.*:GeneratorFixtures.*:ImportKeepsCore.*"


def read(path):
    with open(path, encoding="utf-8", errors="surrogateescape") as f:
        return f.read()


def main(argv):
    if len(argv) != 1:
        print(__doc__, file=sys.stderr)
        return 2
    with tempfile.TemporaryDirectory(prefix="zarn-config-check-") as out:
        env = dict(os.environ, ZARN_CONFIG_OUT=out)
        run = subprocess.run([argv[0], f"--gtest_filter={TESTS}", "--gtest_brief=1"], env=env,
                             capture_output=True, text=True)
        if run.returncode != 0:
            print(run.stdout[-4000:], run.stderr[-4000:], sep="\n")
            print("config_check: the unit tests that write the cases failed")
            return 1
        faults, loadable, skipped = [], 0, []
        cases = sorted(glob.glob(os.path.join(out, "*.in.yaml")))
        for path in cases:
            name = os.path.basename(path)[:-len(".in.yaml")]
            must = os.path.exists(os.path.join(out, name + ".must"))
            refused_in = check_text(read(path))
            refused_out = check_text(read(os.path.join(out, name + ".out.yaml")))
            if must and refused_in:
                faults.append(f"{name}: the input must load but the core refuses it: {refused_in}")
            elif refused_in:
                skipped.append(f"{name}: {refused_in}")
            elif refused_out:
                faults.append(f"{name}: the input loads, the generated file does not: {refused_out}")
            else:
                loadable += 1
        print(f"config_check: {len(cases)} cases, {loadable} loadable inputs whose outputs load, "
              f"{len(skipped)} inputs the core refuses anyway")
        for line in skipped:
            print("  input refused:", line)
        for line in faults:
            print("FAULT", line)
        if not cases:
            print("config_check: no case was written: the harness is broken")
            return 1
        return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
