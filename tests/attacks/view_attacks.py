#!/usr/bin/env python3
"""What a neighbour on the machine (any local user) or a careless client does
to nimbrel-sim and its view (--http), measured. Figures for docs/reliability.md:

  tests/attacks/view_attacks.py BIN conns N      N connections to the view held open
  tests/attacks/view_attacks.py BIN slowloris N  N connections sending a header byte every 3 s
  tests/attacks/view_attacks.py BIN bodies       a chunked 300 MiB body, 1 MB of gzip and
                                                 200 MiB of header lines, all without the token
  tests/attacks/view_attacks.py BIN fill         100 slots of 1 MB addresses (or as long as
                                                 the service takes), 8 loops of GET /state
                                                 meanwhile; 300 loads of 1 MB into one slot

While each runs, a long-lived client's call (Nimbrel_ShowPage through the
library, in this process) is timed, and the service's threads, descriptors
and peak memory (VmHWM) are read from /proc. BIN is the folder of the built
programs (build/default/bin) or of an older build; LIB (environment) the
folder of its libNimbrel.so, by default BIN/../lib.
"""
import ctypes
import gzip
import http.client
import os
import resource
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from hubwait import wait_for_socket


def tool(bindir, name):
    return os.path.join(bindir, name)


def proc_status(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    return {"threads": int(fields["Threads"]), "rss_mib": int(fields["VmRSS"].split()[0]) / 1024,
            "peak_mib": int(fields["VmHWM"].split()[0]) / 1024,
            "fds": len(os.listdir(f"/proc/{pid}/fd"))}


def describe(pid):
    s = proc_status(pid)
    return (f"threads {s['threads']}, descriptors {s['fds']}, RSS {s['rss_mib']:.0f} MiB "
            f"(peak {s['peak_mib']:.0f} MiB)")


class Setup:
    """A hub, nimbrel-sim --http and this process as a long-lived client."""

    def __init__(self, bindir, folder):
        self.bindir = bindir
        self.path = os.path.join(folder, "hub")
        self.env = dict(os.environ, HOSTBINDER_SOCKET=self.path)
        os.environ["HOSTBINDER_SOCKET"] = self.path
        self.hub = subprocess.Popen([tool(bindir, "hbinderd"), "--socket", self.path],
                                    stderr=subprocess.DEVNULL)
        wait_for_socket(self.path, "the hub did not start")
        self.sim = subprocess.Popen([tool(bindir, "nimbrel-sim"), "--http", "127.0.0.1:0"],
                                    env=self.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                    stderr=subprocess.DEVNULL, text=True, errors="replace")
        self.port = None
        for line in self.sim.stdout:
            if "view=" in line:
                self.port = int(line.split("view=\"http://127.0.0.1:")[1].split("/")[0])
                break
        # The log goes on; read it so that it never holds the service up.
        threading.Thread(target=lambda: [None for _ in self.sim.stdout], daemon=True).start()
        lib = os.environ.get("LIB", os.path.join(bindir, "..", "lib"))
        self.lib = ctypes.CDLL(os.path.join(lib, "libNimbrel.so"))
        self.lib.Nimbrel_LoadPage(b"http://long-lived/", 1)

    def call_ms(self):
        start = time.monotonic()
        self.lib.Nimbrel_ShowPage(1)
        return (time.monotonic() - start) * 1000

    def latency(self, seconds, every=0.01):
        """(median, worst) ms of the long-lived client's calls over `seconds`."""
        samples = []
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            samples.append(self.call_ms())
            time.sleep(every)
        return statistics.median(samples), max(samples)

    def get(self, path="/state", timeout=10):
        """(status or 'no answer', seconds, body length)"""
        start = time.monotonic()
        try:
            c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
            c.request("GET", path)
            r = c.getresponse()
            body = r.read()
            c.close()
            return r.status, time.monotonic() - start, len(body)
        except OSError as e:
            return f"no answer ({e.__class__.__name__})", time.monotonic() - start, 0

    def stop(self):
        self.sim.kill()
        self.sim.wait()
        self.hub.terminate()
        self.hub.wait()


def raise_nofile():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def conns(s, n):
    raise_nofile()
    idle = s.latency(1)
    held = []
    refused = 0
    for _ in range(n):
        try:
            c = socket.create_connection(("127.0.0.1", s.port), timeout=5)
            held.append(c)
        except OSError:
            refused += 1
    time.sleep(1)
    # Which of them the service has closed already.
    closed = 0
    for c in held:
        c.setblocking(False)
        try:
            if c.recv(1) == b"":
                closed += 1
        except BlockingIOError:
            pass
        except OSError:
            closed += 1
    status, took, _ = s.get()
    during = s.latency(2)
    # The holders the service let in are idle: it may drop them by now.
    time.sleep(4)
    later, later_took, _ = s.get()
    print(f"conns: {n} connections held ({refused} not made, {closed} closed by the service at "
          f"once); GET /state: {status} in {took:.3f} s, 7 s in: {later} in {later_took:.3f} s; "
          f"long-lived client's call: median "
          f"{during[0]:.2f} ms, worst {during[1]:.2f} ms (idle {idle[0]:.2f}/{idle[1]:.2f}); "
          f"service: {describe(s.sim.pid)}")
    for c in held:
        c.close()


def slowloris(s, n):
    held = []
    for _ in range(n):
        c = socket.create_connection(("127.0.0.1", s.port), timeout=5)
        held.append(c)
    request = b"GET /state HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + b"a" * 100
    sent = [0] * n
    start = time.monotonic()
    results = []
    closed = 0
    while time.monotonic() - start < 16:
        for i, c in enumerate(held):
            if c is None:
                continue
            try:
                c.send(request[sent[i]:sent[i] + 1])
                sent[i] += 1
            except OSError:
                held[i] = None
                closed += 1
        t = time.monotonic() - start
        status, took, _ = s.get(timeout=10)
        results.append(f"t={t:.0f} s {status} in {took:.3f} s")
        time.sleep(max(0.0, 3 - took))
    print(f"slowloris: {n} connections, a header byte every 3 s for 16 s; GET /state: "
          f"{'; '.join(results)}; {closed} of the slow connections closed by the service; "
          f"service: {describe(s.sim.pid)}")
    for c in held:
        if c is not None:
            c.close()


def send_raw(port, head, body_chunks, timeout=30):
    """Sends `head` and then the chunks; (answer's first line or what happened, bytes sent)."""
    c = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    sent = 0
    answer = None
    try:
        c.sendall(head)
        sent += len(head)
        for chunk in body_chunks:
            c.sendall(chunk)
            sent += len(chunk)
    except OSError as e:
        answer = f"connection ended ({e.__class__.__name__})"
    try:
        data = c.recv(4096)
        if data:
            answer = data.split(b"\r\n")[0].decode(errors="replace")
        elif answer is None:
            answer = "closed without an answer"
    except OSError as e:
        if answer is None:
            answer = f"no answer ({e.__class__.__name__})"
    c.close()
    return answer, sent


def bodies(s):
    mib = 1 << 20

    def chunked(total):
        piece = b"x" * mib
        for _ in range(total // mib):
            yield b"%x\r\n" % len(piece) + piece + b"\r\n"
        yield b"0\r\n\r\n"

    head = (b"POST /send HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            b"Transfer-Encoding: chunked\r\n\r\n")
    start = time.monotonic()
    answer, sent = send_raw(s.port, head, chunked(300 * mib))
    print(f"bodies: chunked 300 MiB POST /send, no token: {answer} after {sent / mib:.1f} MiB sent, "
          f"{time.monotonic() - start:.2f} s; service: {describe(s.sim.pid)}")

    bomb = gzip.compress(b"\0" * (1000 * mib), compresslevel=9)
    head = (b"POST /send HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            b"Content-Encoding: gzip\r\nContent-Length: %d\r\n\r\n" % len(bomb))
    answer, sent = send_raw(s.port, head, [bomb])
    print(f"bodies: {len(bomb) / 1e6:.1f} MB of gzip (1000 MiB inflated), no token: {answer}; "
          f"service: {describe(s.sim.pid)}")

    head = (b"POST /send HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            b"Content-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n")
    pieces = [bomb[i:i + mib // 4] for i in range(0, len(bomb), mib // 4)]
    answer, sent = send_raw(s.port, head, [b"%x\r\n" % len(p) + p + b"\r\n" for p in pieces] + [b"0\r\n\r\n"])
    print(f"bodies: the same gzip chunked, no token: {answer}; service: {describe(s.sim.pid)}")

    line = b"X-Filler: " + b"b" * 1000 + b"\r\n"

    def header_lines(total):
        block = line * 1024
        for _ in range(total // len(block)):
            yield block
        yield b"\r\n"

    answer, sent = send_raw(s.port, b"GET /state HTTP/1.1\r\nHost: 127.0.0.1\r\n",
                            header_lines(200 * mib))
    print(f"bodies: 200 MiB of header lines: {answer} after {sent / mib:.1f} MiB sent; "
          f"service: {describe(s.sim.pid)}")


def fill(s):
    idle = s.latency(2)
    big = "http://" + "a" * 1000000
    shell = "".join(f"load-page {big} {i + 10}\n" for i in range(100)).encode()
    p = subprocess.run([tool(s.bindir, "nimbrelctl"), "shell"], env=s.env, input=shell,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    out = p.stdout.decode(errors="replace").splitlines()
    done = sum(1 for l in out if l.startswith("load-page: done"))
    status, took, size = s.get()
    print(f"fill: 100 loads of 1 MB addresses: {done} answered done; GET /state {status}, "
          f"{size / 1e6:.1f} MB in {took:.3f} s; service: {describe(s.sim.pid)}")
    # What a service that bounds addresses keeps at most: as many 4 KiB ones.
    small = "http://" + "c" * 4089
    shell = "".join(f"load-page {small} {i + 200}\n" for i in range(100)).encode()
    subprocess.run([tool(s.bindir, "nimbrelctl"), "shell"], env=s.env, input=shell,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
    status, took, size = s.get()
    print(f"fill: then 100 loads of 4 KiB addresses: GET /state {status}, {size / 1e6:.2f} MB")
    loop = ("import http.client,sys,time\n"
            "end=time.monotonic()+float(sys.argv[2])\n"
            "while time.monotonic()<end:\n"
            "  try:\n"
            "    c=http.client.HTTPConnection('127.0.0.1',int(sys.argv[1]),timeout=10)\n"
            "    c.request('GET','/state'); c.getresponse().read(); c.close()\n"
            "  except OSError: time.sleep(0.01)\n")
    loops = [subprocess.Popen([sys.executable, "-c", loop, str(s.port), "6"]) for _ in range(8)]
    time.sleep(0.5)
    during = s.latency(4)
    for l in loops:
        l.wait()
    print(f"fill: 8 loops of GET /state on the full model: long-lived client's call median "
          f"{during[0]:.2f} ms, worst {during[1]:.2f} ms (idle {idle[0]:.2f}/{idle[1]:.2f}, "
          f"worst/idle-worst {during[1] / idle[1]:.1f}); service: {describe(s.sim.pid)}")
    shell = "".join(f"load-page {big} 5\n" for _ in range(300)).encode()
    subprocess.run([tool(s.bindir, "nimbrelctl"), "shell"], env=s.env, input=shell,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)
    status, took, size = s.get("/")
    print(f"fill: then 300 loads of 1 MB into one slot: GET / {status}, {size / 1e6:.1f} MB in "
          f"{took:.3f} s; service: {describe(s.sim.pid)}")


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    bindir, attack = sys.argv[1], sys.argv[2]
    arg = int(sys.argv[3]) if len(sys.argv) > 3 else None
    attacks = {"conns": lambda s: conns(s, arg or 20200),
               "slowloris": lambda s: slowloris(s, arg or 24),
               "bodies": bodies, "fill": fill}
    if attack not in attacks:
        print(__doc__, file=sys.stderr)
        return 2
    with tempfile.TemporaryDirectory() as folder:
        s = Setup(bindir, folder)
        try:
            attacks[attack](s)
        finally:
            s.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
