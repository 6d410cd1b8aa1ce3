"""Per-thread current device and stream (CUDA keeps both per host thread)."""

import threading

_local = threading.local()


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
