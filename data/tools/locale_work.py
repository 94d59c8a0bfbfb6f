#!/usr/bin/env python3
"""Working tool for the bundled translations in data/locale/bundled/.

  locale_work.py keys N [--size 250]     the English texts of chunk N (0-based) as a JSON object
  locale_work.py chunks [--size 250]     how many chunks there are
  locale_work.py merge LANG FILE...      adds the translations of FILE (JSON objects key -> text) to LANG's
                                         file, records each merged key's English fingerprint in "_src" and
                                         rewrites the file in the layout the program writes
  locale_work.py check [LANG...]         missing keys, empty texts, placeholders that differ from English,
                                         stale fingerprints; exit status 1 when anything is wrong
  locale_work.py status                  translated keys per language

The English table is data/locale/en.json. Five keys are never written to a locale file.
"""
import hashlib
import json
import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
ENGLISH = ROOT / "data" / "locale" / "en.json"
BUNDLED = ROOT / "data" / "locale" / "bundled"
NEVER_WRITTEN = {"app.version", "about.website_url", "about.privacy_url", "about.impressum_url", "about.terms_url"}
PLACEHOLDER = re.compile(r"\{\{[A-Za-z0-9_.]+\}\}|\{[A-Za-z0-9_.]+\}")


def english():
    table = json.loads(ENGLISH.read_text(encoding="utf-8"))
    return {k: v for k, v in table.items() if k not in NEVER_WRITTEN and isinstance(v, str)}


def fingerprint(text):
    return hashlib.sha256(text.encode("utf-8")).hexdigest()[:12]


def placeholders(text):
    return sorted(PLACEHOLDER.findall(text))


def escape(text):
    out = ['"']
    for ch in text:
        if ch == '"':
            out.append('\\"')
        elif ch == "\\":
            out.append("\\\\")
        elif ch == "\n":
            out.append("\\n")
        elif ch == "\t":
            out.append("\\t")
        elif ord(ch) < 0x20 or ch == "\x7f":
            out.append("\\u%04x" % ord(ch))
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def dump(obj, indent=0):
    pad = "  " * (indent + 1)
    items = sorted(obj.items(), key=lambda kv: kv[0].encode("utf-8"))
    lines = []
    for key, value in items:
        rendered = dump(value, indent + 1) if isinstance(value, dict) else escape(value)
        lines.append(f"{pad}{escape(key)}: {rendered}")
    return "{\n" + ",\n".join(lines) + "\n" + "  " * indent + "}"


def load(lang):
    path = BUNDLED / f"{lang}.json"
    if not path.exists():
        sys.exit(f"no such language: {lang}")
    return path, json.loads(path.read_text(encoding="utf-8"))


def chunk_keys(size):
    keys = sorted(english(), key=lambda k: k.encode("utf-8"))
    return [keys[i:i + size] for i in range(0, len(keys), size)]


def problems(lang, data, en):
    found = []
    src = data.get("_src", {})
    for key, text in en.items():
        if key not in data:
            found.append(f"{lang}: missing {key}")
            continue
        value = data[key]
        if not isinstance(value, str) or (text.strip() and not value.strip()):
            found.append(f"{lang}: empty {key}")
            continue
        if placeholders(value) != placeholders(text):
            found.append(f"{lang}: placeholders of {key}: {placeholders(value)} vs English {placeholders(text)}")
        if src.get(key) != fingerprint(text):
            found.append(f"{lang}: stale or missing fingerprint of {key}")
    for key in data:
        if not key.startswith("_") and key not in en:
            found.append(f"{lang}: unknown key {key}")
    return found


def main(argv):
    if len(argv) < 2:
        sys.exit(__doc__)
    command, args = argv[1], argv[2:]
    size = 250
    if "--size" in args:
        i = args.index("--size")
        size = int(args[i + 1])
        del args[i:i + 2]
    en = english()
    if command == "chunks":
        print(len(chunk_keys(size)))
    elif command == "keys":
        chunk = chunk_keys(size)[int(args[0])]
        print(json.dumps({k: en[k] for k in chunk if en[k].strip()}, ensure_ascii=False, indent=1))
    elif command == "merge":
        path, data = load(args[0])
        src = data.setdefault("_src", {})
        bad = []
        for name in args[1:]:
            for key, value in json.loads(Path(name).read_text(encoding="utf-8")).items():
                if key not in en:
                    bad.append(f"unknown key {key}")
                    continue
                if not isinstance(value, str) or not value.strip():
                    bad.append(f"empty text for {key}")
                    continue
                if placeholders(value) != placeholders(en[key]):
                    bad.append(f"placeholders of {key}: {placeholders(value)} vs English {placeholders(en[key])}")
                data[key] = value
                src[key] = fingerprint(en[key])
        # Keys whose English text is empty stay empty in every language.
        for key, text in en.items():
            if not text.strip():
                data[key] = text
                src[key] = fingerprint(text)
        path.write_text(dump(data), encoding="utf-8")
        for line in bad:
            print(line)
        print(f"{args[0]}: {sum(1 for k in en if k in data)} of {len(en)} keys")
        return 1 if bad else 0
    elif command == "check":
        langs = args or sorted(p.stem for p in BUNDLED.glob("*.json"))
        found = []
        for lang in langs:
            found += problems(lang, load(lang)[1], en)
        for line in found[:200]:
            print(line)
        if len(found) > 200:
            print(f"... {len(found) - 200} more")
        return 1 if found else 0
    elif command == "status":
        for path in sorted(BUNDLED.glob("*.json")):
            data = json.loads(path.read_text(encoding="utf-8"))
            print(f"{path.stem:8} {sum(1 for k in en if k in data):5} of {len(en)}")
    else:
        sys.exit(__doc__)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
