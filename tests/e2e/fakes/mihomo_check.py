#!/usr/bin/python3
"""What the Mihomo core refuses when it loads a configuration.

load_yaml() reads YAML the way the core's reader (yaml.v3) types it: the
YAML 1.2 core schema ("yes", "on", "NO" stay strings; 0x1F, 0o17 and 017
are numbers), merge keys (<<) with explicit keys winning, and a key given
twice in one mapping refused. PyYAML's own loaders are YAML 1.1 and would
read such a file differently from the core. Aliases as yaml.v3 takes them:
a later anchor of the same name replaces the earlier one, an alias inside
its own anchor's value is refused ("anchor 'x' value contains itself"), and
a file read
mostly out of its aliases is refused ("document contains excessive
aliasing": once aliases have repeated more than 100 values and more than
1,000 were read, at most 99 % of the values read may come from aliases up
to 400,000 read, falling evenly to 10 % at 4,000,000). The values are
counted over the whole file in reading order (the core skips the root keys
it has no field for).

check_config() returns None for a configuration the core loads, else the
core's own refusal line (as it follows "Parse config error: "):
  - a key repeated in any mapping;
  - a proxy without type or name, of an unknown type, named like another
    proxy or a built-in (DIRECT, REJECT, REJECT-DROP, PASS, COMPATIBLE);
  - a group without name or type, of another type than select, url-test,
    fallback, load-balance, relay; two groups of one name; a group named
    like a proxy; groups that contain each other in a loop;
  - a group member that is no proxy, group or built-in (GLOBAL only when a
    group has that name); a `use` naming an unknown provider; a group with
    neither `proxies` nor `use` (nor include-all);
  - a rule (in `rules` or `sub-rules`) the core's rule parser refuses
    (fakes/mihomo_rules.py: a missing or unknown target, an unknown type,
    a payload it does not read, an unknown rule provider or sub-rule);
  - `mode` other than rule/global/direct, `log-level` other than debug/
    info/warning/error/silent, `dns.enhanced-mode` other than normal/
    fake-ip/redir-host, `tun.stack` other than gvisor/system/mixed;
  - a listener port (`port`, `socks-port`, `redir-port`, `tproxy-port`,
    `mixed-port`) that is no number (text, true/false, a list or mapping);
    null and 0 are read as 0: no such listener.

Command line: mihomo_check.py FILE... prints "FILE: refusal" for each file
the core would refuse and exits 1 when there is one.
"""
import math
import os
import re
import sys

import yaml
from yaml.composer import Composer
from yaml.events import AliasEvent
from yaml.constructor import ConstructorError, SafeConstructor
from yaml.nodes import ScalarNode
from yaml.parser import Parser
try:
    from yaml.cyaml import CParser as EventParser
except ImportError:  # PyYAML built without libyaml
    EventParser = None
from yaml.reader import Reader
from yaml.resolver import BaseResolver
from yaml.scanner import Scanner

if __name__ == "__main__":
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from fakes.mihomo_rules import check_rule  # noqa: E402

STR = "tag:yaml.org,2002:str"
INT = "tag:yaml.org,2002:int"
FLOAT = "tag:yaml.org,2002:float"
BOOL = "tag:yaml.org,2002:bool"
NULL = "tag:yaml.org,2002:null"
MERGE = "tag:yaml.org,2002:merge"

# yaml.v3's float form, tried after the integer forms.
_FLOAT = re.compile(r"^[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?$")
_SPECIAL = {".nan": math.nan, ".NaN": math.nan, ".NAN": math.nan,
            ".inf": math.inf, ".Inf": math.inf, ".INF": math.inf,
            "+.inf": math.inf, "+.Inf": math.inf, "+.INF": math.inf,
            "-.inf": -math.inf, "-.Inf": -math.inf, "-.INF": -math.inf}


def _go_int(text):
    """Go's strconv.ParseInt(text, 0, 64) / ParseUint after yaml.v3 removed
    every "_": the number, or None."""
    s = text.replace("_", "")
    sign = 1
    if s[:1] in "+-":
        sign = -1 if s[0] == "-" else 1
        s = s[1:]
    if not s:
        return None
    base, digits = 10, s
    if len(s) > 1 and s[0] == "0":
        prefix = s[1].lower()
        base, digits = {"x": (16, s[2:]), "o": (8, s[2:]), "b": (2, s[2:])}.get(prefix, (8, s[1:]))
    if not digits or not digits.isascii():
        return None
    try:
        value = sign * int(digits, base)
    except ValueError:
        return None
    if digits[:1] in "+-":
        return None
    return value if -2**63 <= value < 2**64 else None


