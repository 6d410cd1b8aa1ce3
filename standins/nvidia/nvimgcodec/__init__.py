"""CPU stand-in for the parts of nvImageCodec (``nvidia.nvimgcodec``) that brimlet uses.

Images hold their pixels in host memory. An image "on the device" (decoded, or
wrapped from a cupy array) lives where the cupy stand-in keeps device arrays: in
host memory, so its ``__cuda_array_interface__`` carries a host address, and
``__dlpack_device__`` says (1, 0), the CPU, for every image. Decoding goes
through OpenCV and yields R, G, B pixels, nvImageCodec's default colour order.
"""

from __future__ import annotations

import ctypes
import enum

import numpy as np

__version__ = "0.6.0-standin"

__all__ = ["Image", "ImageBufferKind", "ColorSpec", "DecodeParams", "Decoder", "as_image", "as_images"]


class ImageBufferKind(enum.IntEnum):
    STRIDED_DEVICE = 1
    STRIDED_HOST = 2

    def __str__(self):
        return f"ImageBufferKind.{self.name}"


class ColorSpec(enum.IntEnum):
    UNCHANGED = 0
    YCC = 1
    RGB = 2
    GRAY = 3

    def __str__(self):
        return f"ColorSpec.{self.name}"


class Image:
    """Decoded or wrapped pixels, height x width x channels (uint8 usually)."""

    def __init__(self, array, buffer_kind, owner=None):
        # pixels and where they are said to live; use as_image() or a Decoder to make one
        self._array = array
        self._kind = ImageBufferKind(buffer_kind)
        self._owner = owner  # keeps wrapped memory alive

    @property
    def shape(self):
        return tuple(self._array.shape)

    @property
    def dtype(self):
        return self._array.dtype

    @property
    def strides(self):
        return tuple(self._array.strides)

    @property
    def ndim(self):
        return self._array.ndim

    @property
    def height(self):
        return self._array.shape[0]

    @property
    def width(self):
        return self._array.shape[1]

    @property
    def num_channels(self):
        return self._array.shape[2] if self._array.ndim > 2 else 1

    @property
    def precision(self):
        return 0  # every bit of the element type is significant

    @property
    def buffer_kind(self):
        return self._kind

    def _interface(self, version):
        a = self._array
        return {
            "shape": a.shape,
            "typestr": a.dtype.str,
            "strides": None if a.flags.c_contiguous else a.strides,
            "data": (a.ctypes.data, False),
            "version": version,
        }

    # nvImageCodec refuses the interface of the other memory with RuntimeError, not AttributeError, so hasattr()
    # raises too (and PyObject_HasAttr prints the error on CPython 3.13)
    @property
    def __array_interface__(self):
        if self._kind != ImageBufferKind.STRIDED_HOST:
            raise RuntimeError("__array_interface__ is only available for host images; use cpu() first")
        return self._interface(3)

    @property
    def __cuda_array_interface__(self):
        if self._kind != ImageBufferKind.STRIDED_DEVICE:
            raise RuntimeError(
                "__cuda_array_interface__ is only available for device images; use cuda() first"
            )
        interface = self._interface(3)
        interface["stream"] = 1
        return interface

    def __dlpack__(self, stream=None, **kwargs):
        return self._array.__dlpack__(**kwargs)

    def __dlpack_device__(self):
        return (1, 0)

    def cpu(self):
        """The image in host memory: itself when it is there already, else a copy."""
        if self._kind == ImageBufferKind.STRIDED_HOST:
            return self
        return Image(self._array.copy(), ImageBufferKind.STRIDED_HOST)

    def cuda(self, synchronize=True):
        """The image in device memory: itself when it is there already, else a copy."""
        if self._kind == ImageBufferKind.STRIDED_DEVICE:
            return self
        return Image(self._array.copy(), ImageBufferKind.STRIDED_DEVICE)

    def __repr__(self):
        return f"<nvidia.nvimgcodec.Image object at {id(self):#x}>"


