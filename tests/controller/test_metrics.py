"""The metrics server, asked as Prometheus and a liveness probe ask."""

import re
import unittest
import urllib.error
import urllib.request

import rooms  # noqa: F401 (puts the rooms on the path)
from velpow_controller import metrics

FIGURES = {"version": "9.8.7", "state": "failed", "rate": None, "hashes": 500, "solutions": 2, "retries": 3,
           "start": 0, "end": 30, "searched_ratio": 0.5,
           "workers": [(0, 4, "failed", None, 200), (1, 5, "running", 12.5, 300), (2, None, "ended", None, 0)]}


def samples(text):
    found = {}
    for line in text.splitlines():
        if not line.startswith("#"):
            name, value = re.fullmatch(r"(\S+) (\S+)", line).groups()
            found[name] = float(value)
    return found


class MetricsTest(unittest.TestCase):
    def test_addresses(self):
        cases = [("127.0.0.1:65535", ("127.0.0.1", 65535)), (" [::1]:0 ", ("::1", 0)), ("host:9477", ("host", 9477)),
                 ("127.0.0.1:65536", None), ("9100", None), ("a b:1", None), ("[::1]:123456", None)]
        for text, expected in cases:
            with self.subTest(text):
                self.assertEqual(metrics.parse_address(text), expected)

    def test_rendered_figures(self):
        found = samples(metrics.render_metrics(FIGURES))
        expected = {
            'velpow_build_info{version="9.8.7"}': 1, 'velpow_search_state{state="failed"}': 1,
            'velpow_search_state{state="running"}': 0, 'velpow_search_state{state="exhausted"}': 0,
            "velpow_hashes_total": 500, "velpow_solutions_total": 2, "velpow_retries_total": 3,
            'velpow_worker_hashes_per_second{worker="1",cpu="5"}': 12.5,
            'velpow_worker_hashes_total{worker="0",cpu="4"}': 200,
            'velpow_workers{state="failed"}': 1, 'velpow_workers{state="running"}': 1,
            'velpow_workers{state="ended"}': 0, "velpow_range_searched_ratio": 0.5,
        }
        self.assertEqual({name: found.get(name) for name in expected}, expected)
        self.assertNotIn("velpow_hashes_per_second", found)  # unknown is absent, not 0
        self.assertFalse([name for name in found if 'worker="2"' in name])  # never started

    def test_server_paths(self):
        server = metrics.make_metrics_server(("127.0.0.1", 0))
        server.figures = FIGURES
        server.start()
        self.addCleanup(server.stop)
        base = server.url.removesuffix("/metrics")
        for path in ("/metrics", "/metrics?x=1", "/healthz"):
            with self.subTest(path), urllib.request.urlopen(base + path, timeout=10) as response:
                body = response.read().decode()
                self.assertEqual(response.status, 200)
                if path.startswith("/metrics"):
                    self.assertEqual(body, metrics.render_metrics(FIGURES))
                    self.assertTrue(response.headers["Content-Type"].startswith("text/plain; version=0.0.4"))
                else:
                    self.assertEqual(body, "ok\n")
        for path in ("/", "/metricsx", "/healthz/x"):
            with self.subTest(path), self.assertRaises(urllib.error.HTTPError) as refused:
                urllib.request.urlopen(base + path, timeout=10)
            self.assertEqual(refused.exception.code, 404)


if __name__ == "__main__":
    unittest.main()
