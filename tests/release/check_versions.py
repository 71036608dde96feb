# SPDX-License-Identifier: MIT
"""Every place that states the version agrees with the project's, which is
written once, in project() of CMakeLists.txt: the header's macros, the
library's text, the tool, the Python package (the wheel its backend builds),
the manual pages and the Debian changelog.

    check_versions.py VERSION SOURCE_DIR MACROS_PROGRAM [--tool=TOOL] [--man=MAN_DIR]
"""

import argparse
import re
import subprocess
import sys
import tempfile
import zipfile
from pathlib import Path


def main(version, source, macros, tool="", man_dir=""):
    source = Path(source)
    found = {}
    macro_version, text, library = subprocess.run([macros], check=True, capture_output=True, text=True).stdout.split()
    found["QMDNS_VERSION_MAJOR.MINOR.PATCH"] = macro_version
    found["QMDNS_VERSION_TEXT"] = text
    found["mdns_version()"] = library
    if tool:
        found["quenlith --version"] = subprocess.run([tool, "--version"], check=True, capture_output=True,
                                                     text=True).stdout.strip()

    sys.path.insert(0, str(source / "python"))
    import quenlith_build

    with tempfile.TemporaryDirectory() as out:
        wheel = Path(out) / quenlith_build.build_wheel(out)
        found["wheel file name"] = wheel.name.split("-")[1]
        with zipfile.ZipFile(wheel) as z:
            metadata = z.read(next(n for n in z.namelist() if n.endswith(".dist-info/METADATA"))).decode()
            found["wheel METADATA"] = re.search(r"^Version: (\S+)$", metadata, re.M).group(1)
            module = z.read("quenlith_mdns/_version.py").decode()
            found["quenlith_mdns.__version__"] = re.search(r'__version__ = "([^"]+)"', module).group(1)

    if man_dir:
        for page in sorted(Path(man_dir).glob("*.[0-9]")):
            title = next(line for line in page.read_text().splitlines() if line.startswith(".TH "))
            found[f"{page.name} title"] = re.search(r'"quenlith-mdns ([^"]+)"', title).group(1)

    changelog = (source / "debian" / "changelog").read_text().splitlines()[0]
    found["debian/changelog"] = re.match(r"\S+ \(([^-)]+)", changelog).group(1)

    wrong = {where: v for where, v in found.items() if v != version}
    for where, v in found.items():
        print(f"{where}: {v}")
    if wrong:
        print(f"not the project's version {version}: {wrong}", file=sys.stderr)
        return 1
    print(f"all {len(found)} agree on {version}")
    return 0


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    for name in ("version", "source", "macros"):
        parser.add_argument(name)
    parser.add_argument("--tool", default="")
    parser.add_argument("--man", default="")
    args = parser.parse_args()
    sys.exit(main(args.version, args.source, args.macros, args.tool, args.man))
