"""The figures of a search in the Prometheus text exposition format, served
over HTTP at /metrics, with /healthz for liveness probes."""

import re

SEARCH_STATES = ("running", "exhausted", "solved", "failed", "stopped")
WORKER_STATES = ("running", "ended", "failed")


# HOST:PORT, the host a name, an IPv4 address or an IPv6 address in brackets.
_ADDRESS = re.compile(r"(\[[0-9a-fA-F:.]+\]|[^\s:\[\]]+):([0-9]{1,5})")


def parse_address(text):
    """(host, port) for a HOST:PORT with a port from 0 to 65535, else None."""
    found = _ADDRESS.fullmatch(text.strip())
    if found is None or int(found.group(2)) > 65535:
        return None
    host = found.group(1)
    return (host[1:-1] if host.startswith("[") else host), int(found.group(2))


def render_metrics(figures):
    lines = []

    def family(name, kind, text, samples):
        lines.append(f"# HELP {name} {text}")
        lines.append(f"# TYPE {name} {kind}")
        for labels, value in samples:
            label_text = ",".join(f'{key}="{value}"' for key, value in labels)
            lines.append(f"{name}{{{label_text}}} {value!r}" if labels else f"{name} {value!r}")

    workers = [w for w in figures["workers"] if w[1] is not None]  # started at least once
    family("velpow_build_info", "gauge", "The controller's version; always 1.",
           [((("version", figures["version"]),), 1)])
    family("velpow_search_state", "gauge", "1 for the state the search is in, 0 for the others.",
           [((("state", state),), int(figures["state"] == state)) for state in SEARCH_STATES])
    family("velpow_hashes_per_second", "gauge",
           "Hashes per second summed over the running workers (absent until each has reported).",
           [((), float(figures["rate"]))] if figures["rate"] is not None else [])
    family("velpow_worker_hashes_per_second", "gauge",
           "Hashes per second of each running worker, over its last report interval.",
           [((("worker", index), ("cpu", cpu)), float(rate)) for index, cpu, _, rate, _ in workers
            if rate is not None])
    family("velpow_hashes_total", "counter", "Nonces hashed, as the workers have reported them.",
           [((), figures["hashes"])])
    family("velpow_worker_hashes_total", "counter", "Nonces hashed by each worker, as it has reported them.",
           [((("worker", index), ("cpu", cpu)), counted) for index, cpu, _, _, counted in workers])
    family("velpow_solutions_total", "counter", "Solutions reported on standard output.",
           [((), figures["solutions"])])
    family("velpow_retries_total", "counter", "Workers started again after a failure.",
           [((), figures["retries"])])
    family("velpow_workers", "gauge", "Workers by state: running, ended (its part done, or stopped), failed.",
           [((("state", state),), sum(1 for worker in workers if worker[2] == state)) for state in WORKER_STATES])
    family("velpow_range_start", "gauge", "First nonce of the search.", [((), figures["start"])])
    family("velpow_range_end", "gauge", "End of the search (exclusive).", [((), figures["end"])])
    family("velpow_range_searched_ratio", "gauge", "Share of the search's nonces known to be searched, 0 to 1.",
           [((), float(figures["searched_ratio"]))])
    return "\n".join(lines) + "\n"


def make_metrics_server(address):
    """An HTTP server of /metrics and /healthz, listening from the moment it
    is made (so a bad address is a usage error before any worker starts) and
    serving from a thread of its own once started. Set `figures` (a dict
    swapped whole, never changed in place) before starting it. Its modules
    are loaded only here: they would add half again to the controller's
    memory."""
    import http.server
    import socket
    import socketserver
    import threading

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):  # noqa: N802 (the name http.server calls)
            path = self.path.split("?", 1)[0]  # a query string changes nothing here
            if path == "/metrics":
                self.reply(render_metrics(self.server.figures), "text/plain; version=0.0.4; charset=utf-8")
            elif path == "/healthz":
                self.reply("ok\n", "text/plain; charset=utf-8")
            else:
                self.send_error(404, "only /metrics and /healthz are served here")

        def reply(self, text, kind):
            body = text.encode()
            self.send_response(200)
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, format, *args):  # noqa: A002
            pass  # a scrape is no news for the controller's standard error

    class Server(http.server.ThreadingHTTPServer):
        daemon_threads = True
        address_family = socket.AF_INET6 if ":" in address[0] else socket.AF_INET

        def __init__(self):
            self.figures = None
            self.thread = None
            super().__init__(address, Handler)

        def server_bind(self):
            # HTTPServer's own would look the host's name up, which can stall
            # where there is no name service (a container without a network).
            socketserver.TCPServer.server_bind(self)
            self.server_name, self.server_port = self.server_address[:2]

        @property
        def url(self):
            host = self.server_name
            return f"http://{f'[{host}]' if ':' in host else host}:{self.server_port}/metrics"

        def start(self):
            self.thread = threading.Thread(target=self.serve_forever, kwargs={"poll_interval": 0.2},
                                           name="metrics", daemon=True)
            self.thread.start()

        def stop(self):
            if self.thread is not None:
                self.shutdown()
            self.server_close()

    return Server()
