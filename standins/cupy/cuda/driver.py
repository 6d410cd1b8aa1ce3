"""CUDA driver API of the host stand-in: the driver error kernel launches raise."""

_STATUS_TEXT = {
    1: ("CUDA_ERROR_INVALID_VALUE", "invalid argument"),
    500: ("CUDA_ERROR_NOT_FOUND", "named symbol not found"),
}

CUDA_ERROR_INVALID_VALUE = 1
CUDA_ERROR_NOT_FOUND = 500


class CUDADriverError(RuntimeError):
    """Raised when a CUDA driver call fails; ``status`` is the CUresult code."""

    def __init__(self, status):
        self.status = status
        name, text = _STATUS_TEXT.get(status, ("CUDA_ERROR_UNKNOWN", "unknown error"))
        super().__init__(f"{name}: {text}")

    def __reduce__(self):
        return (type(self), (self.status,))
