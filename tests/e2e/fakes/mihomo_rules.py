"""What the Mihomo core refuses in one rule when it loads a configuration,
with the core's own error texts (rules/parser.go and the rule constructors
of rules/common and rules/logic):

  - a rule without target ("format invalid"); a target that is no proxy,
    group or built-in (checked before anything else; GLOBAL is a target);
    a SUB-RULE naming an unknown sub-rule;
  - an unknown rule type. A rule's own type is trimmed of spaces and
    upper-cased first; a logic rule's (and a SUB-RULE's) condition is split
    at its first comma and its type taken exactly as written, so "domain"
    or " DOMAIN" there is unknown. Names of newer cores (the REMATCH-NAME
    type, the PASS-RULE target) are unknown to the core modelled here. An
    empty payload is no refusal of its own ("DOMAIN-SUFFIX,,DIRECT" loads):
    only the types whose payload must read as something refuse it;
  - an address prefix of IP-CIDR, IP-CIDR6, SRC-IP-CIDR, IP-SUFFIX and
    SRC-IP-SUFFIX that Go's netip.ParsePrefix refuses (no slash, a zone, a
    prefix length with a sign or leading zero, or past 32/128, an address
    with leading zeros in an IPv4 field or more than four hex digits in an
    IPv6 field, ...);
  - port ranges (SRC-PORT, DST-PORT, IN-PORT), UID ranges and DSCP ranges
    the core's range reader refuses: more than 28 items split at "/", an
    item with two "-", a part that is no decimal number below 2^64 once
    "[", "]" and spaces are trimmed; ports and UIDs also refuse a payload
    with no range at all ("*", "/"); DSCP refuses a value past 63. Numbers
    are cut to the type's width as the core stores them (port 70000 is
    4464, DSCP 300 is 44), so those load;
  - NETWORK other than tcp or udp (any case);
  - logic rules (AND, OR, NOT) whose payload is not "(...)" with pairing
    brackets, a NOT with other than one condition, a SUB-RULE whose payload
    is not one condition, a condition without a comma, one that is MATCH
    or SUB-RULE (as written), has no type, or is refused itself;
  - a RULE-SET (also inside a logic rule) naming an unknown rule provider.

Regular expressions (DOMAIN-REGEX, PROCESS-*-REGEX), geodata lookups
(GEOIP, GEOSITE, IP-ASN) and inbound types (IN-TYPE) are not checked.
"""

RULE_TYPES = {"DOMAIN", "DOMAIN-SUFFIX", "DOMAIN-KEYWORD", "DOMAIN-REGEX", "DOMAIN-WILDCARD",
              "GEOSITE", "GEOIP", "SRC-GEOIP", "IP-ASN", "SRC-IP-ASN", "IP-CIDR", "IP-CIDR6",
              "SRC-IP-CIDR", "IP-SUFFIX", "SRC-IP-SUFFIX", "SRC-PORT", "DST-PORT", "IN-PORT",
              "DSCP", "PROCESS-NAME", "PROCESS-PATH", "PROCESS-NAME-REGEX",
              "PROCESS-PATH-REGEX", "PROCESS-NAME-WILDCARD", "PROCESS-PATH-WILDCARD",
              "NETWORK", "UID", "IN-TYPE", "IN-USER", "IN-NAME", "SRC-MAC", "DST-MAC",
              "SUB-RULE", "AND", "OR", "NOT", "RULE-SET", "MATCH"}
# Rule types whose payload holds commas: the target is the last field.
COMMA_PAYLOADS = {"AND", "OR", "NOT", "SUB-RULE", "DOMAIN-REGEX", "PROCESS-NAME-REGEX",
                  "PROCESS-PATH-REGEX"}
PREFIX_TYPES = {"IP-CIDR", "IP-CIDR6", "SRC-IP-CIDR", "IP-SUFFIX", "SRC-IP-SUFFIX"}
PORT_TYPES = {"SRC-PORT", "DST-PORT", "IN-PORT"}
# Go's unicode.IsSpace, which strings.TrimSpace strips.
GO_SPACE = "\t\n\v\f\r \x85\xa0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007" \
           "\u2008\u2009\u200a\u2028\u2029\u202f\u205f\u3000"


class Refused(Exception):
    """A rule the core refuses; the message is the core's error text."""


def parse_payload(text, need_target):
    """(type, payload, target, params) as the core's ParseRulePayload splits
    a rule (NEED_TARGET) or a logic rule's condition."""
    item = [part.strip(" ") for part in text.split(",")]
    kind = item[0].upper()
    payload, target, params = "", "", []
    if len(item) > 1:
        if kind == "MATCH":
            target = item[1]
        elif kind in COMMA_PAYLOADS:
            if need_target:
                target, item = item[-1], item[:-1]
            payload = ",".join(item[1:])
        else:
            payload = item[1]
            if len(item) > 2:
                if need_target:
                    target, params = item[2], item[3:]
                else:
                    params = item[2:]
    return kind, payload, target, params


def parse_rule(line):
    """(type, payload, target, params) as the core splits a rule text."""
    return parse_payload(line, True)


def ip_field4(text):
    """Go's IPv4 reading: four decimal fields of 0-255 without leading zeros."""
    fields = text.split(".")
    return len(fields) == 4 and all(
        f.isascii() and f.isdigit() and (f == "0" or f[0] != "0") and int(f) <= 255
        for f in fields)


