#!/usr/bin/env python3
"""Working tool for the bundled translations in data/locale/bundled/.

  locale_work.py keys N [--size 250]     the English texts of chunk N (0-based) as a JSON object
  locale_work.py chunks [--size 250]     how many chunks there are
  locale_work.py merge LANG FILE...      adds the translations of FILE (JSON objects key -> text) to LANG's
                                         file, records each merged key's English fingerprint in "_src" and
                                         rewrites the file in the layout the program writes
  locale_work.py check [LANG...]         the build's check (data/tools/locale_check.cpp): invalid UTF-8,
                                         unknown keys, empty texts, placeholders that differ from English,
                                         texts without a fingerprint are errors in every file; missing
                                         keys and stale fingerprints are errors for the languages of
                                         data/locale/finished.txt and counted for the others; one
                                         summary line per language, exit status 1 on an error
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
FINISHED = ROOT / "data" / "locale" / "finished.txt"
META_MEMBERS = {"_meta.display_name", "_src"}
# Filled by the program when it loads a text: a translation may write their values instead.
COMPOSITION_MARKERS = {"{{PRODUCT_NAME}}", "{{MAKER_NAME}}", "{{APP_YEAR_START}}", "{{APP_YEAR}}"}
NEVER_WRITTEN = {"app.version", "about.website_url", "about.privacy_url", "about.impressum_url", "about.terms_url"}
PLACEHOLDER = re.compile(r"\{\{[A-Za-z0-9_.]+\}\}|\{[A-Za-z0-9_.]+\}")


def english():
    table = json.loads(ENGLISH.read_text(encoding="utf-8"))
    return {k: v for k, v in table.items() if k not in NEVER_WRITTEN and isinstance(v, str)}


def fingerprint(text):
    return hashlib.sha256(text.encode("utf-8")).hexdigest()[:12]


def placeholders(text):
    return sorted(p for p in PLACEHOLDER.findall(text) if p not in COMPOSITION_MARKERS)


def finished_languages():
    if not FINISHED.exists():
        return set()
    lines = (line.strip() for line in FINISHED.read_text(encoding="utf-8").splitlines())
    return {line for line in lines if line and not line.startswith("#")}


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


def read_checked(lang):
    """The file's object, or (None, error) when it is not valid UTF-8 JSON holding an object."""
    path = BUNDLED / f"{lang}.json"
    if not path.exists():
        sys.exit(f"no such language: {lang}")
    raw = path.read_bytes()
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError as e:
        return None, f"{lang}: invalid UTF-8 at byte {e.start}"
    try:
        data = json.loads(text)
    except ValueError as e:
        return None, f"{lang}: not valid JSON: {e}"
    if not isinstance(data, dict):
        return None, f"{lang}: the top level is not a JSON object"
    return data, None


def chunk_keys(size):
    keys = sorted(english(), key=lambda k: k.encode("utf-8"))
    return [keys[i:i + size] for i in range(0, len(keys), size)]


def problems(lang, data, en, finished):
    """(errors, translated, missing, stale) as the build's check counts them."""
    found = []
    translated = missing = stale = 0
    name = data.get("_meta.display_name")
    if not isinstance(name, str) or not name.strip():
        found.append(f'{lang}: no text "_meta.display_name"')
    if "_meta.bundled_hash" in data:
        found.append(f'{lang}: holds "_meta.bundled_hash", which only the program writes')
    src = data.get("_src")
    if not isinstance(src, dict):
        found.append(f'{lang}: no object "_src"')
        src = {}
    for key, value in data.items():
        if key in META_MEMBERS or key == "_meta.bundled_hash":
            continue
        if key not in en:
            found.append(f"{lang}: unknown key {key}")
            continue
        if not isinstance(value, str):
            found.append(f"{lang}: the value of {key} is not a text")
            continue
        text = en[key]
        if text.strip() and not value.strip():
            found.append(f"{lang}: empty text for {key}")
        if placeholders(value) != placeholders(text):
            found.append(f"{lang}: placeholders of {key}: [{', '.join(placeholders(value))}]"
                         f" vs English [{', '.join(placeholders(text))}]")
        if not isinstance(src.get(key), str):
            found.append(f'{lang}: no fingerprint in "_src" for {key}')
        elif src[key] != fingerprint(text):
            stale += 1
            if finished:
                found.append(f"{lang}: stale fingerprint of {key} (its English text changed)")
        else:
            translated += 1
    for key in en:
        if key not in data:
            missing += 1
            if finished:
                found.append(f"{lang}: missing {key}")
    return found, translated, missing, stale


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
                    continue
                data[key] = value
                src[key] = fingerprint(en[key])
        # Keys whose English text is empty stay empty in every language.
        for key, text in en.items():
            if not text.strip():
                data[key] = text
                src[key] = fingerprint(text)
        path.write_text(dump(data), encoding="utf-8")
        for line in bad:
            print(line + " (not merged)")
        print(f"{args[0]}: {sum(1 for k in en if k in data)} of {len(en)} keys")
        return 1 if bad else 0
    elif command == "check":
        langs = args or sorted(p.stem for p in BUNDLED.glob("*.json"))
        done = finished_languages()
        failed = False
        for lang in langs:
            data, error = read_checked(lang)
            if error:
                print(error)
                failed = True
                continue
            found, translated, missing, stale = problems(lang, data, en, lang in done)
            summary = f"{lang}: {translated} of {len(en)} keys translated, {missing} missing, {stale} stale"
            if lang in done:
                summary += ", finished"
            if found:
                summary += f", {len(found)} errors"
                failed = True
            print(summary)
            for line in found[:40]:
                print("  " + line)
            if len(found) > 40:
                print(f"  ... {len(found) - 40} more")
        return 1 if failed else 0
    elif command == "status":
        for path in sorted(BUNDLED.glob("*.json")):
            data = json.loads(path.read_text(encoding="utf-8"))
            print(f"{path.stem:8} {sum(1 for k in en if k in data):5} of {len(en)}")
    else:
        sys.exit(__doc__)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
