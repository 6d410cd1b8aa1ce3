"""Element-type conversion with the package's value ranges, on host and device arrays."""

import inspect

import cupy as cp
import numpy as np
import pytest

from brimlet.utils import valuekinds as vk

FUNCS = ["to_uint8", "to_uint16", "to_float16", "to_float32", "to_float64"]


@pytest.fixture(params=["host", "device"])
def xp(request):
    """Builds arrays of one kind and reads any array back to the host."""

    class Kind:
        name = request.param

        @staticmethod
        def make(values, dtype):
            a = np.asarray(values, dtype=dtype)
            return a if request.param == "host" else cp.asarray(a)

        @staticmethod
        def back(a):
            if request.param == "host":
                assert isinstance(a, np.ndarray)
                return a
            assert isinstance(a, cp.ndarray)
            return a.get()

    return Kind


@pytest.mark.parametrize(
    "func, dtype",
    [("to_uint8", "uint8"), ("to_uint16", "uint16"), ("to_float16", "float16"), ("to_float64", "float64")],
)
def test_wanted_type_returns_the_argument_itself(xp, func, dtype):
    image = xp.make([[0, 1]], dtype)
    assert getattr(vk, func)(image) is image
    assert vk.to_dtype(image, dtype) is image


def test_to_float32_always_new_and_clipped(xp):
    image = xp.make([[-0.25, 0.5, 1.5]], "float32")
    out = vk.to_float32(image)
    assert out is not image
    np.testing.assert_array_equal(xp.back(out), [[0.0, 0.5, 1.0]])
    np.testing.assert_array_equal(xp.back(image), [[-0.25, 0.5, 1.5]])  # argument unchanged
    inside = xp.make([0.0, 0.3, 1.0], "float32")
    assert vk.to_float32(inside) is not inside


@pytest.mark.parametrize(
    "func, values, dtype, expected, out_dtype",
    [
        ("to_uint8", [0.5, 0.999, 1.0, -0.1, 2.0], "float32", [127, 254, 255, 0, 255], "uint8"),
        ("to_uint8", [0.5, 1.0, 3.0], "float16", [127, 255, 255], "uint8"),
        ("to_uint8", [0.5, 1.0, -1.0], "float64", [127, 255, 0], "uint8"),
        ("to_uint8", [65535, 257, 256, 0], "uint16", [255, 1, 0, 0], "uint8"),
        ("to_uint16", [0.5, 1.0, -0.1, 2.0], "float32", [32767, 65535, 0, 65535], "uint16"),
        ("to_uint16", [0.5, 1.0], "float64", [32767, 65535], "uint16"),
        ("to_uint16", [0.5, 1.0, 4.0], "float16", [32767, 65535, 65535], "uint16"),
        ("to_float16", [-1.0, 2.0], "float64", [-1.0, 2.0], "float16"),
        ("to_float16", [0, 255], "uint8", [0.0, 1.0], "float16"),
        ("to_float16", [65535], "uint16", [1.0], "float16"),
        ("to_float32", [0.5, 2.0], "float16", [0.5, 1.0], "float32"),
        ("to_float32", [0, 51, 255], "uint8", [0.0, 0.2, 1.0], "float32"),
        ("to_float32", [0, 65535], "uint16", [0.0, 1.0], "float32"),
        ("to_float32", [-3.0, 0.25], "float64", [0.0, 0.25], "float32"),
        ("to_float64", [-0.5, 1.5], "float32", [-0.5, 1.5], "float64"),
        ("to_float64", [0.5], "float16", [0.5], "float64"),
    ],
)
def test_conversion_values(xp, func, values, dtype, expected, out_dtype):
    out = xp.back(getattr(vk, func)(xp.make(values, dtype)))
    assert out.dtype == out_dtype
    np.testing.assert_array_equal(out, np.asarray(expected, dtype=out_dtype))


