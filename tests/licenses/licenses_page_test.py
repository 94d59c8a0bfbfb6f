#!/usr/bin/env python3
"""The open-source licence page: the page the build laid beside the program, and the
generator's refusal to write a page with a licence missing.

Run by ctest with the built page and the generator: licenses_page_test.py PAGE TOOL."""

import html
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

PAGE = TOOL = None


def sections_of(text):
    found = {}
    for m in re.finditer(r"<section id=\"[^\"]*\">\s*<h2>(.*?)</h2>.*?<pre class=\"licence\">(.*?)</pre>", text, re.S):
        found[html.unescape(m.group(1))] = html.unescape(m.group(2))
    return found


class BuiltPage(unittest.TestCase):
    def test_names_the_key_components_with_their_licence_text(self):
        with open(PAGE, encoding="utf-8") as f:
            text = f.read()
        sections = sections_of(text)
        for name in ["svelte", "WebKitGTK (webkit2gtk)", "libcurl", "OpenSSL", "GTK 3", "FFmpeg libavcodec",
                     "Poppler", "@fontsource-variable/inter", "@fontsource-variable/ibm-plex-sans"]:
            with self.subTest(component=name):
                self.assertIn(name, sections)
                self.assertGreater(len(sections[name].strip()), 200, "licence text too short to be a licence")
        self.assertIn("Permission is hereby granted", sections["svelte"])  # its MIT licence, in full
        self.assertIn("SIL OPEN FONT LICENSE", sections["@fontsource-variable/inter"].upper())
        self.assertNotRegex(text, r"(?i)<script")


class Generator(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.root = self.dir.name
        self.node_modules = os.path.join(self.root, "node_modules")
        self.package("with-licence", "Hostile <script>alert(1)</script> & licence text")
        self.package("no-licence", None)

    def tearDown(self):
        self.dir.cleanup()

    def package(self, name, licence):
        folder = os.path.join(self.node_modules, name)
        os.makedirs(folder)
        with open(os.path.join(folder, "package.json"), "w") as f:
            json.dump({"name": name, "version": "1.2.3", "license": "MIT"}, f)
        if licence is not None:
            with open(os.path.join(folder, "LICENSE"), "w") as f:
                f.write(licence)

    def run_tool(self, components, report=None):
        listing = os.path.join(self.root, "components.json")
        with open(listing, "w") as f:
            json.dump(components, f)
        argv = [sys.executable, TOOL, "--components", listing, "--node-modules", self.node_modules,
                "--output", os.path.join(self.root, "page.html")]
        if report is not None:
            path = os.path.join(self.root, "report.json")
            with open(path, "w") as f:
                json.dump(report, f)
            argv += ["--bundle-report", path]
        return subprocess.run(argv, capture_output=True, text=True)

    def page(self):
        with open(os.path.join(self.root, "page.html"), encoding="utf-8") as f:
            return f.read()

    def test_a_missing_licence_fails_with_its_name_and_writes_no_page(self):
        cases = [
            ("listed npm package", {"npm": ["with-licence", "no-licence"]}, None, "no-licence"),
            ("bundled npm package", {"npm": ["with-licence"]}, ["no-licence"], "no-licence"),
            ("native library", {"native": [{"name": "Gone", "file": "libqvx-no-such-library.so.*"}]}, None, "Gone"),
        ]
        for label, components, report, missing in cases:
            with self.subTest(label):
                run = self.run_tool(components, report)
                self.assertNotEqual(run.returncode, 0)
                self.assertIn(missing, run.stderr)
                self.assertFalse(os.path.exists(os.path.join(self.root, "page.html")))

    def test_marked_components_may_lack_a_licence_and_text_is_escaped(self):
        run = self.run_tool({"npm": ["with-licence", "no-licence"], "npm_licence_optional": ["no-licence"],
                             "native": [{"name": "Gone", "file": "libqvx-no-such.so", "licence_optional": True}]})
        self.assertEqual(run.returncode, 0, run.stderr)
        text = self.page()
        self.assertNotIn("<script", text)
        self.assertEqual(sections_of(text)["with-licence"], "Hostile <script>alert(1)</script> & licence text")
        self.assertIn("1.2.3", text)


if __name__ == "__main__":
    PAGE, TOOL = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=1)
