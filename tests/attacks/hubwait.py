"""What both attack scripts need of a hub they start: to know it listens."""
import socket
import time


def wait_for_socket(path, what):
    """Returns once `path` accepts a connection; raises after about 5 s."""
    for _ in range(500):
        try:
            s = socket.socket(socket.AF_UNIX)
            s.connect(path)
            s.close()
            return
        except OSError:
            time.sleep(0.01)
    raise RuntimeError(what)
