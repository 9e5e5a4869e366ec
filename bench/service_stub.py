"""The loopback stand-in of the service that the daemon benchmarks talk to.

One workspace without runtime profiles; every other GET is 404 and every
other POST answers {}. A benchmark subclasses ServiceHandler to answer the
register call and to note what it saw.
"""
import http.server
import signal
import socketserver
import subprocess
import threading


class ServiceHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Buffered: an answer's headers and body leave in one write once the
    # handler returns, as a production server sends a small answer. Unbuffered,
    # every answer reaches the daemon in two pieces and wakes it twice.
    wbufsize = -1

    def answer(self, status, body):
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    # Hooks: what a request was (path without its query), and the answer
    # to a register call.
    def seen(self, method, path, body):
        pass

    def register(self, body):
        return b"{}"

    def do_GET(self):
        path = self.path.split("?")[0]
        self.seen("GET", path, b"")
        if path == "/api/daemon/workspaces":
            self.answer(200, b'[{"id":"ws-1","name":"bench"}]')
        elif path.endswith("/runtime-profiles"):
            self.answer(200, b'{"workspace_id":"ws-1","runtime_profiles":[]}')
        else:
            self.answer(404, b'{"error":"not found"}')

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        path = self.path.split("?")[0]
        self.seen("POST", path, body)
        self.answer(200, self.register(body) if path == "/api/daemon/register" else b"{}")

    def log_message(self, *a):
        pass


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # the daemon hanging up at its stop is no news


def start(handler):
    """Serves handler on 127.0.0.1 and a free port, in a background thread."""
    srv = Server(("127.0.0.1", 0), handler)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    return srv


def stop(proc, srv):
    """Stops the daemon (SIGTERM, then SIGKILL after 30 s) and then the server."""
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(30)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    srv.shutdown()
    srv.server_close()
