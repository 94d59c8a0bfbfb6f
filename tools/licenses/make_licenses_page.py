#!/usr/bin/env python3
"""Writes third-party-licenses.html: one section per component the program ships with.

The native libraries come from components.json; the Debian package that owns each library's
file gives its version and its licence (/usr/share/doc/<package>/copyright). The front end's
packages are those components.json lists plus those the front-end build reports as bundled;
their licence is the licence file in node_modules. A component without licence text fails the
run, unless components.json marks it "licence_optional"."""

import argparse
import glob
import html
import json
import os
import re
import subprocess
import sys

LIBRARY_FOLDERS = ["/usr/lib/*-linux-gnu", "/usr/lib", "/lib/*-linux-gnu", "/usr/lib64"]
NPM_LICENCE_NAMES = re.compile(r"^(licen[cs]e|copying|ofl)([.-].*)?$", re.IGNORECASE)
COMMON_LICENCE = re.compile(r"/usr/share/common-licenses/([A-Za-z0-9.+_-]+)")


class MissingLicence(Exception):
    pass


def find_library_file(pattern):
    if pattern.startswith("/"):
        return pattern if os.path.exists(pattern) else None
    for folder in LIBRARY_FOLDERS:
        matches = sorted(glob.glob(os.path.join(folder, pattern)))
        if matches:
            return matches[0]
    return None


def owning_package(path):
    # Debian 12 merges /lib into /usr/lib; dpkg knows each file under one of the two names.
    candidates = [path, os.path.realpath(path)]
    for p in list(candidates):
        if p.startswith("/lib"):
            candidates.append("/usr" + p)
        elif p.startswith("/usr/lib"):
            candidates.append(p[len("/usr"):])
    for candidate in candidates:
        run = subprocess.run(["dpkg", "-S", candidate], capture_output=True, text=True)
        if run.returncode == 0 and run.stdout:
            return run.stdout.splitlines()[0].split(":", 1)[0].split(",")[0].strip()
    return None


def package_version(package):
    run = subprocess.run(["dpkg-query", "-W", "-f=${Version}", package], capture_output=True, text=True)
    return run.stdout.strip() if run.returncode == 0 else ""


def native_component(entry):
    name = entry["name"]
    path = find_library_file(entry["file"])
    if not path:
        raise MissingLicence(f"{name}: no file {entry['file']} on this system")
    package = owning_package(path)
    if not package:
        raise MissingLicence(f"{name}: no Debian package owns {path}")
    copyright_file = f"/usr/share/doc/{package}/copyright"
    if not os.path.isfile(copyright_file):
        raise MissingLicence(f"{name}: {copyright_file} (package {package}) is missing")
    with open(copyright_file, encoding="utf-8", errors="replace") as f:
        text = f.read()
    if not text.strip():
        raise MissingLicence(f"{name}: {copyright_file} is empty")
    return {"name": name, "version": package_version(package), "source": f"Debian package {package}",
            "text": text}


def npm_component(node_modules, package):
    folder = os.path.join(node_modules, *package.split("/"))
    manifest = os.path.join(folder, "package.json")
    if not os.path.isfile(manifest):
        raise MissingLicence(f"{package}: {manifest} is missing (is the front end installed?)")
    with open(manifest, encoding="utf-8") as f:
        meta = json.load(f)
    files = sorted(n for n in os.listdir(folder) if NPM_LICENCE_NAMES.match(n) and os.path.isfile(os.path.join(folder, n)))
    texts = []
    for n in files:
        with open(os.path.join(folder, n), encoding="utf-8", errors="replace") as f:
            texts.append(f.read())
    text = "\n\n".join(t for t in texts if t.strip())
    if not text:
        raise MissingLicence(f"{package}: no licence file in {folder} (licence field: {meta.get('license', 'none')})")
    return {"name": package, "version": str(meta.get("version", "")), "source": f"npm package {package}",
            "text": text}


