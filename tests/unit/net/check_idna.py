#!/usr/bin/python3
"""Host names in their ASCII form, checked against UTS #46. CTest runs it as
"idna_check":

    check_idna.py UNIT_TESTS_BINARY

It writes a file of host names (every code point beyond ASCII inside a
label and alone, the cases below, and random names made of the table's
characters), has net::domain_to_ascii answer each one (the unit test
IdnaReference.AnswersEachProbe with ZARN_IDNA_PROBES / ZARN_IDNA_OUT), and
checks:
  - src/net/idna_table.inc is what scripts/idna_table.py writes;
  - every name the program converts gives exactly what UTS #46 gives
    (non-transitional, hyphens unchecked, DNS lengths not verified, as the
    URL Standard asks), computed below from python3-idna's copy of the
    mapping table, unicodedata and Python's Punycode codec;
  - python3-idna's own IDNA2008 encoder agrees too, except where IDNA2008
    is stricter than UTS #46 (hyphen positions, empty labels), and each
    such row is counted;
  - the characters the program accepts are exactly the table's (none lost).
Refusing is always allowed: the program refuses what its table can't
answer exactly. The one deliberate difference: labels already in the xn--
form are kept as written, not decoded and checked again.
"""
import bisect
import itertools
import os
import random
import subprocess
import sys
import tempfile
import unicodedata

import idna
from idna import uts46data

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
import idna_table  # noqa: E402

_KEYS = [row[0] for row in uts46data.uts46data]

# Hand-picked names; the unit tests hold their expected answers.
CASES = [
    "ŁÓDŹ.pl", "İstanbul.com", "a\u00adb.com", "面\u200b板.com", "面板\ufe0f.com", "Ⅻ.com",
    "good.example＠evil.example", "panel.example：8080", "panel.example／evil",
    "straße.de", "ẞ.de", "ΣΊΣΥΦΟΣ.gr", "日本語。ＪＰ", "㎏.com", "ǅ.com", "ﬁ.com", "ⓐⓑ.com",
    "한국.kr", "ไทย.th", "भारत.in", "\u093eभ.in", "Å.com", "ab--面板", "-面板-.com", "面板..com.",
    "面板.中国", "ＭÜＮＣＨＥＮ.de", "ПРИМЕР.рф", "xn--msvw97h.面板", "ｐａｎｅｌ．面板．ｃｏｍ",
]


def status(cp):
    row = uts46data.uts46data[bisect.bisect_right(_KEYS, cp) - 1]
    return row[1], (row[2] if len(row) > 2 else None)


def uts46_valid(cp):
    """Validity of a code point in a label (non-transitional, no STD3 rules)."""
    st, mapping = status(cp)
    return st == "V" or st == "D" or (st == "3" and mapping is None)


class Refused(Exception):
    pass


def uts46_to_ascii(domain):
    """UTS #46 ToASCII with the URL Standard's flags: CheckHyphens false,
    CheckBidi and CheckJoiners true, UseSTD3ASCIIRules false, non-
    transitional, VerifyDnsLength false."""
    try:
        mapped = idna.uts46_remap(domain, std3_rules=False, transitional=False)  # maps, then NFC
    except idna.IDNAError as e:
        raise Refused(f"map: {e}")
    labels = mapped.split(".")
    decoded = []
    for label in labels:
        if label.startswith("xn--"):
            try:
                label = label[4:].encode("ascii").decode("punycode")
            except (UnicodeError, ValueError) as e:
                raise Refused(f"punycode: {e}")
            if label == "" or all(ord(c) < 0x80 for c in label):
                raise Refused("xn-- label that decodes to ASCII")
        decoded.append(label)
    bidi_domain = any(unicodedata.bidirectional(c) in ("R", "AL", "AN") for lb in decoded for c in lb)
    out = []
    for original, label in zip(labels, decoded):
        if label:
            if unicodedata.normalize("NFC", label) != label:
                raise Refused("not NFC")
            if not original.startswith("xn--") and label.startswith("xn--") and not label.isascii():
                raise Refused("xn-- with non-ASCII")
            if unicodedata.category(label[0]).startswith("M"):
                raise Refused("begins with a mark")
            for i, c in enumerate(label):
                if not uts46_valid(ord(c)):
                    raise Refused(f"U+{ord(c):04X} not valid")
                if ord(c) in (0x200C, 0x200D) and not idna.valid_contextj(label, i):
                    raise Refused("joiner out of context")
            if bidi_domain:
                try:
                    idna.check_bidi(label, check_ltr=True)
                except idna.IDNABidiError as e:
                    raise Refused(f"bidi: {e}")
        out.append(original if label.isascii() else "xn--" + label.encode("punycode").decode("ascii"))
    return ".".join(out)


# IDNA2008 refusals that UTS #46 with the URL Standard's flags doesn't make.
IDNA2008_ONLY = ("hyphen", "Empty Label", "Empty domain")


