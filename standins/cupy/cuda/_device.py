"""cupy.cuda.Device on the host stand-in."""

from . import _state, runtime


class Device:
    """A CUDA device by ordinal.

    The constructor does not validate the ordinal; making the device current
    (``with``, ``use()``) does, as the CUDA runtime does.
    """

    def __init__(self, device=None):
        if device is None:
            device = _state.current_device_id()
        elif not isinstance(device, int) or isinstance(device, bool):
            device = int(device)
        self.id = device
        self._saved = []

    def __int__(self):
        return self.id

    def __index__(self):
        return self.id

    def __repr__(self):
        return f"<CUDA Device {self.id}>"

    def __eq__(self, other):
        if not isinstance(other, Device):
            return NotImplemented
        return self.id == other.id

    def __hash__(self):
        return hash((Device, self.id))

    def __enter__(self):
        previous = _state.current_device_id()
        if self.id != previous:
            runtime.setDevice(self.id)
        self._saved.append(previous)
        return self

    def __exit__(self, *exc):
        _state.set_current_device_id(self._saved.pop())
        return False

    def use(self):
        runtime.setDevice(self.id)

    def synchronize(self):
        _state.complete_device(self.id)


def get_device_id():
    return _state.current_device_id()