def plain_tag(text):
    """The tag yaml.v3 gives a plain scalar."""
    if text in ("", "~", "null", "Null", "NULL"):
        return NULL
    if text in ("true", "True", "TRUE", "false", "False", "FALSE"):
        return BOOL
    if text == "<<":
        return MERGE
    if text in _SPECIAL:
        return FLOAT
    if text[0] in "0123456789+-.":
        if text[0] != "." and _go_int(text) is not None:
            return INT
        if _FLOAT.match(text.replace("_", "")):
            return FLOAT
    return STR


class CoreResolver(BaseResolver):
    def resolve(self, kind, value, implicit):
        if kind is ScalarNode and implicit[0]:
            return plain_tag(value)
        return super().resolve(kind, value, implicit)


def too_repetitive(repeated, read):
    """yaml.v3's limit on what aliases may repeat: REPEATED values of READ
    came from aliases."""
    if repeated <= 100 or read <= 1000:
        return False
    if read <= 400000:
        allowed = 0.99
    elif read >= 4000000:
        allowed = 0.10
    else:
        allowed = 0.99 - 0.89 * (read - 400000) / 3600000
    return repeated / read > allowed


class ExcessiveAliasing(yaml.YAMLError):
    problem = "document contains excessive aliasing"
    problem_mark = None

    def __str__(self):
        return self.problem


class ContainsItself(yaml.YAMLError):
    problem_mark = None

    def __init__(self, anchor):
        super().__init__()
        self.problem = f"anchor '{anchor}' value contains itself"

    def __str__(self):
        return self.problem


class CoreComposer(Composer):
    def __init__(self):
        Composer.__init__(self)
        self.anchor_values = {}  # id(anchored node) -> the values it holds
        self.open_values = []    # per node being composed: its values so far
        self.values_read = 0
        self.values_repeated = 0

    def compose_node(self, parent, index):
        if self.check_event(AliasEvent):
            name = self.peek_event().anchor
            node = Composer.compose_node(self, parent, index)
            if id(node) not in self.anchor_values:  # its own node, still being read
                raise ContainsItself(name)
            values = self.anchor_values.get(id(node), 0)
            self.values_read += 1 + values
            self.values_repeated += values
            if self.open_values:
                self.open_values[-1] += 1 + values
            if too_repetitive(self.values_repeated, self.values_read):
                raise ExcessiveAliasing()
            return node
        anchor = self.peek_event().anchor
        if anchor is not None:
            self.anchors.pop(anchor, None)  # yaml.v3 lets it replace the earlier one
        self.values_read += 1
        self.open_values.append(1)
        node = Composer.compose_node(self, parent, index)
        values = self.open_values.pop()
        if anchor is not None:
            self.anchor_values[id(node)] = values
        if self.open_values:
            self.open_values[-1] += values
        return node

    def compose_mapping_node(self, anchor):
        # yaml.v3 compares the keys' text as written, before any merge.
        node = super().compose_mapping_node(anchor)
        seen = {}
        for key_node, _ in node.value:
            if isinstance(key_node, ScalarNode):
                if key_node.value in seen:
                    raise ConstructorError(
                        None, None, f'mapping key "{key_node.value}" already defined at line '
                        f'{seen[key_node.value] + 1}', key_node.start_mark)
                seen[key_node.value] = key_node.start_mark.line
        return node


class CoreConstructor(SafeConstructor):
    def construct_core_int(self, node):
        return _go_int(self.construct_scalar(node))

    def construct_core_float(self, node):
        text = self.construct_scalar(node)
        return _SPECIAL[text] if text in _SPECIAL else float(text.replace("_", ""))

    def construct_core_bool(self, node):
        return self.construct_scalar(node) in ("true", "True", "TRUE")


CoreConstructor.add_constructor(INT, CoreConstructor.construct_core_int)
CoreConstructor.add_constructor(FLOAT, CoreConstructor.construct_core_float)
CoreConstructor.add_constructor(BOOL, CoreConstructor.construct_core_bool)


class CoreLoader(Reader, Scanner, Parser, CoreComposer, CoreConstructor, CoreResolver):
    def __init__(self, stream):
        Reader.__init__(self, stream)
        Scanner.__init__(self)
        Parser.__init__(self)
        CoreComposer.__init__(self)
        CoreConstructor.__init__(self)
        CoreResolver.__init__(self)


