#!/usr/bin/env python3
"""Says how many tests a CTest run skipped and why, grouped by reason.

Usage: skipped-tests.py JUNIT.xml [LABEL]
JUNIT.xml is what `ctest --output-junit` wrote. A GoogleTest case that skips prints "<file>:<line>: Skipped"
and then its message; that message is the reason. A test that CTest skipped for another cause (a missing
fixture or resource, a skip code) keeps CTest's own message. Prints nothing when nothing was skipped; the
exit code is always 0: skipping is reported, not failed.
"""
import collections
import re
import sys
import xml.etree.ElementTree as ET


def reason(case):
    out = case.findtext("system-out") or ""
    lines = out.splitlines()
    for i, line in enumerate(lines):
        if re.search(r":\d+: Skipped$", line):
            text = []
            for follow in lines[i + 1:]:
                if follow.startswith("[  SKIPPED ]") or follow.startswith("[       OK ]"):
                    break
                text.append(follow.strip())
            joined = " ".join(t for t in text if t)
            return joined or "(skipped without a message)"
    skipped = case.find("skipped")
    message = skipped.get("message") if skipped is not None else None
    return message or "(skipped without a message)"


def main():
    if len(sys.argv) < 2:
        sys.exit("usage: skipped-tests.py JUNIT.xml [LABEL]")
    label = sys.argv[2] if len(sys.argv) > 2 else "tests"
    root = ET.parse(sys.argv[1]).getroot()
    cases = list(root.iter("testcase"))
    by_reason = collections.defaultdict(list)
    for case in cases:
        if case.get("status") == "skipped" or case.find("skipped") is not None:
            by_reason[reason(case)].append(case.get("name"))
    total = sum(len(v) for v in by_reason.values())
    if total == 0:
        print(f"== {label}: none of {len(cases)} tests skipped")
        return
    print(f"== {label}: {total} of {len(cases)} tests skipped")
    for why, names in sorted(by_reason.items(), key=lambda kv: (-len(kv[1]), kv[0])):
        shown = ", ".join(sorted(names)[:3]) + (", ..." if len(names) > 3 else "")
        print(f"  {len(names):5d}  {why}")
        print(f"         ({shown})")


if __name__ == "__main__":
    main()