def probes_and_table():
    valid, ignored, mapped = idna_table.accepted_sets()
    probes = [("case", None, c) for c in CASES]
    # Random names of the table's characters, ASCII letters and digits,
    # hyphens, full stops (ASCII and mapped) and ignored characters.
    rng = random.Random(46)
    pool = sorted(valid) + sorted(mapped) + sorted(ignored) + [ord(c) for c in "aZ09-.-"] + [0x3002]
    for _ in range(20000):
        name = "".join(chr(rng.choice(pool)) for _ in range(rng.randint(1, 24)))
        probes.append(("random", None, name))
    return probes, valid | ignored | set(mapped)


def code_point_probes():
    """The names the unit test adds after the file's: "a<c>b" and "<c>"."""
    for cp in range(0x80, 0x110000):
        if not 0xD800 <= cp <= 0xDFFF:
            yield "in", cp, f"a{chr(cp)}b"
            yield "alone", cp, chr(cp)


def main(argv):
    if len(argv) != 1:
        print(__doc__, file=sys.stderr)
        return 2
    if idna_table.main(["--check"]) != 0:
        return 1
    probes, table = probes_and_table()
    with tempfile.TemporaryDirectory(prefix="zarn-idna-check-") as tmp:
        probe_path, out_path = os.path.join(tmp, "probes"), os.path.join(tmp, "answers")
        with open(probe_path, "w", encoding="utf-8", newline="\n") as f:
            f.write("".join(p[2] + "\n" for p in probes))
        env = dict(os.environ, ZARN_IDNA_PROBES=probe_path, ZARN_IDNA_OUT=out_path)
        run = subprocess.run([argv[0], "--gtest_filter=IdnaReference.*", "--gtest_brief=1"], env=env,
                             capture_output=True, text=True)
        if run.returncode != 0:
            print(run.stdout[-4000:], run.stderr[-4000:], sep="\n")
            print("idna_check: the unit test that answers the probes failed")
            return 1
        with open(out_path, "rb") as f:
            answers = f.read().split(b"\n")[:-1]
    probes = itertools.chain(probes, code_point_probes())
    count = len(answers)

    faults, idna2008_only, xn_kept = [], 0, 0
    converted, refused_by_both, refused_only_here = 0, 0, 0
    accepted_in = set()
    for (kind, cp, host), answer in itertools.zip_longest(probes, answers):
        if host is None or answer is None:
            print(f"idna_check: the probes and the {count} answers don't pair up")
            return 1
        if answer.startswith(b"-"):
            if kind in ("in", "alone"):
                continue  # counted by the table check below
            try:
                uts46_to_ascii(host)
                refused_only_here += 1
            except Refused:
                refused_by_both += 1
            continue
        got = answer[1:].decode("ascii")
        converted += 1
        if kind == "in":
            accepted_in.add(cp)
        try:
            want = uts46_to_ascii(host)
        except Refused as e:
            if any(lb.isascii() and lb.lower().startswith("xn--") for lb in host.split(".")):
                xn_kept += 1
                continue
            faults.append(f"{host!r}: the program gives {got!r}, UTS #46 refuses it ({e})")
            continue
        if got != want:
            faults.append(f"{host!r}: the program gives {got!r}, UTS #46 gives {want!r}")
            continue
        if kind == "alone":
            continue  # the same character inside a label is checked against IDNA2008
        try:
            strict = idna.encode(host, uts46=True, std3_rules=False, transitional=False).decode("ascii")
            if strict != want.rstrip(".") and strict != want:
                faults.append(f"{host!r}: IDNA2008 gives {strict!r}, UTS #46 {want!r}")
        except idna.IDNAError as e:
            if any(word in str(e) for word in IDNA2008_ONLY):
                idna2008_only += 1
            else:
                faults.append(f"{host!r}: {got!r} accepted, but IDNA2008 refuses it: {e}")
    lost = sorted(table - accepted_in)
    extra = sorted(accepted_in - table)
    faults += [f"U+{cp:04X}: in the table but refused inside a label" for cp in lost[:20]]
    faults += [f"U+{cp:04X}: accepted inside a label but not in the table" for cp in extra[:20]]

    print(f"idna_check: {count} names; {converted} converted exactly as UTS #46 converts them "
          f"({idna2008_only} of them refused by IDNA2008's stricter hyphen and empty-label rules, "
          f"{xn_kept} kept as written in the xn-- form); of the cases and random names "
          f"{refused_by_both} refused by both, {refused_only_here} refused here though UTS #46 converts them; "
          f"{len(accepted_in)} characters of the table accepted inside a label ({len(table)} in the table)")
    for line in faults[:50]:
        print("FAULT", line)
    if len(faults) > 50:
        print(f"... and {len(faults) - 50} more faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