if EventParser is not None:
    class LargeCoreLoader(CoreComposer, EventParser, CoreConstructor, CoreResolver):
        """For long files: libyaml's scanner and parser (yaml.v3 is a port of
        them; many times faster than PyYAML's, so a 20,000-node file loads in
        seconds), then the same composer and constructor. Unlike PyYAML's
        scanner, libyaml's takes a tab after "key: " as a blank."""
        def __init__(self, stream):
            # Bytes that are no UTF-8 reach libyaml as they are, so its
            # reader refuses them.
            if isinstance(stream, str):
                stream = stream.encode("utf-8", "surrogateescape")
            EventParser.__init__(self, stream)
            CoreComposer.__init__(self)
            CoreConstructor.__init__(self)
            CoreResolver.__init__(self)
else:  # PyYAML built without libyaml
    LargeCoreLoader = CoreLoader
LARGE_FILE = 256 * 1024


def load_yaml(text):
    """The first document of TEXT as the core reads it (None when empty).
    Raises yaml.YAMLError."""
    loader = (LargeCoreLoader if len(text) > LARGE_FILE else CoreLoader)(text)
    try:
        if not loader.check_node():
            return None
        return loader.construct_document(loader.get_node())
    finally:
        loader.dispose()


BUILT_INS = ("DIRECT", "REJECT", "REJECT-DROP", "PASS", "COMPATIBLE")
PROXY_TYPES = {"ss", "ssr", "socks5", "http", "vmess", "vless", "snell", "trojan", "hysteria",
               "hysteria2", "wireguard", "tuic", "direct", "dns", "ssh", "mieru", "anytls",
               "sudoku", "masque", "trusttunnel", "openvpn", "tailscale", "zerotier",
               "easytier", "shadowquic", "gost-relay"}
LISTENER_PORTS = ("port", "socks-port", "redir-port", "tproxy-port", "mixed-port")
GROUP_TYPES = {"select", "url-test", "fallback", "load-balance", "relay"}
def text_of(value):
    """A scalar as the core's weakly typed decoder turns it into a string."""
    if value is None:
        return ""
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, float) and value.is_integer():
        return str(int(value))
    return str(value)


def _group_members(group):
    members = group.get("proxies")
    return [text_of(m) for m in members] if isinstance(members, list) else []


def _loop(groups):
    """A group name in a cycle of groups naming each other, or None."""
    graph = {}
    for g in groups:
        graph[text_of(g.get("name"))] = [m for m in _group_members(g)]
    state = {}
    for start in graph:
        stack = [(start, iter(graph[start]))]
        state[start] = 1
        while stack:
            node, it = stack[-1]
            nxt = next(it, None)
            if nxt is None:
                state[node] = 2
                stack.pop()
            elif nxt in graph:
                if state.get(nxt) == 1:
                    return "[" + " ".join(n for n, _ in stack) + "]"
                if nxt not in state:
                    state[nxt] = 1
                    stack.append((nxt, iter(graph[nxt])))
    return None


