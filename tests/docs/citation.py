# SPDX-License-Identifier: MIT
"""CITATION.cff against the project: valid Citation File Format 1.2.0 (YAML with the
fields a citation needs), its version and release date those of CMakeLists.txt and of
velmora-batch --version, its licence the one the AppStream data names, and the README's
section that points to it.

Usage: citation.py SOURCE_DIR VERSION RELEASE_DATE VELMORA_BATCH"""

import datetime
import pathlib
import re
import subprocess
import sys

import yaml

source, version, release_date, batch = sys.argv[1:5]
root = pathlib.Path(source)
faults = []


def check(ok, what):
    if not ok:
        faults.append(what)


def text(value):
    return isinstance(value, str) and value.strip() != ""


try:
    cff = yaml.safe_load((root / "CITATION.cff").read_text(encoding="utf-8"))
except yaml.YAMLError as error:
    sys.exit(f"CITATION.cff: not YAML: {error}")
if not isinstance(cff, dict):
    sys.exit("CITATION.cff: not a mapping of fields")

check(cff.get("cff-version") == "1.2.0", f"cff-version is {cff.get('cff-version')!r}, not '1.2.0'")
check(text(cff.get("message")), "message: missing or empty")
check(text(cff.get("title")), "title: missing or empty")
authors = cff.get("authors")
check(isinstance(authors, list) and authors, "authors: missing or not a list")
for i, author in enumerate(authors if isinstance(authors, list) else []):
    # A person has family-names (or a name particle), an entity a name.
    check(isinstance(author, dict) and (text(author.get("name")) or text(author.get("family-names"))),
          f"authors[{i}]: neither an entity's name nor a person's family-names")
if "version" in cff:
    # Quoted: YAML reads a bare 1.0 as a number, which the format does not take.
    check(isinstance(cff["version"], str), f"version {cff['version']!r} is not a text")
    check(str(cff["version"]) == version, f"version {cff['version']!r}, but CMakeLists.txt says {version}")
if "date-released" in cff:
    released = cff["date-released"]
    if isinstance(released, str) and re.fullmatch(r"\d{4}-\d{2}-\d{2}", released):
        try:
            released = datetime.date.fromisoformat(released)
        except ValueError:
            pass
    check(isinstance(released, datetime.date), f"date-released {cff['date-released']!r} is not a date YYYY-MM-DD")
    check(str(released) == release_date, f"date-released {released}, but CMakeLists.txt says {release_date}")

printed = subprocess.run([batch, "--version"], capture_output=True, text=True, timeout=60, check=False)
check(printed.stdout == f"velmora-batch {version}\n", f"velmora-batch --version prints {printed.stdout!r}")

metainfo = (root / "dist/velmora.metainfo.xml.in").read_text(encoding="utf-8")
licence = re.search(r"<project_license>([^<]*)</project_license>", metainfo)
check(licence is not None and cff.get("license") == licence.group(1),
      f"license {cff.get('license')!r}, but the AppStream data says {licence.group(1) if licence else None!r}")

readme = (root / "README.md").read_text(encoding="utf-8")
section = re.search(r"^## Citing Velmora\n(.*?)(?=^## |\Z)", readme, re.S | re.M)
check(section is not None and "CITATION.cff" in section.group(1),
      "README.md: no section 'Citing Velmora' that names CITATION.cff")
if section is not None:
    # The citation it shows, and its example of what a chart names, are of this release.
    for named in re.findall(r"(?:version|Velmora) (\d+(?:\.\d+)+)", section.group(1)):
        check(named == version, f"README.md, Citing Velmora: version {named}, but CMakeLists.txt says {version}")
    for year in re.findall(r"\((\d{4})\)", section.group(1)):
        check(year == release_date[:4], f"README.md, Citing Velmora: ({year}), but the release is of {release_date}")

for fault in faults:
    print(f"CITATION.cff: {fault}", file=sys.stderr)
if faults:
    sys.exit(1)
print("CITATION.cff: passed")
