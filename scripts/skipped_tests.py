#!/usr/bin/env python3
"""Prints the skipped tests of a CTest JUnit report with the reason each gave.

GoogleTest writes "<file>:<line>: Skipped" followed by the message given to
GTEST_SKIP(); a program that skips as a whole prints its reason last.
"""
import sys
import xml.etree.ElementTree as ET


def reason(output: str) -> str:
    lines = output.splitlines()
    for i, line in enumerate(lines):
        if line.endswith(": Skipped"):
            message = []
            for follow in lines[i + 1:]:
                if follow.startswith("[  SKIPPED ]") or follow.startswith("["):
                    break
                message.append(follow.strip())
            text = " ".join(m for m in message if m)
            if text:
                return text
    rest = [line.strip() for line in lines if line.strip() and not line.startswith("[")]
    return rest[-1] if rest else "no reason given"


def main() -> int:
    suites = ET.parse(sys.argv[1]).getroot()
    skipped = []
    for case in suites.iter("testcase"):
        if case.get("status") == "skipped" or case.find("skipped") is not None:
            out = case.find("system-out")
            skipped.append((case.get("name", "?"), reason(out.text if out is not None and out.text else "")))
    print(f"\n{len(skipped)} tests skipped" + (":" if skipped else ""))
    for name, why in skipped:
        print(f"  {name}: {why}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
