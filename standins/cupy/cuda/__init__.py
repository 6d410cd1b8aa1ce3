"""cupy.cuda on the host stand-in: devices, streams, memory, and the runtime/driver errors."""

from . import compiler, driver, runtime
from ._device import Device, get_device_id
from ._memory import BaseMemory, Memory, MemoryPointer, UnownedMemory, alloc
from ._stream import Event, Stream, get_current_stream


def is_available():
    return True
