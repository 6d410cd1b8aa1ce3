"""Image staging shared by resize, crop_from_kps, apply_lut and to_blob / to_blobs: the array's shape is read and
its size checked before anything is copied to the device."""

import cupy as cp
import numpy as np
import pytest

from brimlet.color.apply_lut import apply_lut
from brimlet.transform.affine import crop_from_kps
from brimlet.transform.resize import resize
from brimlet.utils.blob import to_blob, to_blobs

LANDMARKS = np.array([[38.3, 51.7], [73.5, 51.5], [56.0, 71.7], [41.5, 92.4], [70.7, 92.2]])
LUT = np.zeros((2, 2, 2, 3), np.float32)

# Each caller with the image (or LUT) under test in its place.
CALLERS = {
    "resize": lambda image: resize(image, (4, 4)),
    "crop_from_kps": lambda image: crop_from_kps(image, LANDMARKS, 8),
    "apply_lut": lambda image: apply_lut(image, LUT),
    "to_blob": lambda image: to_blob(image, 1.0, (4, 4), (0, 0, 0)),
    "to_blobs": lambda image: to_blobs([image], 1.0, (4, 4), (0, 0, 0)),
}


VAST_IMAGE = (2**17, 2**17, 3)  # float32 values of 206 GB
VAST_LUT = (2**11, 2**11, 2**11, 3)  # 103 GB


@pytest.mark.parametrize("xp", [np, cp])
@pytest.mark.parametrize(
    "name, call, shape",
    [(name, call, VAST_IMAGE) for name, call in CALLERS.items()]
    + [("apply_lut", lambda lut: apply_lut(np.zeros((2, 2, 3), np.float32), lut), VAST_LUT)],
    ids=[*CALLERS, "apply_lut-lut"],
)
def test_size_is_checked_before_the_input_is_copied(xp, name, call, shape):
    # a broadcast view held in a few bytes: a copy of it fails for want of memory
    view = xp.broadcast_to(xp.zeros((1,) * len(shape), xp.float32), shape)
    with pytest.raises(
        ValueError, match=rf"^{name}: the array is too large \(more than 2147483647 elements\)$"
    ):
        call(view)


class TextShape(np.ndarray):
    """A host array whose shape holds a text."""

    @property
    def shape(self):
        return ("a", 4, 3)


@pytest.mark.parametrize("call", CALLERS.values(), ids=CALLERS)
def test_a_shape_that_is_no_tuple_of_integers_is_a_type_error(call):
    image = np.zeros((4, 4, 3), np.float32).view(TextShape)
    with pytest.raises(
        TypeError, match=r"^expected an array whose shape is a tuple of integers, got shape \('a', 4, 3\)$"
    ):
        call(image)
