"""Test side of the fake Mihomo core: installs it in a box, flips its switches."""
import json
import os

# The core in the box: a launcher for fakes/mihomo.py from the box's read-only
# view of this folder, so it keeps working wherever the daemon copies it. Its
# compiled modules go to the box's cache (box_init.PYCACHE), as every start
# would otherwise compile them again.
LAUNCHER = """#!/usr/bin/python3
import sys
sys.dont_write_bytecode, sys.pycache_prefix = False, "/run/zarn-box/pycache"
sys.path.insert(0, "/run/zarn-box/e2e")
from fakes.mihomo import main
sys.exit(main(sys.argv[1:]))
"""


def controller_log(box):
    """Controller requests the fake core in BOX served (any run, also one
    the daemon installed itself), oldest first; each with its "start" and,
    once answered, "end" time (seconds since the epoch)."""
    try:
        with open(box.share("fake-mihomo-api.jsonl"), encoding="utf-8") as f:
            entries = [json.loads(line) for line in f]
    except FileNotFoundError:
        return []
    try:
        with open(box.share("fake-mihomo-api-ends.jsonl"), encoding="utf-8") as f:
            ends = {e["id"]: e["end"] for e in map(json.loads, f)}
    except FileNotFoundError:
        ends = {}
    for e in entries:
        if e.get("id") in ends:
            e["end"] = ends[e["id"]]
    return entries


class FakeCore:
    """The fake core installed at PATH in BOX."""

    def __init__(self, box, path):
        self.box, self.path = box, path
        box.write_text(path, LAUNCHER, mode=0o755)

    def control(self, **settings):
        """Sets its switches (see fakes/mihomo.py), e.g. fail="config". A
        core that waits on them reads the file again: it is replaced whole."""
        path = self.box.share("fake-mihomo.json")
        with open(path + ".new", "w") as f:
            json.dump(settings, f)
        os.replace(path + ".new", path)

    def api_log(self):
        return controller_log(self.box)

    def runs(self, event=None):
        """What its runs recorded (fakes/mihomo_life.py), oldest first."""
        try:
            with open(self.box.share("fake-mihomo-runs.jsonl"), encoding="utf-8") as f:
                entries = [json.loads(line) for line in f]
        except FileNotFoundError:
            return []
        return [e for e in entries if event is None or e["event"] == event]