def test_integer_ranges_map_exactly(xp):
    u8 = np.arange(256, dtype=np.uint8)
    u16 = np.arange(65536, dtype=np.uint16)
    np.testing.assert_array_equal(xp.back(vk.to_uint16(xp.make(u8, "uint8"))), u8.astype(np.uint32) * 257)
    np.testing.assert_array_equal(xp.back(vk.to_uint8(xp.make(u16, "uint16"))), u16 // 257)
    # Round trips through the working form keep every value.
    np.testing.assert_array_equal(xp.back(vk.to_uint8(vk.to_float32(xp.make(u8, "uint8")))), u8)
    np.testing.assert_array_equal(xp.back(vk.to_uint16(vk.to_float32(xp.make(u16, "uint16")))), u16)


def test_float64_of_integers_carries_float32_precision(xp):
    out = xp.back(vk.to_float64(xp.make([128], "uint8")))
    assert out.dtype == np.float64 and out[0] == 0.501960813999176
    assert xp.back(vk.to_float64(xp.make([65535], "uint16")))[0] == 1.0


@pytest.mark.parametrize("func", FUNCS)
def test_element_type_compared_by_equality(func):
    # Not the canonical dtype object, yet equal to "float32": converted as float32.
    tagged = np.array([0.5, 2.0], dtype=np.dtype("float32", metadata={"tag": 1}))
    expected = getattr(vk, func)(np.array([0.5, 2.0], dtype=np.float32))
    out = getattr(vk, func)(tagged)
    assert out is not tagged and out.dtype == expected.dtype
    np.testing.assert_array_equal(out, expected)
    # The other byte order is not equal to any name.
    swapped = np.dtype("float32").newbyteorder()
    with pytest.raises(ValueError) as info:
        getattr(vk, func)(np.zeros(2, swapped))
    assert str(info.value) == "Unsupported dtype " + str(swapped)


def test_shape_kept_for_planes_and_batches(xp):
    plane = xp.make(np.zeros((4, 5)), "uint8")
    batch = xp.make(np.zeros((2, 3, 4, 3)), "float64")
    assert xp.back(vk.to_float32(plane)).shape == (4, 5)
    assert xp.back(vk.to_uint8(batch)).shape == (2, 3, 4, 3)


@pytest.mark.parametrize("func", FUNCS)
@pytest.mark.parametrize("dtype", ["int32", "bool", "int8", "uint32", "complex64"])
def test_unsupported_element_types(xp, func, dtype):
    image = xp.make([0, 1], dtype)
    with pytest.raises(ValueError) as info:
        getattr(vk, func)(image)
    assert str(info.value) == "Unsupported dtype " + dtype


def test_to_dtype_dispatch(xp):
    image = xp.make([[0, 128, 255]], "uint8")
    np.testing.assert_array_equal(xp.back(vk.to_dtype(image, "float32")), xp.back(vk.to_float32(image)))
    np.testing.assert_array_equal(xp.back(vk.to_dtype(image, "uint16")), [[0, 32896, 65535]])
    np.testing.assert_array_equal(xp.back(vk.to_dtype(image, "float64")), xp.back(vk.to_float64(image)))
    with pytest.raises(ValueError) as info:
        vk.to_dtype(image, "int8")
    assert str(info.value) == "Unsupported dtype int8"
    with pytest.raises(ValueError) as info:
        vk.to_dtype(image, "\ud800")  # not encodable as UTF-8, still reported as given
    assert str(info.value) == "Unsupported dtype \ud800"
    # The text is checked before the image is looked at.
    with pytest.raises(ValueError, match="^Unsupported dtype half$"):
        vk.to_dtype(object(), "half")
    # A known name with an unsupported image gives the conversion's error.
    with pytest.raises(ValueError, match="^Unsupported dtype int32$"):
        vk.to_dtype(xp.make([1], "int32"), "uint8")


class Name(str):
    pass


@pytest.mark.parametrize("dtype", [None, Name("uint8"), np.dtype("uint8"), b"uint8"])
def test_to_dtype_needs_exactly_str(dtype):
    with pytest.raises(TypeError, match=r"Argument 'dtype' has incorrect type \(expected str, got "):
        vk.to_dtype(np.zeros(2, np.uint8), dtype)


def test_to_dtype_calls_the_module_function_at_call_time(monkeypatch):
    monkeypatch.setattr(vk, "to_uint8", lambda image: "rebound")
    assert vk.to_dtype(np.zeros(1, np.float32), "uint8") == "rebound"


def test_missing_attribute_passes_through():
    with pytest.raises(AttributeError):
        vk.to_uint8([1, 2])


@pytest.mark.parametrize("func", FUNCS)
def test_signatures(func):
    assert (
        str(inspect.signature(getattr(vk, func)))
        == "(image: 'np.ndarray | cp.ndarray') -> 'np.ndarray | cp.ndarray'"
    )
    assert getattr(vk, func).__doc__


def test_to_dtype_signature_and_arity():
    assert str(inspect.signature(vk.to_dtype)) == (
        "(image: 'np.ndarray | cp.ndarray', dtype: 'str') -> 'np.ndarray | cp.ndarray'"
    )
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'dtype'"):
        vk.to_dtype(np.zeros(1))
    with pytest.raises(TypeError, match="takes 1 positional argument but 2 were given"):
        vk.to_uint8(np.zeros(1), "x")


def test_module_namespace_holds_the_libraries_and_the_six_functions():
    assert vk.np is np and vk.cp is cp
    assert {name for name in vars(vk) if not name.startswith("__")} == {"cp", "np", "to_dtype", *FUNCS}
