"""Per-thread current device and stream (CUDA keeps both per host thread), and the work each stream has
been given since it was last waited for."""

import threading

_local = threading.local()

# Streams, as (device id, handle), that were given work nobody has waited for since. The stand-in computes
# everything at once, but it keeps this account so that a consumer on another stream (ONNX Runtime, TensorRT)
# can see what a GPU would not have finished yet: work is only known to be complete once it is waited for.
_pending = set()
_pending_lock = threading.Lock()


def current_device_id():
    return getattr(_local, "device_id", 0)


def set_current_device_id(device_id):
    _local.device_id = device_id


def current_stream():
    stream = getattr(_local, "stream", None)
    if stream is None:
        from ._stream import Stream

        return Stream.null
    return stream


def set_current_stream(stream):
    _local.stream = stream


def _key(stream):
    # The null stream is every device's own: it counts on the device that is current.
    return (current_device_id() if stream.ptr == 0 else stream.device_id, stream.ptr)


def issue(stream=None):
    """Device work (a kernel, a copy, a fill) was enqueued on `stream`, by default the current stream."""
    stream = current_stream() if stream is None else stream
    with _pending_lock:
        _pending.add(_key(stream))


def is_pending(stream):
    with _pending_lock:
        return _key(stream) in _pending


def complete(stream=None):
    """The host waited for `stream` (by default the current stream)."""
    stream = current_stream() if stream is None else stream
    with _pending_lock:
        _pending.discard(_key(stream))


def complete_device(device_id):
    """The host waited for every stream of a device."""
    with _pending_lock:
        _pending.difference_update({key for key in _pending if key[0] == device_id})
