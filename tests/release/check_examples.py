# SPDX-License-Identifier: MIT
"""The C examples of the manual page libquenlith-mdns(3) and of the README
compile as they are printed, as C11 without warnings, and link against the
library.

    check_examples.py CC INCLUDE_DIR... --library LIB --page PAGE.scd --readme README.md [--flags "..."]

--flags adds compiler flags (a sanitizer build's library needs its runtime).
"""

import argparse
import re
import subprocess
import sys
import tempfile
from pathlib import Path


def page_examples(text):
    """The programs of the EXAMPLE section of an scdoc page, as printed: scdoc
    takes a backslash as an escape of the character after it."""
    section = re.search(r"^# EXAMPLE\n(.*?)(?=^# )", text, re.M | re.S)
    if not section:
        return []
    blocks = re.findall(r"^```\n(.*?)^```", section.group(1), re.M | re.S)
    return [re.sub(r"\\(.)", r"\1", b) for b in blocks if "main(" in b]


def readme_examples(text):
    return [b for b in re.findall(r"^```c\n(.*?)^```", text, re.M | re.S) if "main(" in b]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("cc")
    parser.add_argument("include", nargs="+")
    parser.add_argument("--library", required=True)
    parser.add_argument("--page", required=True)
    parser.add_argument("--readme", required=True)
    parser.add_argument("--flags", default="")
    args = parser.parse_args()
    examples = [(f"{Path(args.page).name} example {i + 1}", code)
                for i, code in enumerate(page_examples(Path(args.page).read_text()))]
    examples += [(f"README.md example {i + 1}", code)
                 for i, code in enumerate(readme_examples(Path(args.readme).read_text()))]
    if not any(name.startswith(Path(args.page).name) for name, _ in examples):
        print(f"no example program found in {args.page}", file=sys.stderr)
        return 1
    failed = 0
    with tempfile.TemporaryDirectory() as work:
        for name, code in examples:
            command = [args.cc, "-std=c11", "-Wall", "-Wextra", "-Wpedantic", "-Werror", "-x", "c", "-",
                       "-o", str(Path(work) / "example"), "-x", "none", args.library]
            command[1:1] = [f"-I{d}" for d in args.include] + args.flags.split()
            built = subprocess.run(command, input=code, capture_output=True, text=True, errors="replace")
            print(f"{name}: {'compiles' if built.returncode == 0 else 'FAILS'}")
            if built.returncode != 0:
                failed += 1
                print(built.stderr, file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