def ip_field6(text):
    """Go's IPv6 reading (no zone): hex groups of 1-4 digits, one "::" for at
    least one zero group, an IPv4 address in place of the last two."""
    head, ellipsis, tail = text.partition("::")
    if "::" in tail:
        return False
    sides = [head, tail] if ellipsis else [head]
    groups = 0
    for side_index, side in enumerate(sides):
        if side == "" and ellipsis:
            continue
        parts = side.split(":")
        for i, part in enumerate(parts):
            at_end = side_index == len(sides) - 1 and i == len(parts) - 1
            if "." in part and at_end:
                if not ip_field4(part):
                    return False
                groups += 2
            elif 1 <= len(part) <= 4 and all(c in "0123456789abcdefABCDEF" for c in part):
                groups += 1
            else:
                return False
    return groups < 8 if ellipsis else groups == 8


def is_prefix(text):
    """netip.ParsePrefix of TEXT succeeds."""
    addr, slash, bits = text.rpartition("/")
    if not slash or not bits.isascii() or not bits.isdigit():
        return False
    if len(bits) > 1 and bits[0] == "0":
        return False
    marks = [i for i, c in enumerate(addr) if c in ".:%"]
    if not marks or addr[marks[0]] == "%":
        return False
    if addr[marks[0]] == ".":
        return ip_field4(addr) and int(bits) <= 32
    return ip_field6(addr) and int(bits) <= 128


def ranges(text, width):
    """(count, highest end) of the core's number ranges, or None when its
    range reader refuses TEXT."""
    text = text.strip(GO_SPACE)
    if text in ("", "*"):
        return 0, 0
    items = text.replace(",", "/").split("/")
    if len(items) > 28:
        return None
    count, highest = 0, 0
    for item in items:
        if item == "":
            continue
        ends = item.split("-")
        if len(ends) > 2:
            return None
        for end in ends:
            end = end.strip("[ ]")
            if not (end.isascii() and end.isdigit()) or int(end) >= 1 << 64:
                return None
            highest = max(highest, int(end) % (1 << width))
        count += 1
    return count, highest


def logic_conditions(payload):
    """The conditions of a logic rule's payload as the core finds them, or
    raises Refused when its brackets don't read."""
    if not (payload.startswith("(") and payload.endswith(")")):
        raise Refused("payload format error")
    stack, pairs = [], []
    for i, c in enumerate(payload):
        if c == "(":
            stack.append(i)
        elif c == ")":
            if not stack:
                raise Refused("missing '('")
            pairs.append((stack.pop(), i))
    if stack:
        raise Refused("format error is missing )")
    chosen = []
    for start, end in sorted(pairs):
        if (start, end) == (0, len(payload) - 1):
            continue
        if not any(s < start and e > end for s, e in chosen):
            chosen.append((start, end))
    return [payload[s + 1:e] for s, e in chosen]


def check_condition(text, rule_sets):
    """Raises Refused when the core refuses one condition of a logic rule:
    its type is the text before the first comma, as written."""
    if "," not in text:
        raise Refused(f"[{text}] format is error")
    kind = text.split(",", 1)[0]
    if kind in ("MATCH", "SUB-RULE"):
        raise Refused(f"unsupported rule type [{kind}] on logic rule")
    if kind == "":
        raise Refused(f"missing subsequent parameters: {text[1:]}")
    _, payload, _, _ = parse_payload(text, False)
    check_body(kind, payload, rule_sets)


def check_body(kind, payload, rule_sets):
    """Raises Refused when the core's ParseRule refuses the rule's body, or
    a rule set it names is unknown."""
    if kind not in RULE_TYPES:
        raise Refused(f"unsupported rule type: {kind}")
    if kind in PREFIX_TYPES and not is_prefix(payload):
        raise Refused("payloadRule error")
    if kind in PORT_TYPES or kind == "UID":
        read = ranges(payload, 16 if kind != "UID" else 32)
        if read is None:
            raise Refused("payloadRule error, intRanges error")
        if read[0] == 0:
            raise Refused("payloadRule error")
    if kind == "DSCP":
        read = ranges(payload, 8)
        if read is None:
            raise Refused("parse DSCP rule fail: intRanges error")
        if read[1] > 63:
            raise Refused("DSCP couldn't be negative or exceed 63")
    if kind == "NETWORK" and payload.upper() not in ("TCP", "UDP"):
        raise Refused("unsupported network type, only TCP/UDP")
    if kind == "RULE-SET" and payload not in rule_sets:
        raise Refused(f"rule set [{payload}] not found")
    if kind == "SUB-RULE":
        conditions = logic_conditions(f"({payload})")
        if len(conditions) != 1:
            raise Refused("Sub-Rule rule must contain one rule")
        check_condition(conditions[0], rule_sets)
    if kind in ("AND", "OR", "NOT"):
        conditions = logic_conditions(payload)
        if kind == "NOT" and len(conditions) != 1:
            raise Refused("not rule must contain one rule")
        for condition in conditions:
            check_condition(condition, rule_sets)


def check_rule(line, names, rule_sets, sub_rules, where):
    """None when the core loads rule LINE; else its refusal line."""
    kind, payload, target, _ = parse_rule(line)
    if target == "":
        return f"{where} [{line}] error: format invalid"
    if target not in names:
        if kind != "SUB-RULE":
            return f"{where} [{line}] error: proxy [{target}] not found"
        if target not in sub_rules:
            return f"{where} [{line}] error: sub-rule [{target}] not found"
    try:
        check_body(kind, payload, rule_sets)
    except Refused as e:
        return f"{where} [{line}] error: {e}"
    return None