def check_config(cfg):
    """None when the core loads CFG (a load_yaml() result), else its refusal."""
    if cfg is None:
        cfg = {}
    if not isinstance(cfg, dict):
        return "yaml: unmarshal errors: cannot unmarshal into config.RawConfig"
    for key, words, error, fold in (
            ("mode", {"rule", "global", "direct"}, "invalid mode", True),
            ("log-level", {"debug", "info", "warning", "error", "silent"}, "invalid log-level",
             True)):
        if key in cfg and (not isinstance(cfg[key], str) or
                           (cfg[key].lower() if fold else cfg[key]) not in words):
            return f"{error}: {cfg[key]}"
    for key in LISTENER_PORTS:
        value = cfg.get(key)
        if isinstance(value, bool) or not isinstance(value, (int, float, type(None))) or \
                (isinstance(value, float) and not math.isfinite(value)):
            return f"yaml: unmarshal errors: cannot unmarshal {key} `{value}` into int"
    tun = cfg.get("tun")
    if isinstance(tun, dict) and "stack" in tun:
        if not isinstance(tun["stack"], str) or tun["stack"].lower() not in ("gvisor", "system",
                                                                             "mixed"):
            return f"invalid tun stack: {tun['stack']}"

    names = set(BUILT_INS)
    all_proxies = []
    proxies = cfg.get("proxies") or []
    if not isinstance(proxies, list):
        return "yaml: unmarshal errors: cannot unmarshal proxies"
    for idx, p in enumerate(proxies):
        if not isinstance(p, dict):
            return f"proxy {idx}: format error"
        if not isinstance(p.get("type"), str):
            return f"proxy {idx}: missing type"
        if p["type"] not in PROXY_TYPES:
            return f"proxy {idx}: unsupport proxy type: {p['type']}"
        if p.get("name") is None:
            return f"proxy {idx}: key 'name' missing"
        name = text_of(p["name"])
        if name in names:
            return f"proxy {name} is the duplicate name"
        names.add(name)
        all_proxies.append(name)

    providers = cfg.get("proxy-providers") or {}
    providers = providers if isinstance(providers, dict) else {}
    groups = cfg.get("proxy-groups") or []
    if not isinstance(groups, list):
        return "yaml: unmarshal errors: cannot unmarshal proxy-groups"
    group_names = set()
    for idx, g in enumerate(groups):
        if not isinstance(g, dict) or not isinstance(g.get("name"), str):
            return f"proxy group {idx}: missing name"
        if g["name"] in group_names:
            return f"ProxyGroup {g['name']}: duplicate group name"
        group_names.add(g["name"])
    loop = _loop(groups)
    if loop:
        return f"loop is detected in ProxyGroup, please check following ProxyGroups: {loop}"
    targets = names | group_names | {"GLOBAL"}
    for idx, g in enumerate(groups):
        name = g["name"]
        if not isinstance(g.get("type"), str) or not g["type"] or not name:
            return f"proxy group[{idx}]: format error"
        members = _group_members(g)
        uses = [text_of(u) for u in g.get("use") or []] if isinstance(g.get("use"), list) else []
        every = g.get("include-all") is True
        reach = members + (all_proxies if every or g.get("include-all-proxies") is True else []) + \
            uses + (list(providers) if every or g.get("include-all-providers") is True else [])
        if not reach:
            return f"proxy group[{idx}]: {name}: `use` or `proxies` missing"
        for m in members:
            if m not in names and m not in group_names:
                return f"proxy group[{idx}]: '{m}' not found"
        for u in uses:
            if u not in providers:
                return f"proxy group[{idx}]: '{u}' not found"
        if g["type"] not in GROUP_TYPES:
            return f"proxy group[{idx}]: unsupport type: {g['type']}"
        if name in names:
            return f"proxy group {name}: the duplicate name"

    rule_sets = cfg.get("rule-providers") or {}
    rule_sets = rule_sets if isinstance(rule_sets, dict) else {}
    sub_rules = cfg.get("sub-rules") or {}
    sub_rules = sub_rules if isinstance(sub_rules, dict) else {}
    for sub_name, sub_list in sub_rules.items():
        for idx, line in enumerate(sub_list if isinstance(sub_list, list) else []):
            if isinstance(line, (dict, list)):
                return f"sub-rules[{sub_name}]: cannot unmarshal into string"
            error = check_rule(text_of(line), targets, rule_sets, sub_rules,
                               f"sub-rule[{idx}]")
            if error:
                return error
    rules = cfg.get("rules") or []
    if not isinstance(rules, list):
        return "yaml: unmarshal errors: cannot unmarshal rules"
    for idx, line in enumerate(rules):
        if isinstance(line, (dict, list)):
            return f"yaml: unmarshal errors: rules[{idx}]: cannot unmarshal into string"
        error = check_rule(text_of(line), targets, rule_sets, sub_rules, f"rules[{idx}]")
        if error:
            return error

    dns = cfg.get("dns")
    if isinstance(dns, dict) and "enhanced-mode" in dns:
        if dns["enhanced-mode"] not in ("normal", "fake-ip", "redir-host"):
            return f"invalid mode: {dns['enhanced-mode']}"
    return None


def check_text(text):
    """check_config() of TEXT, with a YAML error as the refusal."""
    try:
        cfg = load_yaml(text)
    except yaml.YAMLError as e:
        return yaml_error(e)
    return check_config(cfg)


def yaml_error(e):
    """A reader error in the core's words: "yaml: line N: problem"."""
    mark = getattr(e, "problem_mark", None)
    problem = getattr(e, "problem", None) or str(e)
    return f"yaml: line {mark.line + 1}: {problem}" if mark else f"yaml: {problem}"


def main(paths):
    refused = 0
    for path in paths:
        with open(path, encoding="utf-8", errors="surrogateescape") as f:
            error = check_text(f.read())
        if error:
            refused += 1
            print(f"{path}: {error}")
    return 1 if refused else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
