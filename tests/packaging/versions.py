#!/usr/bin/env python3
"""Every label of the project's version says the version that project() in
CMakeLists.txt sets (given by CMake): the manual pages' footers, image tags in
the guide, README and examples, the versions shown in the guide's and
README's samples, the controller's VERSION, the binding's pyproject version
and the top entry of the Debian changelog.

    versions.py <source-dir> <version>
"""

import os
import re
import sys

SOURCE, VERSION = sys.argv[1:3]
NUMBER = r"([0-9]+\.[0-9]+\.[0-9]+)"
# vel-pow:1.2.3, as an image is named.
IMAGE_TAG = re.compile(rf"\bvel-pow:{NUMBER}")
# What the programs print in samples: "libvelpow 1.2.3", "(vel-pow) 1.2.3".
SAMPLE = re.compile(rf"(?:\blibvelpow |\(vel-pow\) ){NUMBER}")

labels = []  # (where, version said)


def read(*parts):
    with open(os.path.join(SOURCE, *parts), encoding="utf-8") as f:
        return f.read()


def fenced_blocks(text):
    return re.findall(r"^```[^\n]*\n(.*?)^```", text, re.MULTILINE | re.DOTALL)


for name in sorted(os.listdir(os.path.join(SOURCE, "man"))):
    if re.fullmatch(r".+\.[1-8]", name):
        footer = re.search(rf'^\.TH \S+ \S+ \S+ "(?:libvelpow|vel-pow) {NUMBER}"', read("man", name), re.MULTILINE)
        labels.append((f"man/{name}: footer", footer.group(1) if footer else "none"))

documents = ["README.md"] + [os.path.join("docs", n) for n in sorted(os.listdir(os.path.join(SOURCE, "docs")))]
examples = [os.path.join(folder, n) for folder in ("examples", "examples/cluster")
            for n in sorted(os.listdir(os.path.join(SOURCE, folder))) if os.path.isfile(os.path.join(SOURCE, folder, n))]
for path in documents + examples:
    text = read(path)
    labels += [(f"{path}: image tag", found) for found in IMAGE_TAG.findall(text)]
    if path in documents:
        labels += [(f"{path}: sample output", found) for block in fenced_blocks(text)
                   for found in SAMPLE.findall(block)]

for path, pattern in (("src/controller/controller.py", rf'^VERSION = "{NUMBER}"$'),
                      ("python/pyproject.toml", rf'^version = "{NUMBER}"$'),
                      ("packaging/changelog", rf"\Avel-pow \({NUMBER}\)")):
    found = re.search(pattern, read(path), re.MULTILINE)
    labels.append((path, found.group(1) if found else "none"))

wrong = [f"{where} says {said}" for where, said in labels if said != VERSION]
# The labels that must be there: four pages, the manifest's image, the three files.
if sum(where.startswith("man/") for where, _ in labels) < 4 or \
        not any(where.startswith("examples/cluster/kubernetes-job.yaml") for where, _ in labels):
    wrong.append(f"labels missing; found only: {labels}")
for line in wrong:
    print(f"not {VERSION}: {line}", file=sys.stderr)
print(f"{len(labels)} version labels checked against {VERSION}")
sys.exit(1 if wrong else 0)
