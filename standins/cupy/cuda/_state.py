"""Per-thread current device and stream (CUDA keeps both per host thread), and the order of device work.

The stand-in computes everything at once, but keeps the account a GPU would give: each stream counts the work
it was given, knows which work of other streams its next work is ordered after (its own earlier work, events it
waited for, and the implicit waits between the legacy default stream and blocking streams), and the host knows
which work is complete because it waited for it. Work is only known to be complete once it is waited for.

Every allocation that device work touched remembers its last write and the reads since. Work on one stream that
touches memory another stream wrote (or read, for a write) raises UnorderedAccess unless that other work is
complete or ordered before it: on a GPU it would race and read or leave stale data.
"""

import threading
import weakref

import numpy

_local = threading.local()
_lock = threading.RLock()

_issued = {}  # stream key -> how much work it was given
_after = {}  # stream key -> {stream key: count}: the work its next work is ordered after (its own included)
_finished = {}  # stream key -> how much of its work the host knows to be complete
_blocking = {}  # stream key -> False for a non-blocking stream (one not ordered with the legacy default stream)
_records = {}  # id of an allocation's root array -> _Record


class UnorderedAccess(RuntimeError):
    """Device work touched memory that work on another stream, neither complete nor ordered before it, wrote or
    read: on a GPU the two race."""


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


def note_stream(stream):
    """A stream was made: remember whether it waits for the legacy default stream."""
    if stream.ptr:
        with _lock:
            _blocking[(stream.device_id, stream.ptr)] = not stream.non_blocking


def _key(stream):
    # A raw handle (as TensorRT is given) or a Stream. The null stream is every device's own: it counts on the
    # device that is current.
    ptr = stream if isinstance(stream, int) else stream.ptr
    if ptr == 0:
        return (current_device_id(), 0)
    if isinstance(stream, int):
        for key in _blocking:
            if key[1] == ptr:
                return key
        return (current_device_id(), ptr)
    return (stream.device_id, ptr)


def _merge(into, other):
    for key, count in other.items():
        if count > into.get(key, 0):
            into[key] = count


def _ordering(key):
    """What the next work on `key` is ordered after, with the legacy default stream's implicit waits: work on it
    waits for the earlier work of every blocking stream of its device, and work on a blocking stream waits for
    its earlier work."""
    after = dict(_after.get(key, ()))
    device, ptr = key
    if ptr == 0:
        for other, other_after in _after.items():
            if other[0] == device and other[1] != 0 and _blocking.get(other, True):
                _merge(after, other_after)
    elif _blocking.get(key, True):
        _merge(after, _after.get((device, 0), {}))
    return after


def _issue(key):
    after = _ordering(key)
    count = _issued.get(key, 0) + 1
    _issued[key] = count
    after[key] = count
    _after[key] = after
    return key, count


def issue(stream=None):
    """Device work that touches no tracked memory was enqueued on `stream`, by default the current stream."""
    with _lock:
        return _issue(_key(current_stream() if stream is None else stream))


def is_pending(stream):
    key = _key(stream)
    with _lock:
        return _issued.get(key, 0) > _finished.get(key, 0)


def complete(stream=None):
    """The host waited for `stream` (by default the current stream): its work, and all it was ordered after."""
    key = _key(current_stream() if stream is None else stream)
    with _lock:
        _merge(_finished, _after.get(key, {}))


def complete_device(device_id):
    """The host waited for every stream of a device."""
    with _lock:
        _merge(_finished, {key: count for key, count in _issued.items() if key[0] == device_id})


def snapshot(stream=None):
    """The work an event recorded on `stream` now stands for."""
    with _lock:
        return _ordering(_key(current_stream() if stream is None else stream))


def wait(stream, work):
    """`stream`'s later work waits for `work` (an event's snapshot)."""
    key = _key(stream)
    with _lock:
        after = _after.setdefault(key, {})
        _merge(after, work)


def finish(work):
    """The host waited for `work` (an event's snapshot)."""
    with _lock:
        _merge(_finished, work)


def is_finished(work):
    with _lock:
        return all(count <= _finished.get(key, 0) for key, count in work.items())