def _view(address, shape, typestr, strides, owner):
    dtype = np.dtype(typestr)
    if strides is None:
        strides = tuple(int(s) * dtype.itemsize for s in np.cumprod((1,) + tuple(shape[:0:-1]))[::-1])
    span = sum((n - 1) * s for n, s in zip(shape, strides)) + dtype.itemsize if all(shape) else 0
    raw = (ctypes.c_char * span).from_address(address) if span else bytearray()
    return np.ndarray(shape, dtype, buffer=raw, strides=strides if span else None)


def as_image(source, cuda_stream=0):
    """Wraps an array (NumPy: a host image; CuPy or anything with
    ``__cuda_array_interface__``: a device image) without copying it."""
    if hasattr(source, "__cuda_array_interface__"):
        iface = source.__cuda_array_interface__
        array = _view(iface["data"][0], tuple(iface["shape"]), iface["typestr"], iface.get("strides"), source)
        kind = ImageBufferKind.STRIDED_DEVICE
    elif type(source).__module__.split(".")[0] == "cupy" and hasattr(source, "data"):
        array = _view(source.data.ptr, tuple(source.shape), source.dtype.str, tuple(source.strides), source)
        kind = ImageBufferKind.STRIDED_DEVICE
    elif isinstance(source, np.ndarray) or hasattr(source, "__array_interface__"):
        array = np.asarray(source)
        kind = ImageBufferKind.STRIDED_HOST
    else:
        raise TypeError(
            f"Unsupported source type {type(source).__name__}: expected an object "
            "with __cuda_array_interface__ or __array_interface__"
        )
    if array.ndim not in (2, 3):
        raise ValueError(
            f"Unexpected number of dimensions {array.ndim}: an image is height x width (x channels)"
        )
    return Image(array, kind, owner=source)


def as_images(sources, cuda_stream=0):
    return [as_image(s, cuda_stream) for s in sources]


class DecodeParams:
    def __init__(self, apply_exif_orientation=True, color_spec=ColorSpec.RGB, allow_any_depth=False):
        self.apply_exif_orientation = apply_exif_orientation
        self.color_spec = ColorSpec(color_spec)
        self.allow_any_depth = allow_any_depth


class Decoder:
    """Decodes encoded images (JPEG, PNG, ...) into device images."""

    def __init__(self, device_id=-1, max_num_cpu_threads=0, backends=None, options=""):
        self.device_id = device_id

    def decode(self, src, params=None, cuda_stream=0):
        """One image, or a list of them for a list of sources (None where one fails)."""
        if isinstance(src, list):
            return [self._decode_one(s, params) for s in src]
        return self._decode_one(src, params)

    def read(self, path, params=None, cuda_stream=0):
        if isinstance(path, list):
            return [self.read(p, params) for p in path]
        with open(path, "rb") as f:
            return self._decode_one(f.read(), params)

    def _decode_one(self, data, params):
        import cv2

        params = params or DecodeParams()
        raw = np.frombuffer(memoryview(data).cast("B"), np.uint8)
        flags = {ColorSpec.GRAY: cv2.IMREAD_GRAYSCALE, ColorSpec.UNCHANGED: cv2.IMREAD_UNCHANGED}.get(
            params.color_spec, cv2.IMREAD_COLOR
        )
        if params.allow_any_depth:
            flags |= cv2.IMREAD_ANYDEPTH
        if not params.apply_exif_orientation:
            flags |= cv2.IMREAD_IGNORE_ORIENTATION
        pixels = cv2.imdecode(raw, flags) if raw.size else None
        if pixels is None:
            return None
        if pixels.ndim == 2:
            pixels = pixels[:, :, None]
        elif pixels.shape[2] == 3:
            pixels = pixels[:, :, ::-1]
        elif pixels.shape[2] == 4:
            pixels = pixels[:, :, [2, 1, 0, 3]]
        return Image(np.ascontiguousarray(pixels), ImageBufferKind.STRIDED_DEVICE)
