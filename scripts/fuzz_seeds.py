#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets (fuzz/corpus/TARGET/seed-*)
from the string literals of the unit tests that exercise each parser, plus a
few archives built here. Run again after the tests gain telling cases; crash
inputs kept as regression cases (crash-*) are left alone.

Seeds are small on purpose: the corpus replays under ASan in every CI run."""

import glob
import gzip
import hashlib
import io
import json
import os
import re
import tarfile
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CORPUS = os.path.join(ROOT, "fuzz", "corpus")
MAX_SEEDS = 40
MAX_SEED_BYTES = 4096

RAW = re.compile(r'R"([^(\s]{0,16})\((.*?)\)\1"', re.S)
PLAIN = re.compile(r'"((?:[^"\\\n]|\\.)*)"')


def literals(patterns):
    """Every raw and ordinary string literal of the files, in file order."""
    out = []
    for pattern in patterns:
        for path in sorted(glob.glob(os.path.join(ROOT, pattern))):
            text = open(path, encoding="utf-8").read()
            for m in RAW.finditer(text):
                out.append(m.group(2).encode())
            for m in PLAIN.finditer(RAW.sub("", text)):
                try:
                    out.append(m.group(1).encode().decode("unicode_escape").encode("latin-1"))
                except (UnicodeDecodeError, UnicodeEncodeError):
                    pass
    return out


def is_json(b):
    try:
        json.loads(b)
        return True
    except ValueError:
        return False


def write(target, seeds, prefix=b""):
    d = os.path.join(CORPUS, target)
    os.makedirs(d, exist_ok=True)
    for f in glob.glob(os.path.join(d, "seed-*")):
        os.remove(f)
    seen = set()
    for s in seeds:
        data = prefix + s
        if len(data) > MAX_SEED_BYTES or data in seen:
            continue
        seen.add(data)
        if len(seen) > MAX_SEEDS:
            break
        name = "seed-" + hashlib.sha1(data).hexdigest()[:12]
        with open(os.path.join(d, name), "wb") as f:
            f.write(data)
    print(f"{target}: {min(len(seen), MAX_SEEDS)} seeds")


def streams(lits, must):
    """Lines that look like the protocol, grouped a few to a stream."""
    lines = [l for l in lits if l.startswith(b"{") and must(l)]
    out = [b"\n".join(lines[i:i + 4]) + b"\n" for i in range(0, len(lines), 4)]
    return out + lines[:10]


def main():
    jsonish = literals(["src/base/json_test.cpp", "src/base/json_reader_test.cpp", "src/base/json_record_test.cpp"])
    docs = [l for l in jsonish if l[:1] in b"{[\"-0123456789tfn " and len(l) > 1]
    extra = [b'{"a":[1,2.5e-7,-0,1e21,true,null,"\\u003c\\ud83d\\ude00"]}', b"[" * 50 + b"]" * 50,
             b'"\\u2028 < > &"', b"18446744073709551616", b'{"A":1,"a":2}', b'\xef\xbb\xbf{}']
    write("json_reader", extra + docs)
    write("json_writer", extra + [d for d in docs if is_json(d)])

    write("cli_config", [l for l in literals(["src/cli/config_test.cpp"]) if l.startswith(b"{")] +
          [b'{"server_url":"https://x","Token":"t","backends":{"openclaw":{}},"agent_timeout":""}'])

    urls = [l for l in literals(["src/net/url_test.cpp", "src/cli/transport/server_url_test.cpp"])
            if re.match(rb"^[a-zA-Z][a-zA-Z0-9+.-]*:", l) or l.startswith(b"//") or l.startswith(b"/")]
    write("url", urls)

    paths = [l for l in literals(["src/platform/win_path_test.cpp", "src/platform/path_test.cpp"]) if 0 < len(l) < 80]
    pairs = [(b"\x01" if b"\\" in a or b":" in a else b"\x00") + a + b"\x00" + b
             for a, b in zip(paths[::2], paths[1::2])]
    write("win_path", pairs)

    write("toml_scanner", [l for l in literals(["src/daemon/execenv/toml/toml_scanner_test.cpp",
                                                 "src/agent/codex/codex_toml_test.cpp"]) if b"=" in l or b"[" in l])

    skills = [l for l in literals(["src/daemon/execenv/skills/skill_frontmatter_test.cpp"]) if l.startswith(b"---") or b"\n" in l]
    skills += [open(p, "rb").read() for p in sorted(glob.glob(os.path.join(ROOT, "tests/fixtures/**/SKILL.md"), recursive=True))]
    skills += [b"---\nname: &a [*a, *a]\nx: *a\n---\nbody\n", b"---\r\nname: x\r\n---\r"]
    write("skill_frontmatter", skills)

    write("terminal_report", [l for l in literals(["src/daemon/support/terminal_report_*test.cpp"]) if l.startswith(b"{")])

    mcp = [l for l in literals(["src/daemon/support/remote_mcp_broker_test.cpp",
                                "src/daemon/support/remotemcp/remotemcp_test.cpp"]) if l[:1] in b"{[" or b"data:" in l]
    write("remote_mcp", [bytes([i % 2]) + (b"event: message\ndata: " + m if i % 2 else m) for i, m in enumerate(mcp)])

    records = [l for l in literals(["src/daemon/api/api_records_test.cpp", "src/daemon/api/client_test.cpp",
                                    "src/daemon/api/task_wakeup*_test.cpp"]) if l.startswith(b"{") or l.startswith(b"[")]
    write("wire_records", [bytes([i % 12]) + r for i, r in enumerate(records)] +
          [b"\x00" + r for r in records if b'"id"' in r][:8])

    claude = literals(["src/agent/stream/claude_stream_json_test.cpp", "src/agent/backends/claude/claude_test.cpp",
                       "src/agent/backends/claude/claude_supplement_test.cpp"])
    write("claude_stream", streams(claude, lambda l: b'"type"' in l))

    streams_ = []
    for sel, files in ((0, ["src/agent/backends/opencode/opencode_stream_test.cpp", "src/agent/backends/opencode/opencode_family_test.cpp"]),
                       (1, ["src/agent/backends/qwen/qwen_stream_test.cpp"]),
                       (2, ["src/agent/backends/cursor/cursor_stream_test.cpp"])):
        streams_ += [bytes([sel]) + s for s in streams(literals(files), lambda l: b'"type"' in l)[:12]]
    write("agent_streams", streams_)

    rpc = lambda l: b'"method"' in l or b'"id"' in l
    write("codex_rpc", [b"\x40" + s for s in streams(literals(["src/agent/codex/codex_client_test.cpp",
                                                               "src/agent/codex/codex_notifications_test.cpp"]), rpc)])
    write("acp_rpc", [b"\x40" + s for s in streams(literals(["src/agent/hermes/hermes_client_test.cpp",
                                                             "src/agent/acp/acp_updates_test.cpp",
                                                             "src/agent/acp/acp_usage_test.cpp"]), rpc)])

    write("line_scanner", [b"\x08\x03a\nbb\r\nccc\n\ndddd", b"\x02\x01abc\ndef\n", b"\x3f\x10" + b"x" * 70 + b"\n",
                           b"\x05\x05\r\n\r\n\r", b"\x00\x00\n\n"])

    exe = b"\x7fELF" + b"\x02\x01\x01" + b"\x00" * 57
    zips = []
    for method in (zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED):
        buf = io.BytesIO()
        with zipfile.ZipFile(buf, "w", method) as z:
            for name, content in (("dir/", b""), ("dir/kelm", exe), ("README.md", b"readme\n" * 10)):
                # A fixed date keeps the seeds the same from run to run.
                info = zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0))
                info.compress_type = method
                info.external_attr = 0o755 << 16
                z.writestr(info, content)
        zips.append(buf.getvalue())
    zips.append(zips[1][: len(zips[1]) // 2] + zips[1][-22:])
    write("zip_reader", zips)

    tars = []
    for name in ("kelm", "pkg/kelm", "./kelm"):
        buf = io.BytesIO()
        with tarfile.open(fileobj=buf, mode="w", format=tarfile.GNU_FORMAT) as t:
            info = tarfile.TarInfo(name)
            info.size = len(exe)
            t.addfile(info, io.BytesIO(exe))
        tars.append(gzip.compress(buf.getvalue(), mtime=0))
    tars.append(tars[0][:40])
    write("tar_gz", tars)


if __name__ == "__main__":
    main()
