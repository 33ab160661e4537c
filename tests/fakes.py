"""Stand-ins for what the module reaches outside the simulated library."""

import socket


class FakeSocket:
    """A stand-in for the module's `socket`: records what is asked of it."""

    AF_INET = socket.AF_INET
    SOCK_DGRAM = socket.SOCK_DGRAM
    gaierror = socket.gaierror

    def __init__(self, local="10.1.2.3", fails=None):
        self.local, self.fails = local, fails
        self.made, self.connected, self.closed = [], [], 0

    def socket(self, family, kind):
        self.made.append((family, kind))
        return self

    def connect(self, address):
        self.connected.append(address)
        if self.fails:
            raise self.fails

    def getsockname(self):
        return (self.local, 40000)

    def close(self):
        self.closed += 1