# -- memory -------------------------------------------------------------------------------------------


class _Record:
    __slots__ = ("span", "root", "write", "reads")

    def __init__(self, span, root):
        self.span = span
        self.root = root
        self.write = None  # (stream key, count) of the last write
        self.reads = {}  # stream key -> count of its last read since that write


def _root(a):
    while isinstance(a.base, numpy.ndarray):
        a = a.base
    return a


def _span(a):
    """The bytes [start, end) an array's elements occupy."""
    if a.size == 0:
        return None
    start = a.__array_interface__["data"][0]
    lo = sum((n - 1) * s for n, s in zip(a.shape, a.strides) if s < 0)
    hi = sum((n - 1) * s for n, s in zip(a.shape, a.strides) if s > 0) + a.itemsize
    return (start + lo, start + hi)


def _record(a):
    """The record of the allocation an array lives in, made when missing (None for an empty array)."""
    root = _root(a)
    rec = _records.get(id(root))
    if rec is not None and rec.root() is root:
        return rec
    span = _span(root)
    if span is None:
        return None
    key = id(root)

    def forget(_, key=key):
        with _lock:
            if _records.get(key) is rec:
                del _records[key]

    rec = _Record(span, None)
    rec.root = weakref.ref(root, forget)
    _records[key] = rec
    return rec


def track(a):
    """Start keeping account of an array's memory (its address is handed to another library)."""
    with _lock:
        _record(a)


def _overlapping(item):
    """Records of the memory an item covers: an array (its own record, made when missing, and any other that
    shares its bytes) or an address range (start, end)."""
    if isinstance(item, numpy.ndarray):
        own = _record(item)
        span = _span(item)
    else:
        own, span = None, item
    if span is None or span[0] >= span[1]:
        return []
    out = [own] if own is not None else []
    start, end = span
    for rec in list(_records.values()):
        if rec is not own and rec.span[0] < end and start < rec.span[1] and rec.root() is not None:
            out.append(rec)
    return out


def _describe(key):
    return "the legacy default stream" if key[1] == 0 else f"stream 0x{key[1]:x}"


def access(reads=(), writes=(), stream=None, what="device work"):
    """Device work on `stream` (by default the current stream) that reads and writes the given memory (arrays, or
    address ranges (start, end)). Raises UnorderedAccess, and enqueues nothing, when another stream wrote that
    memory (or read what this writes) in work that is neither complete nor ordered before this stream's next
    work."""
    with _lock:
        key = _key(current_stream() if stream is None else stream)
        after = _ordering(key)

        def ordered(stamp):
            other, count = stamp
            return other == key or count <= after.get(other, 0) or count <= _finished.get(other, 0)

        read_recs = [rec for item in reads for rec in _overlapping(item)]
        write_recs = [rec for item in writes for rec in _overlapping(item)]
        for rec, writing in [(r, False) for r in read_recs] + [(r, True) for r in write_recs]:
            stamps = [rec.write] if rec.write else []
            if writing:
                stamps += list(rec.reads.items())
            for stamp in stamps:
                if not ordered(stamp):
                    verb = "wrote" if stamp == rec.write else "read"
                    raise UnorderedAccess(
                        f"{what} on {_describe(key)} {'writes' if writing else 'reads'} memory at "
                        f"0x{rec.span[0]:x} that work on {_describe(stamp[0])} {verb} and that is neither "
                        "complete nor ordered before it (wait for an event recorded after that work, or "
                        "synchronize)"
                    )
        stamp = _issue(key)
        for rec in read_recs:
            rec.reads[key] = stamp[1]
        for rec in write_recs:
            rec.write = stamp
            rec.reads = {}
        return stamp


def produced(arrays, stamp):
    """Arrays that work `stamp` made hold what it wrote (views of memory already accounted for are left
    alone)."""
    with _lock:
        for a in arrays:
            root = _root(a)
            rec = _records.get(id(root))
            if rec is not None and rec.root() is root:
                continue
            rec = _record(a)
            if rec is not None:
                rec.write = stamp
