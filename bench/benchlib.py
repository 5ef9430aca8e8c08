"""What the benchmark scripts share: a free loopback port, and waiting for a
server they started to answer /health."""
import http.client
import socket
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_healthy(proc, port, seconds, probe_timeout=2):
    """None once GET /health answers 200; "exited" when proc ends first;
    "timeout" after `seconds`."""
    deadline = time.time() + seconds
    while time.time() < deadline:
        if proc.poll() is not None:
            return "exited"
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=probe_timeout)
            c.request("GET", "/health")
            if c.getresponse().status == 200:
                return None
        except OSError:
            pass
        time.sleep(0.2)
    return "timeout"
