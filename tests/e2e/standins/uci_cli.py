"""Command line of the uci stand-in (installed in the box as /usr/sbin/uci).

Like OpenWrt's uci: changes are staged (in /tmp/.uci) until `uci commit`,
and `get`/`show` see them; a package must exist as a file in /etc/config
before it can be changed (create it with `touch`); anonymous sections are
addressed as @type[index]; errors print "uci: <reason>" and exit 1 (-q
keeps them quiet).
"""
import re
import sys

from uci_config import (INVALID, NAME_RE, NOT_FOUND, Section, Store, UciError, anon_name,
                        find, quote, render, tokenize)

ANON_RE = re.compile(r"^@([A-Za-z0-9_]*)\[(-?\d+)\]$")


def split_ptr(arg, want_value):
    """'pkg.sec.opt=value' -> (pkg, sec, opt, value)."""
    path, value = arg, None
    if "=" in arg:
        path, value = arg.split("=", 1)
    if want_value == (value is None):
        raise UciError(INVALID)
    parts = path.split(".")
    if len(parts) > 3 or any(p == "" for p in parts):
        raise UciError(INVALID)
    parts += [None] * (3 - len(parts))
    return parts[0], parts[1], parts[2], value


def resolve(sections, sec):
    """Section by name or @type[index]; None when it does not exist."""
    m = ANON_RE.match(sec)
    if m:
        of_type = [s for s in sections if not m.group(1) or s.type == m.group(1)]
        index = int(m.group(2))
        return of_type[index] if -len(of_type) <= index < len(of_type) else None
    if not NAME_RE.match(sec):
        raise UciError(INVALID)
    return find(sections, sec)


def show_name(sections, s, real_names):
    if not s.anonymous or real_names:
        return s.name
    index = [x for x in sections if x.type == s.type].index(s)
    return f"@{s.type}[{index}]"


def show_section(pkg, sections, s, opt, real_names, out):
    name = f"{pkg}.{show_name(sections, s, real_names)}"
    if opt is None:
        out.append(f"{name}={s.type}")
    for k, v in s.options.items():
        if opt is None or k == opt:
            values = v if isinstance(v, list) else [v]
            out.append(f"{name}.{k}=" + " ".join(quote(x) for x in values))