def anchor(name):
    return re.sub(r"[^a-z0-9]+", "-", name.lower()).strip("-")


def render(sections, common):
    out = ["<!DOCTYPE html>", '<html lang="en">', "<head>", '<meta charset="utf-8">',
           "<title>Third-party licences</title>",
           "<style>body{font-family:sans-serif;max-width:60em;margin:2em auto;padding:0 1em;line-height:1.4}"
           "pre{white-space:pre-wrap;background:#f4f4f4;padding:1em;font-size:.85em;overflow-x:auto}"
           "h2{border-top:1px solid #ccc;padding-top:1em}</style>",
           "</head>", "<body>", "<h1>Third-party licences</h1>",
           "<p>This program includes or uses the following open-source components. Each is listed with "
           "its version and the full text of its licence.</p>", "<ul>"]
    for s in sections:
        out.append(f'<li><a href="#{anchor(s["name"])}">{html.escape(s["name"])}</a> {html.escape(s["version"])}</li>')
    if common:
        out.append('<li><a href="#common-licences">Licence texts referred to above</a></li>')
    out.append("</ul>")
    for s in sections:
        out.append(f'<section id="{anchor(s["name"])}">')
        out.append(f'<h2>{html.escape(s["name"])}</h2>')
        out.append(f'<p>Version {html.escape(s["version"] or "unknown")} ({html.escape(s["source"])})</p>')
        out.append(f'<pre class="licence">{html.escape(s["text"])}</pre>')
        out.append("</section>")
    if common:
        out.append('<section id="common-licences"><h2>Licence texts referred to above</h2>')
        for name, text in common:
            out.append(f'<h3 id="common-{anchor(name)}">{html.escape(name)}</h3>')
            out.append(f'<pre class="licence">{html.escape(text)}</pre>')
        out.append("</section>")
    out += ["</body>", "</html>", ""]
    return "\n".join(out)


def common_licences(sections):
    """Debian copyright files often name a licence in /usr/share/common-licenses instead of
    quoting it: those texts are added once, so the page holds every licence in full."""
    names = sorted({m for s in sections for m in COMMON_LICENCE.findall(s["text"])})
    found = []
    for name in names:
        name = name.rstrip(".")
        path = os.path.join("/usr/share/common-licenses", name)
        if os.path.isfile(path) and all(n != name for n, _ in found):
            with open(path, encoding="utf-8", errors="replace") as f:
                found.append((name, f.read()))
    return found


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--components", required=True)
    ap.add_argument("--node-modules", required=True)
    ap.add_argument("--bundle-report", help="JSON list of npm packages the front-end build bundled")
    ap.add_argument("--output", required=True)
    args = ap.parse_args()

    with open(args.components, encoding="utf-8") as f:
        components = json.load(f)
    npm_packages = list(components.get("npm", []))
    if args.bundle_report and os.path.isfile(args.bundle_report):
        with open(args.bundle_report, encoding="utf-8") as f:
            npm_packages += [p for p in json.load(f) if p not in npm_packages]
    optional = {e["name"] for e in components.get("native", []) if e.get("licence_optional")}
    optional |= set(components.get("npm_licence_optional", []))

    sections, problems = [], []
    for entry in components.get("native", []):
        try:
            sections.append(native_component(entry))
        except MissingLicence as e:
            if entry["name"] not in optional:
                problems.append(str(e))
    for package in npm_packages:
        try:
            sections.append(npm_component(args.node_modules, package))
        except MissingLicence as e:
            if package not in optional:
                problems.append(str(e))
    if problems:
        sys.stderr.write("third-party-licenses.html: no licence text for:\n  " + "\n  ".join(problems) + "\n")
        return 1

    page = render(sections, common_licences(sections))
    tmp = args.output + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(page)
    os.replace(tmp, args.output)
    return 0


if __name__ == "__main__":
    sys.exit(main())
