"""Call overhead of the element-type conversions against the same dispatch written in Python."""

import common
import numpy as np

from brimlet.utils import valuekinds as vk


def py_to_uint8(image):
    if image.dtype == "uint8":
        return image
    if image.dtype == "float32":
        return (image.astype("float32") * 255.0).clip(0.0, 255.0).astype("uint8")
    raise ValueError("Unsupported dtype " + str(image.dtype))


def py_to_dtype(image, dtype):
    if type(dtype) is not str:
        raise TypeError("dtype")
    if dtype == "uint8":
        return py_to_uint8(image)
    raise ValueError("Unsupported dtype " + dtype)


def main():
    image = np.zeros((4, 4, 3), np.uint8)
    common.report(
        "call overhead, uint8 image returned as it is (ratio < 1: the package is faster)",
        [
            (
                "to_uint8",
                common.per_call(lambda: vk.to_uint8(image)),
                common.per_call(lambda: py_to_uint8(image)),
            ),
            (
                "to_dtype(image, 'uint8')",
                common.per_call(lambda: vk.to_dtype(image, "uint8")),
                common.per_call(lambda: py_to_dtype(image, "uint8")),
            ),
        ],
    )


if __name__ == "__main__":
    main()