class Cli:
    def __init__(self, flags):
        self.flags = flags
        self.store = Store(flags["confdir"], flags["savedir"])

    def section(self, pkg, sec):
        s = resolve(self.store.load(pkg), sec)
        if s is None:
            raise UciError(NOT_FOUND)
        return s

    def cmd_get(self, arg):
        pkg, sec, opt, _ = split_ptr(arg, False)
        if sec is None:
            raise UciError(INVALID)
        s = self.section(pkg, sec)
        if opt is None:
            return [s.type]
        if opt not in s.options:
            raise UciError(NOT_FOUND)
        v = s.options[opt]
        return [self.flags["delim"].join(v) if isinstance(v, list) else v]

    def cmd_set(self, arg):
        pkg, sec, opt, value = split_ptr(arg, True)
        if sec is None:
            raise UciError(INVALID)
        sections = self.store.load(pkg)
        s = resolve(sections, sec)
        if opt is None:
            if not NAME_RE.match(value) or (s is None and not NAME_RE.match(sec)):
                raise UciError(INVALID)
            self.store.stage(pkg, {"op": "set", "sec": s.name if s else sec, "type": value})
            return []
        if s is None or not NAME_RE.match(opt):
            raise UciError(NOT_FOUND if s is None else INVALID)
        if value == "":
            self.store.stage(pkg, {"op": "delete", "sec": s.name, "opt": opt})
        else:
            self.store.stage(pkg, {"op": "set", "sec": s.name, "opt": opt, "value": value})
        return []

    def cmd_add(self, pkg, type_):
        sections = self.store.load(pkg)
        if not NAME_RE.match(type_):
            raise UciError(INVALID)
        probe = Section(None, type_, True)
        index = len(sections)
        name = anon_name(index, probe)
        while find(sections, name):
            index += 1
            name = anon_name(index, probe)
        self.store.stage(pkg, {"op": "add", "sec": name, "type": type_})
        return [name]

    def cmd_delete(self, arg):
        pkg, sec, opt, value = split_ptr(arg, "=" in arg)
        if sec is None:
            raise UciError(INVALID)
        s = self.section(pkg, sec)
        if opt is not None and opt not in s.options:
            raise UciError(NOT_FOUND)
        d = {"op": "delete", "sec": s.name}
        if opt is not None:
            d["opt"] = opt
        if value is not None:
            d["value"] = value
        self.store.stage(pkg, d)
        return []

    def cmd_list(self, op, arg):
        pkg, sec, opt, value = split_ptr(arg, True)
        if sec is None or opt is None or not NAME_RE.match(opt):
            raise UciError(INVALID)
        s = self.section(pkg, sec)
        self.store.stage(pkg, {"op": op, "sec": s.name, "opt": opt, "value": value})
        return []

    def cmd_rename(self, arg):
        pkg, sec, opt, value = split_ptr(arg, True)
        if sec is None or not NAME_RE.match(value):
            raise UciError(INVALID)
        s = self.section(pkg, sec)
        if opt is not None and opt not in s.options:
            raise UciError(NOT_FOUND)
        d = {"op": "rename", "sec": s.name, "name": value}
        if opt is not None:
            d["opt"] = opt
        self.store.stage(pkg, d)
        return []

    def cmd_reorder(self, arg):
        pkg, sec, opt, value = split_ptr(arg, True)
        if sec is None or opt is not None or not value.isdigit():
            raise UciError(INVALID)
        s = self.section(pkg, sec)
        self.store.stage(pkg, {"op": "reorder", "sec": s.name, "pos": int(value)})
        return []

    def cmd_show(self, arg=None):
        out = []
        if arg is None:
            for pkg in self.store.packages():
                sections = self.store.load(pkg)
                for s in sections:
                    show_section(pkg, sections, s, None, self.flags["real_names"], out)
            return out
        pkg, sec, opt, _ = split_ptr(arg, False)
        sections = self.store.load(pkg)
        targets = sections if sec is None else [self.section(pkg, sec)]
        if opt is not None and opt not in targets[0].options:
            raise UciError(NOT_FOUND)
        for s in targets:
            show_section(pkg, sections, s, opt, self.flags["real_names"], out)
        return out

    def cmd_export(self, pkg=None):
        pkgs = [pkg] if pkg else self.store.packages()
        return ["".join(render(self.store.load(p), p) for p in pkgs).rstrip("\n")]

    def cmd_changes(self, pkg=None):
        out = []
        for p in ([pkg] if pkg else self.store.packages()):
            for d in self.store.deltas(p):
                target = f"{p}.{d['sec']}" + (f".{d['opt']}" if "opt" in d else "")
                text = {"set": f"{target}=" + quote(d.get("value", d.get("type", ""))),
                        "add": f"{target}={d.get('type')}",
                        "delete": f"-{target}",
                        "add_list": f"{target}+=" + quote(d.get("value", "")),
                        "del_list": f"{target}-=" + quote(d.get("value", "")),
                        "rename": f"{target}={d.get('name')}",
                        "reorder": f"{target}={d.get('pos')}"}[d["op"]]
                out.append(text)
        return out

    def cmd_commit(self, pkg=None):
        for p in ([pkg] if pkg else [f for f in os.listdir(self.store.savedir)
                                      if not f.startswith(".")]):
            self.store.load(p)
            self.store.commit(p)
        return []

    def cmd_revert(self, arg):
        self.store.revert(split_ptr(arg, False)[0])
        return []

    def run(self, argv):
        if not argv:
            raise UciError(INVALID)
        cmd, args = argv[0], argv[1:]
        one = {"get": self.cmd_get, "set": self.cmd_set, "delete": self.cmd_delete,
               "rename": self.cmd_rename, "reorder": self.cmd_reorder, "revert": self.cmd_revert}
        optional = {"show": self.cmd_show, "export": self.cmd_export,
                    "changes": self.cmd_changes, "commit": self.cmd_commit}
        if cmd in one and len(args) == 1:
            return one[cmd](args[0])
        if cmd in optional and len(args) <= 1:
            return optional[cmd](*args)
        if cmd in ("add_list", "del_list") and len(args) == 1:
            return self.cmd_list(cmd, args[0])
        if cmd == "add" and len(args) == 2:
            return self.cmd_add(*args)
        if cmd == "batch" and not args:
            out = []
            for line in sys.stdin:
                words = tokenize(line, 0)
                if words:
                    out += self.run(words)
            return out
        raise UciError(INVALID)


USAGE = """Usage: uci [<options>] <command> [<arguments>]

Commands:
\tbatch
\texport     [<config>]
\tchanges    [<config>]
\tcommit     [<config>]
\tadd        <config> <section-type>
\tadd_list   <config>.<section>.<option>=<string>
\tdel_list   <config>.<section>.<option>=<string>
\tshow       [<config>[.<section>[.<option>]]]
\tget        <config>.<section>[.<option>]
\tset        <config>.<section>[.<option>]=<value>
\tdelete     <config>.<section>[.<option>]
\trename     <config>.<section>[.<option>]=<name>
\trevert     <config>[.<section>[.<option>]]
\treorder    <config>.<section>=<position>
"""


def main(argv):
    flags = {"confdir": "/etc/config", "savedir": "/tmp/.uci", "quiet": False,
             "real_names": False, "delim": " "}
    i = 0
    while i < len(argv) and argv[i].startswith("-") and len(argv[i]) == 2:
        f = argv[i][1]
        if f in "cpPdf":
            if i + 1 >= len(argv):
                break
            value = argv[i + 1]
            if f == "c":
                flags["confdir"] = value
            elif f in "pP":
                flags["savedir"] = value
            elif f == "d":
                flags["delim"] = value
            i += 2
            continue
        if f == "q":
            flags["quiet"] = True
        elif f == "X":
            flags["real_names"] = True
        i += 1
    if i >= len(argv):
        sys.stderr.write(USAGE)
        return 255
    try:
        out = Cli(flags).run(argv[i:])
    except UciError as e:
        if not flags["quiet"]:
            print(f"uci: {e}", file=sys.stderr)
        return 1
    for line in out:
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
