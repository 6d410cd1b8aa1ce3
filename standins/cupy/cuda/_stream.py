"""cupy.cuda.Stream on the host stand-in.

Kernels and copies run to completion before they return, but a stream counts
the work it was given as unfinished until the host waits for it
(``synchronize``, a device synchronisation, or a blocking copy to the host), as
a GPU may still be running it: ``done`` is False in between.
"""

import itertools
import threading

from . import _state

_next_handle = itertools.count(0x5000_0000, 0x100)
_handle_lock = threading.Lock()


class Stream:
    """A blocking CUDA stream (ordered with the legacy default stream)."""

    null = None  # set below: the legacy default stream, ptr 0

    def __init__(self, null=False, non_blocking=False, ptr=0, priority=None):
        if null:
            self.ptr = 0
        elif ptr:
            self.ptr = int(ptr)
        else:
            with _handle_lock:
                self.ptr = next(_next_handle)
        self.device_id = _state.current_device_id()
        self.non_blocking = bool(non_blocking)
        self._saved = []

    def __repr__(self):
        return f"<Stream {self.ptr} (device {self.device_id})>"

    def __eq__(self, other):
        if not isinstance(other, Stream):
            return NotImplemented
        return self.ptr == other.ptr

    def __hash__(self):
        return hash((Stream, self.ptr))

    def __enter__(self):
        self._saved.append(_state.current_stream())
        _state.set_current_stream(self)
        return self

    def __exit__(self, *exc):
        _state.set_current_stream(self._saved.pop())
        return False

    def use(self):
        _state.set_current_stream(self)
        return self

    @property
    def done(self):
        return not _state.is_pending(self)

    def synchronize(self):
        _state.complete(self)


Stream.null = Stream(null=True)


def get_current_stream(device_id=None):
    return _state.current_stream()
