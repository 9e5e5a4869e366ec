#!/usr/bin/env bash
# The self-update round of kelm.exe under wine, as the cross build's CTest
# entry "self_update_swap": a copy of kelm.exe runs `kelm update` against a
# release feed served from the Linux side of 127.0.0.1, replaces its own
# running image (the rename-aside swap leaves "kelm.exe.old"), and the next
# start of the new build removes "kelm.exe.old".
#
# Usage: wine-self-update-test.sh <build-windows/kelm.exe>
set -euo pipefail
exe_built="$1"
here="$(cd "$(dirname "$0")" && pwd)"
dir="$(mktemp -d "${TMPDIR:-/tmp}/kelm-selfupdate-wine-XXXXXX")"
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi
  # Without KELM_WINEPREFIX the runs used a prefix under the test's home,
  # whose server and services linger a few seconds and still write there.
  if [ -d "$dir/home/.cache/kelm-wine" ]; then
    WINEPREFIX="$dir/home/.cache/kelm-wine" wineserver -k 2>/dev/null || true
    WINEPREFIX="$dir/home/.cache/kelm-wine" wineserver -w 2>/dev/null || true
  fi
  rm -rf "$dir"
}
trap cleanup EXIT
fail() {
  echo "self_update_swap: $*" >&2
  exit 1
}

for tool in python3 x86_64-w64-mingw32-strip; do
  command -v "$tool" >/dev/null || fail "$tool is needed (the release feed server and the release build)"
done

mkdir -p "$dir/bin" "$dir/feed/dl" "$dir/home"
cp "$exe_built" "$dir/bin/kelm.exe"
# The release differs from the installed copy: the same program without its
# symbols, so the swap is visible in the bytes.
x86_64-w64-mingw32-strip -o "$dir/release.exe" "$exe_built"
cmp -s "$dir/release.exe" "$dir/bin/kelm.exe" && fail "the stripped build equals the installed one"

asset=kelm_windows_amd64.zip
python3 - "$dir" "$asset" <<'EOF'
import hashlib, json, sys, zipfile
d, asset = sys.argv[1], sys.argv[2]
with zipfile.ZipFile(f"{d}/feed/dl/{asset}", "w", zipfile.ZIP_DEFLATED, compresslevel=1) as z:
    z.write(f"{d}/release.exe", "kelm-9.9.9/kelm.exe")
digest = hashlib.sha256(open(f"{d}/feed/dl/{asset}", "rb").read()).hexdigest()
open(f"{d}/feed/dl/checksums.txt", "w").write(f"{digest}  {asset}\n")
EOF

# A loopback server on a free port; the feed's download links need the port,
# so the release document is written once the port is known.
python3 - "$dir" "$asset" > "$dir/server.log" 2>&1 <<'EOF' &
import http.server, json, sys, os
d, asset = sys.argv[1], sys.argv[2]
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        base = f"http://127.0.0.1:{self.server.server_port}"
        rel = {"tag_name": "v9.9.9", "assets": [
            {"name": asset, "browser_download_url": f"{base}/dl/{asset}"},
            {"name": "checksums.txt", "browser_download_url": f"{base}/dl/checksums.txt"}]}
        if self.path in ("/repos/tevalon/kelm/releases/latest", "/repos/tevalon/kelm/releases/tags/v9.9.9"):
            body, ctype = json.dumps(rel).encode(), "application/json"
        elif self.path.startswith("/dl/") and os.path.basename(self.path) in (asset, "checksums.txt"):
            body, ctype = open(f"{d}/feed/dl/{os.path.basename(self.path)}", "rb").read(), "application/octet-stream"
        else:
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
s = http.server.HTTPServer(("127.0.0.1", 0), H)
open(f"{d}/port.tmp", "w").write(str(s.server_port))
os.rename(f"{d}/port.tmp", f"{d}/port")
s.serve_forever()
EOF
server_pid=$!
for _ in $(seq 100); do [ -f "$dir/port" ] && break; sleep 0.1; done
[ -f "$dir/port" ] || fail "the release feed server did not start: $(cat "$dir/server.log")"
port="$(cat "$dir/port")"

run() {
  env HOME="$dir/home" USERPROFILE="$dir/home" KELM_RELEASE_API_BASE_URL="http://127.0.0.1:$port" \
    NO_PROXY='*' no_proxy='*' "$here/wine-run.sh" "Z:$dir/bin/kelm.exe" "$@"
}

# The running kelm.exe replaces itself.
if ! out="$(run update 2>&1)"; then fail "kelm.exe update failed: $out"; fi
case "$out" in *"Update complete."*) ;; *) fail "no completion in: $out" ;; esac
cmp -s "$dir/bin/kelm.exe" "$dir/release.exe" || fail "the release build is not in place; update said: $out"
[ -f "$dir/bin/kelm.exe.old" ] || fail "the running build was not moved aside to kelm.exe.old"
cmp -s "$dir/bin/kelm.exe.old" "$exe_built" || fail "kelm.exe.old is not the build that ran"

# The next start of the new build removes what the swap left.
if ! ver="$(run --version 2>&1)"; then fail "the new kelm.exe does not start: $ver"; fi
case "$ver" in "kelm "*) ;; *) fail "unexpected --version output: $ver" ;; esac
[ ! -e "$dir/bin/kelm.exe.old" ] || fail "kelm.exe.old is still there after the next start"
echo "self_update_swap: kelm.exe replaced itself while running; the next start removed kelm.exe.old"
