"""OpenWrt config files for the uci stand-in: the file format, and packages
whose changes are staged in a save dir until commit (see uci_cli.py).

Packages are files in the config dir. Staged changes are one JSON line each
in <savedir>/<package>, replayed on every load; commit writes the file in
uci's own layout and drops them.
"""
import fcntl
import json
import os
import re
import zlib

NAME_RE = re.compile(r"^[A-Za-z0-9_]+$")
PACKAGE_RE = re.compile(r"^[A-Za-z0-9_-]+$")
NOT_FOUND = "Entry not found"
INVALID = "Invalid argument"


class UciError(Exception):
    """A failure, printed as "uci: <reason>"."""


class Section:
    def __init__(self, name, type_, anonymous):
        self.name, self.type, self.anonymous = name, type_, anonymous
        self.options = {}  # name -> str or list of str, in insertion order


# ---- file format ---------------------------------------------------------

def tokenize(line, lineno):
    """Splits one config line into words (quotes, escapes, # comments)."""
    words, i, n = [], 0, len(line)
    while i < n:
        if line[i].isspace():
            i += 1
            continue
        if line[i] == "#":
            break
        word = []
        while i < n and not line[i].isspace():
            c = line[i]
            if c in "'\"":
                end = i + 1
                while end < n and line[end] != c:
                    if c == '"' and line[end] == "\\" and end + 1 < n:
                        word.append(line[end + 1])
                        end += 2
                        continue
                    word.append(line[end])
                    end += 1
                if end >= n:
                    raise UciError(f"Parse error (unterminated quote) at line {lineno}")
                i = end + 1
            elif c == "\\" and i + 1 < n:
                word.append(line[i + 1])
                i += 2
            else:
                word.append(c)
                i += 1
        words.append("".join(word))
    return words


def anon_name(index, section):
    text = section.type + "".join(
        k + (" ".join(v) if isinstance(v, list) else v) for k, v in section.options.items())
    return "cfg%02x%04x" % (index & 0xFF, zlib.crc32(text.encode()) & 0xFFFF)


def parse(text):
    sections, current = [], None
    for lineno, line in enumerate(text.splitlines(), 1):
        words = tokenize(line, lineno)
        if not words:
            continue
        kw = words[0]
        if kw == "package":
            continue
        if kw == "config" and len(words) in (2, 3):
            current = Section(words[2] if len(words) == 3 else None, words[1], len(words) == 2)
            sections.append(current)
        elif kw in ("option", "list") and len(words) == 3 and current is not None:
            name, value = words[1], words[2]
            if kw == "option":
                current.options[name] = value
            else:
                old = current.options.get(name)
                current.options[name] = (old if isinstance(old, list) else []) + [value]
        else:
            raise UciError(f"Parse error (invalid command) at line {lineno}")
    for index, s in enumerate(sections):
        if s.anonymous:
            s.name = anon_name(index, s)
    return sections


def quote(value):
    return "'" + value.replace("'", "'\\''") + "'"


def render(sections, package=None):
    out = [f"package {package}\n"] if package else []
    for s in sections:
        out.append(f"\nconfig {s.type}" + ("" if s.anonymous else f" {quote(s.name)}") + "\n")
        for k, v in s.options.items():
            for item in (v if isinstance(v, list) else [v]):
                kind = "list" if isinstance(v, list) else "option"
                out.append(f"\t{kind} {k} {quote(item)}\n")
    out.append("\n")
    return "".join(out)


# ---- packages with staged changes ---------------------------------------

class Store:
    def __init__(self, confdir, savedir):
        self.confdir, self.savedir = confdir, savedir
        os.makedirs(savedir, exist_ok=True)
        self.lock = open(os.path.join(savedir, ".lock"), "a")
        fcntl.flock(self.lock, fcntl.LOCK_EX)
        self.cache = {}

    def conf_path(self, pkg):
        return os.path.join(self.confdir, pkg)

    def delta_path(self, pkg):
        return os.path.join(self.savedir, pkg)

    def deltas(self, pkg):
        try:
            with open(self.delta_path(pkg)) as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def load(self, pkg):
        if pkg in self.cache:
            return self.cache[pkg]
        if not PACKAGE_RE.match(pkg):
            raise UciError(INVALID)
        try:
            with open(self.conf_path(pkg)) as f:
                sections = parse(f.read())
        except (FileNotFoundError, IsADirectoryError):
            raise UciError(NOT_FOUND)
        for d in self.deltas(pkg):
            apply(sections, d)
        self.cache[pkg] = sections
        return sections

    def stage(self, pkg, delta):
        apply(self.load(pkg), delta)
        with open(self.delta_path(pkg), "a") as f:
            f.write(json.dumps(delta, ensure_ascii=False) + "\n")

    def packages(self):
        return sorted(p for p in os.listdir(self.confdir)
                      if not p.startswith(".") and os.path.isfile(self.conf_path(p)))

    def commit(self, pkg):
        if not self.deltas(pkg):
            return
        text = render(self.load(pkg))
        tmp = self.conf_path(pkg) + ".uci-tmp"
        with open(tmp, "w") as f:
            f.write(text)
        os.rename(tmp, self.conf_path(pkg))
        os.unlink(self.delta_path(pkg))
        self.cache.pop(pkg, None)

    def revert(self, pkg):
        self.load(pkg)
        if os.path.exists(self.delta_path(pkg)):
            os.unlink(self.delta_path(pkg))
        self.cache.pop(pkg, None)


def find(sections, name):
    for s in sections:
        if s.name == name:
            return s
    return None


def apply(sections, d):
    """Replays one staged change onto the loaded sections."""
    op, sec = d["op"], find(sections, d["sec"])
    if op in ("add", "set") and "opt" not in d:
        if sec is None:
            sections.append(Section(d["sec"], d["type"], op == "add"))
        else:
            sec.type = d["type"]
        return
    if sec is None:
        return
    opt = d.get("opt")
    if op == "set":
        sec.options[opt] = d["value"]
    elif op == "delete":
        if opt is None:
            sections.remove(sec)
        elif "value" in d and isinstance(sec.options.get(opt), list):
            sec.options[opt] = [v for v in sec.options[opt] if v != d["value"]]
        elif "value" not in d or sec.options.get(opt) == d["value"]:
            sec.options.pop(opt, None)
    elif op == "add_list":
        old = sec.options.get(opt)
        old = [] if old is None else ([old] if isinstance(old, str) else old)
        sec.options[opt] = old + [d["value"]]
    elif op == "del_list":
        if isinstance(sec.options.get(opt), list):
            sec.options[opt] = [v for v in sec.options[opt] if v != d["value"]]
    elif op == "rename":
        if opt is None:
            sec.name, sec.anonymous = d["name"], False
        elif opt in sec.options:
            sec.options = {(d["name"] if k == opt else k): v for k, v in sec.options.items()}
    elif op == "reorder":
        sections.remove(sec)
        sections.insert(max(0, min(d["pos"], len(sections))), sec)
