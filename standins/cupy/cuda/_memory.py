"""Device memory of the host stand-in: plain host memory addressed by integers."""

import ctypes

import numpy

from . import _state


class BaseMemory:
    ptr = 0
    size = 0
    device_id = 0

    @property
    def device(self):
        from ._device import Device

        return Device(self.device_id)

    def __int__(self):
        return self.ptr


class Memory(BaseMemory):
    """``size`` bytes allocated by the stand-in (zero-filled host memory)."""

    def __init__(self, size):
        self.size = int(size)
        self._buffer = numpy.zeros(max(self.size, 1), dtype=numpy.uint8)
        self.ptr = self._buffer.ctypes.data if self.size else 0
        self.device_id = _state.current_device_id()


class UnownedMemory(BaseMemory):
    """Memory at ``ptr`` that belongs to ``owner``; holding this keeps ``owner`` alive."""

    def __init__(self, ptr, size, owner, device_id=-1):
        if not ptr and device_id < 0:
            # CuPy asks the driver which device a pointer belongs to; a null pointer belongs to none
            raise RuntimeError("UnownedMemory requires explicit device ID for a null pointer.")
        self.ptr = int(ptr)
        self.size = int(size)
        self._owner = owner
        self.device_id = _state.current_device_id() if device_id < 0 else int(device_id)


class MemoryPointer:
    """An address ``offset`` bytes into ``mem``."""

    def __init__(self, mem, offset):
        self.mem = mem
        self.offset = int(offset)
        self.ptr = mem.ptr + self.offset
        self.device_id = mem.device_id

    @property
    def device(self):
        from ._device import Device

        return Device(self.device_id)

    def __int__(self):
        return self.ptr

    def __repr__(self):
        return f"<MemoryPointer 0x{self.ptr:x} device={self.device_id} mem={self.mem!r}>"

    def __add__(self, offset):
        if not isinstance(offset, int):
            return NotImplemented
        return MemoryPointer(self.mem, self.offset + offset)

    __radd__ = __add__

    def __iadd__(self, offset):
        return self + offset

    def __sub__(self, offset):
        if not isinstance(offset, int):
            return NotImplemented
        return MemoryPointer(self.mem, self.offset - offset)

    def __isub__(self, offset):
        return self - offset

    def copy_from_host(self, mem, size, stream=None):
        if size > 0:
            ctypes.memmove(self.ptr, _address(mem), size)

    def copy_to_host(self, mem, size, stream=None):
        if size > 0:
            ctypes.memmove(_address(mem), self.ptr, size)

    def copy_from_device(self, src, size, stream=None):
        if size > 0:
            ctypes.memmove(self.ptr, src.ptr, size)

    def copy_from(self, mem, size, stream=None):
        if isinstance(mem, MemoryPointer):
            self.copy_from_device(mem, size)
        else:
            self.copy_from_host(mem, size)

    def copy_to_host_async(self, mem, size, stream=None):
        _state.access(reads=[(self.ptr, self.ptr + size)], stream=stream, what="a copy to the host")
        self.copy_to_host(mem, size)

    def copy_from_host_async(self, mem, size, stream=None):
        _state.access(writes=[(self.ptr, self.ptr + size)], stream=stream, what="a copy from the host")
        self.copy_from_host(mem, size)

    def copy_from_device_async(self, src, size, stream=None):
        _state.access(
            reads=[(src.ptr, src.ptr + size)],
            writes=[(self.ptr, self.ptr + size)],
            stream=stream,
            what="a copy",
        )
        self.copy_from_device(src, size)

    def memset(self, value, size, stream=None):
        if size > 0:
            ctypes.memset(self.ptr, value, size)

    def memset_async(self, value, size, stream=None):
        _state.access(writes=[(self.ptr, self.ptr + size)], stream=stream, what="a fill")
        self.memset(value, size)


def _address(mem):
    if isinstance(mem, ctypes.c_void_p):
        return mem.value or 0
    return int(mem)


def alloc(size):
    return MemoryPointer(Memory(size), 0)
