"""CUDA runtime API of the host stand-in: the device count and the runtime error."""

import os

_STATUS_TEXT = {
    1: ("cudaErrorInvalidValue", "invalid argument"),
    9: ("cudaErrorInvalidConfiguration", "invalid configuration argument"),
    101: ("cudaErrorInvalidDevice", "invalid device ordinal"),
}

errorInvalidValue = 1
errorInvalidConfiguration = 9
errorInvalidDevice = 101


class CUDARuntimeError(RuntimeError):
    """Raised when a CUDA runtime call fails; ``status`` is the cudaError_t code."""

    def __init__(self, status):
        self.status = status
        name, text = _STATUS_TEXT.get(status, ("cudaErrorUnknown", "unknown error"))
        super().__init__(f"{name}: {text}")

    def __reduce__(self):
        return (type(self), (self.status,))


def getDeviceCount():
    """Number of devices: 1, or the count in BRIMLET_STANDIN_DEVICES when that is larger."""
    raw = os.environ.get("BRIMLET_STANDIN_DEVICES", "")
    try:
        count = int(raw)
    except ValueError:
        count = 1
    return max(count, 1)


def _check_device(device_id):
    if not 0 <= device_id < getDeviceCount():
        raise CUDARuntimeError(errorInvalidDevice)


def getDevice():
    from . import _state

    return _state.current_device_id()


def setDevice(device_id):
    from . import _state

    _check_device(device_id)
    _state.set_current_device_id(device_id)


def deviceSynchronize():
    from . import _state

    _state.complete_device(_state.current_device_id())
