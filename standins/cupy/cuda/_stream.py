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
_next_event = itertools.count(0x6000_0000, 0x100)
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
        _state.note_stream(self)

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

    def record(self, event=None):
        """Records `event` (by default a new one) on this stream and returns it."""
        if event is None:
            event = Event()
        event.record(self)
        return event

    def wait_event(self, event):
        """Work given to this stream from now on runs after the work `event` was recorded after."""
        if not isinstance(event, Event):
            raise TypeError(
                f"Argument 'event' has incorrect type (expected cupy.cuda.Event, got {type(event).__name__})"
            )
        _state.wait(self, event._work)


class Event:
    """A CUDA event: a point in a stream's work that streams and the host can wait for.

    Before it is recorded it stands for no work, so it is done and waiting for it waits for nothing."""

    def __init__(self, block=False, disable_timing=False, interprocess=False):
        if interprocess and not disable_timing:
            raise ValueError("Timing must be disabled for interprocess events")
        self.block = bool(block)
        self.disable_timing = bool(disable_timing)
        self.interprocess = bool(interprocess)
        with _handle_lock:
            self.ptr = next(_next_event)
        self._work = {}

    def __repr__(self):
        return f"<Event {self.ptr}>"

    def record(self, stream=None):
        """Captures the work given to `stream` (by default the current stream) so far."""
        if stream is not None and not isinstance(stream, Stream):
            raise TypeError(
                f"Argument 'stream' has incorrect type (expected cupy.cuda.Stream, got {type(stream).__name__})"
            )
        self._work = _state.snapshot(stream)

    @property
    def done(self):
        return _state.is_finished(self._work)

    def synchronize(self):
        """Waits until the work the event captured is complete."""
        _state.finish(self._work)


Stream.null = Stream(null=True)


def get_current_stream(device_id=None):
    return _state.current_stream()
