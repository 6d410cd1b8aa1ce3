"""brimlet.upscale.convert: the module's surface, argument rules, and the PyTorch and ONNX model reports."""

import inspect
from types import SimpleNamespace

import pytest

torch = pytest.importorskip("torch")
onnx = pytest.importorskip("onnx")

from onnx import TensorProto, helper  # noqa: E402

from brimlet.upscale import convert  # noqa: E402
from tests.models import upscaler_x2  # noqa: E402
from tests.models.pth import save_compact  # noqa: E402


@pytest.fixture(scope="module")
def compact_pth(tmp_path_factory):
    return save_compact(tmp_path_factory.mktemp("torch") / "compact_x2.pth", seed=0)


@pytest.fixture(scope="module")
def esrgan_pth(tmp_path_factory):
    """A tiny random-weight 1x ESRGAN (RRDB) network: spandrel calls it a restoration model with a minimum size."""
    from spandrel.architectures.ESRGAN import ESRGAN

    torch.manual_seed(0)
    path = tmp_path_factory.mktemp("torch") / "esrgan_x1.pth"
    torch.save(ESRGAN(in_nc=3, out_nc=3, num_filters=8, num_blocks=1, scale=1).state_dict(), path)
    return str(path)


# ---------------------------------------------------------------- module surface


def test_namespace_holds_the_imports_then_the_six_functions_in_order():
    import os
    import sys

    import spandrel
    import spandrel_extra_arches
    import tensorrt

    names = [n for n in vars(convert) if not n.startswith("__")]
    assert names == [
        "os",
        "sys",
        "onnx",
        "ex_arch",
        "trt",
        "torch",
        "ModelDescriptor",
        "ModelLoader",
        "check_torch_model",
        "check_onnx_model",
        "torch_to_onnx",
        "onnx_to_trt_dynamic_shape",
        "onnx_to_trt_fixed_shape",
        "onnx_to_trt",
    ]
    assert (convert.os, convert.sys, convert.onnx, convert.ex_arch, convert.trt, convert.torch) == (
        os,
        sys,
        onnx,
        spandrel_extra_arches,
        tensorrt,
        torch,
    )
    assert convert.ModelLoader is spandrel.ModelLoader
    assert convert.ModelDescriptor is spandrel.ModelDescriptor


@pytest.mark.parametrize(
    "name, signature",
    [
        ("check_torch_model", "(model_path: 'str') -> 'None'"),
        ("check_onnx_model", "(model_path: 'str') -> 'None'"),
        (
            "torch_to_onnx",
            "(model_path: 'str', onnx_path: 'str', input_shape: 'tuple | None' = None, "
            "dynamic_axes: 'dict | None' = None, opset_version: 'int' = 20, precision: 'str' = 'fp32', "
            "device: 'str' = 'cuda') -> 'None'",
        ),
        (
            "onnx_to_trt_dynamic_shape",
            "(onnx_path: 'str', engine_path: 'str', precision: 'str' = 'fp16', "
            "workspace: 'int' = 1073741824, size_requirements: 'tuple' = (16, 512, 2048), "
            "batch_requirements: 'tuple' = (1, 1, 1)) -> 'None'",
        ),
        (
            "onnx_to_trt_fixed_shape",
            "(onnx_path: 'str', engine_path: 'str', fixed_shape: 'tuple' = (1, 3, 512, 512), "
            "precision: 'str' = 'fp16', workspace: 'int' = 1073741824) -> 'None'",
        ),
        (
            "onnx_to_trt",
            "(onnx_path: 'str', engine_path: 'str', input_shape: 'tuple | None' = None, "
            "precision: 'str' = 'fp16', workspace: 'int' = 536870912, "
            "size_requirements: 'tuple' = (16, 512, 2048), batch_requirements: 'tuple' = (1, 1, 1)) -> 'None'",
        ),
    ],
)
def test_signatures(name, signature):
    fn = getattr(convert, name)
    assert str(inspect.signature(fn)) == signature
    assert fn.__doc__.splitlines()[0] == name


def test_docstrings_of_the_inspection_and_export_functions():
    assert convert.check_torch_model.__doc__.splitlines()[1] == (
        "Check if the PyTorch model file exists and is valid, and analyze input constraints."
    )
    assert "model_path: Path to the PyTorch model file (.pth or .pt)" in convert.check_torch_model.__doc__
    assert convert.check_onnx_model.__doc__.splitlines()[1] == (
        "Check if the ONNX model file exists and is valid, and show dynamic input constraints."
    )
    assert "model_path: Path to the ONNX model file (.onnx)" in convert.check_onnx_model.__doc__
    lines = [line.strip() for line in convert.torch_to_onnx.__doc__.splitlines()]
    assert lines == [
        "torch_to_onnx",
        "Export a PyTorch model to ONNX format with improved type consistency.",
        "",
        "Args:",
        "model_path: Path to the PyTorch model file (.pth or .pt)",
        "onnx_path: Path to save the exported ONNX model",
        "input_shape: Shape of the input tensor (batch_size, channels, height, width)",
        "dynamic_axes: Dictionary defining dynamic axes for input and output tensors",
        "opset_version: ONNX opset version to use (default is 20)",
        "precision: Precision mode for the model ('fp16', 'bf16', 'fp32')",
        "device: Device to run the model on ('cuda' or 'cpu'). if VRAM is not enough, use 'cpu' to export the "
        "model.",
    ]


class Text(str):
    pass


@pytest.mark.parametrize(
    "name, args, kwargs",
    [
        ("check_torch_model", (None,), {}),
        ("check_torch_model", (b"model.pth",), {}),
        ("check_torch_model", (Text("model.pth"),), {}),
        ("check_onnx_model", (b"model.onnx",), {}),
        ("torch_to_onnx", ("m.pth", "m.onnx"), {"opset_version": True}),
        ("torch_to_onnx", ("m.pth", "m.onnx"), {"input_shape": [1, 3, 64, 64]}),
        ("torch_to_onnx", ("m.pth", "m.onnx"), {"device": None}),
        ("onnx_to_trt_dynamic_shape", ("m.onnx", "m.engine"), {"size_requirements": [16, 512, 2048]}),
        ("onnx_to_trt_fixed_shape", ("m.onnx", "m.engine"), {"fixed_shape": None}),
        ("onnx_to_trt", ("m.onnx", "m.engine"), {"workspace": True}),
        ("onnx_to_trt", ("m.onnx", "m.engine"), {"input_shape": [1, 3, 256, 256]}),
        ("onnx_to_trt", ("m.onnx", "m.engine"), {"dynamic_axes": {}}),
        ("onnx_to_trt", ("m.onnx",), {}),
    ],
)
def test_wrong_arguments_raise_type_error_before_anything_prints(name, args, kwargs, capsys):
    with pytest.raises(TypeError):
        getattr(convert, name)(*args, **kwargs)
    assert capsys.readouterr() == ("", "")


# ---------------------------------------------------------------- check_torch_model

SUPPORTED = [
    "   ✅ Tiling supported - safe for large images",
    "   💡 Recommended tile size: 512x512 to 1024x1024",
]


def torch_report(
    path,
    *,
    name,
    id,
    purpose,
    scale,
    minimum,
    constraints,
    tags,
    multiple=1,
    square="❌",
    sizes=("64x64", "512x512, 768x768, 1024x1024", "4096x4096"),
    shape="(1, 3, 512, 512)",
    tiling="SUPPORTED",
    tiling_lines=SUPPORTED,
    half="✅",
    bf16="✅",
    cin=3,
    cout=3,
    square_line=False,
):
    lines = [
        f"✅ Valid PyTorch model found at: {path}",
        "",
        f"🏗️ Architecture: {name}",
        f"   ID: {id}",
        f"   Purpose: {purpose}",
        "",
        "📊 Model Properties:",
        f"   Scale: {scale}x",
        f"   Input channels: {cin}",
        f"   Output channels: {cout}",
        f"   Tiling support: {tiling}",
        "",
        "🎯 Precision Support:",
        f"   FP16: {half}",
        f"   BF16: {bf16}",
        "   FP32: ✅",
        "",
        "📏 Size Requirements:",
        f"   Minimum size: {minimum} pixels",
        f"   Multiple of: {multiple}",
        f"   Square required: {square}",
        constraints,
        "",
        "🎯 Recommended Input Size Ranges:",
        f"   Minimum: {sizes[0]}",
        f"   Optimal: {sizes[1]}",
        f"   Maximum: {sizes[2]} (practical limit)",
    ]
    if square_line:
        lines.append("   ⚠️ Model requires square input (width == height)")
    lines += [
        "",
        "🧩 Tiling Recommendations:",
        *tiling_lines,
        "",
        "🚀 ONNX Export Recommendations:",
        f"   Recommended input_shape: {shape}",
        "   Dynamic axes suggested for flexible sizing",
    ]
    if tags:
        lines += ["", f"🏷️ Model Tags: {tags}"]
    return "\n".join(lines) + "\n"


def test_reports_a_real_compact_model(compact_pth, capsys):
    convert.check_torch_model(compact_pth)
    assert capsys.readouterr().out == torch_report(
        compact_pth,
        name="RealESRGAN Compact",
        id="Compact",
        purpose="SR",
        scale=2,
        minimum=0,
        constraints="   🔄 No specific size constraints",
        tags="4nf, 1nc",
    )


def test_reports_a_real_esrgan_model(esrgan_pth, capsys):
    convert.check_torch_model(esrgan_pth)
    assert capsys.readouterr().out == torch_report(
        esrgan_pth,
        name="ESRGAN",
        id="ESRGAN",
        purpose="Restoration",
        scale=1,
        minimum=2,
        constraints="   ⚠️ Has size constraints",
        tags="8nf, 1nb",
    )


def test_any_number_of_loads_work_in_one_process(compact_pth, tmp_path, capsys):
    # registering the extra architectures a second time must not fail a valid model
    convert.check_torch_model(compact_pth)
    first = capsys.readouterr().out
    convert.check_torch_model(compact_pth)
    assert capsys.readouterr().out == first
    convert.torch_to_onnx(compact_pth, str(tmp_path / "m.onnx"), input_shape=(1, 3, 8, 8), device="cpu")
    assert (tmp_path / "m.onnx").is_file()


def descriptor(
    minimum=0,
    multiple_of=1,
    square=False,
    none=True,
    tiling="SUPPORTED",
    tags=("x",),
    input_channels=3,
    half=True,
    bf16=True,
):
    return SimpleNamespace(
        architecture=SimpleNamespace(name="Fake Net", id="FakeNet"),
        purpose="SR",
        scale=4,
        input_channels=input_channels,
        output_channels=3,
        tiling=SimpleNamespace(name=tiling),
        supports_half=half,
        supports_bfloat16=bf16,
        size_requirements=SimpleNamespace(minimum=minimum, multiple_of=multiple_of, square=square, none=none),
        tags=list(tags),
    )


@pytest.fixture
def fake_model(tmp_path, monkeypatch):
    """Makes check_torch_model load the given descriptor from an existing file; returns the file's path."""
    path = tmp_path / "fake.pth"
    path.write_bytes(b"weights")

    def use(desc_or_error):
        class Loader:
            def load_from_file(self, model_path):
                assert model_path == str(path)
                if isinstance(desc_or_error, BaseException):
                    raise desc_or_error
                return desc_or_error

        monkeypatch.setattr(convert, "ModelLoader", Loader)
        return str(path)

    return use


@pytest.mark.parametrize(
    "minimum, multiple_of, sizes, side",
    [
        (0, 1, ("64x64", "512x512, 768x768, 1024x1024", "4096x4096"), 512),
        (0, 8, ("64x64", "512x512, 768x768, 1024x1024", "4096x4096"), 512),
        (0, 60, ("120x120", "540x540, 780x780, 1080x1080", "4080x4080"), 540),
        (600, 1, ("600x600", "768x768, 1024x1024", "4096x4096"), 768),
        (2000, 1, ("2000x2000", "", "4096x4096"), 2000),
        # the candidates are compared with the model's minimum (70), not with the rounded one (80)
        (70, 16, ("80x80", "512x512, 768x768, 1024x1024", "4096x4096"), 512),
        (100, 3, ("102x102", "513x513, 768x768, 1026x1026", "4095x4095"), 513),
    ],
)
def test_size_advice(minimum, multiple_of, sizes, side, fake_model, capsys):
    convert.check_torch_model(fake_model(descriptor(minimum, multiple_of, input_channels=1)))
    lines = capsys.readouterr().out.splitlines()
    at = lines.index("🎯 Recommended Input Size Ranges:")
    assert lines[at + 1 : at + 4] == [
        f"   Minimum: {sizes[0]}",
        f"   Optimal: {sizes[1]}",
        f"   Maximum: {sizes[2]} (practical limit)",
    ]
    assert f"   Recommended input_shape: (1, 1, {side}, {side})" in lines


def test_full_report_of_a_constrained_square_model_without_tags(fake_model, capsys):
    path = fake_model(
        descriptor(
            minimum=600,
            multiple_of=1,
            square=True,
            none=False,
            tiling="DISCOURAGED",
            tags=(),
            half=False,
            bf16=0,
        )
    )
    convert.check_torch_model(path)
    assert capsys.readouterr().out == torch_report(
        path,
        name="Fake Net",
        id="FakeNet",
        purpose="SR",
        scale=4,
        minimum=600,
        square="✅",
        constraints="   ⚠️ Has size constraints",
        tags="",
        sizes=("600x600", "768x768, 1024x1024", "4096x4096"),
        shape="(1, 3, 768, 768)",
        tiling="DISCOURAGED",
        half="❌",
        bf16="❌",
        square_line=True,
        tiling_lines=[
            "   ⚠️ Tiling discouraged - may cause artifacts",
            "   💡 Use smaller images or full-size processing",
        ],
    )


@pytest.mark.parametrize(
    "tiling, advice",
    [
        ("SUPPORTED", SUPPORTED),
        (
            "DISCOURAGED",
            [
                "   ⚠️ Tiling discouraged - may cause artifacts",
                "   💡 Use smaller images or full-size processing",
            ],
        ),
        (
            "INTERNAL",
            ["   🔄 Model handles tiling internally", "   💡 Do not tile externally - process full images"],
        ),
        ("supported", []),
        ("NONE", []),
    ],
)
def test_tiling_advice(tiling, advice, fake_model, capsys):
    convert.check_torch_model(fake_model(descriptor(tiling=tiling)))
    lines = capsys.readouterr().out.splitlines()
    start = lines.index("🧩 Tiling Recommendations:") + 1
    assert lines[start : lines.index("🚀 ONNX Export Recommendations:") - 1] == advice


@pytest.mark.parametrize(
    "check, message",
    [
        (convert.check_torch_model, "Model file not found: "),
        (convert.check_onnx_model, "ONNX model file not found: "),
    ],
)
@pytest.mark.parametrize("name", ["absent.bin", "caf\udce9.bin"])
def test_missing_file_raises_before_anything_prints(check, message, name, tmp_path, capsys):
    path = str(tmp_path / name)
    with pytest.raises(FileNotFoundError) as info:
        check(path)
    assert str(info.value) == message + path
    assert capsys.readouterr() == ("", "")


@pytest.mark.parametrize(
    "check, prefix",
    [
        (convert.check_torch_model, "Failed to load PyTorch model: "),
        (convert.check_onnx_model, "Failed to load ONNX model: "),
    ],
)
def test_a_file_that_is_no_model_raises_runtime_error_with_the_cause(check, prefix, tmp_path, capsys):
    path = tmp_path / "notes.txt"
    path.write_text("not a model at all\n")
    with pytest.raises(RuntimeError) as info:
        check(str(path))
    cause = info.value.__context__
    assert cause is not None
    assert str(info.value) == prefix + str(cause)
    assert info.value.__cause__ is None
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("message", ["weights are broken", "no such file: caf\udce9.pth"])
def test_the_caught_error_is_the_context_also_inside_a_callers_except_block(message, fake_model):
    # the second text holds a lone surrogate, as a path that is not UTF-8 does
    error = ValueError(message)
    path = fake_model(error)
    try:
        raise KeyError("the caller's own")
    except KeyError:
        with pytest.raises(RuntimeError) as info:
            convert.check_torch_model(path)
    assert str(info.value) == "Failed to load PyTorch model: " + message
    assert info.value.__context__ is error
    # the caught error still shows where it was raised
    assert error.__traceback__.tb_frame.f_code.co_name == "load_from_file"


def without_size_requirements():
    desc = descriptor()
    del desc.size_requirements
    return desc


@pytest.mark.parametrize(
    "desc, error, tail",
    [
        # an ill-typed attribute fails the size arithmetic after the size lines are out
        (
            descriptor(minimum=None),
            TypeError,
            "   Minimum size: None pixels\n   Multiple of: 1\n   Square required: ❌\n"
            "   🔄 No specific size constraints\n\n🎯 Recommended Input Size Ranges:\n",
        ),
        # a missing record fails after its heading
        (without_size_requirements(), AttributeError, "   FP32: ✅\n\n📏 Size Requirements:\n"),
    ],
)
def test_lines_printed_before_a_failure_stay_printed(desc, error, tail, fake_model, capsys):
    with pytest.raises(RuntimeError) as info:
        convert.check_torch_model(fake_model(desc))
    assert isinstance(info.value.__context__, error)
    assert str(info.value) == "Failed to load PyTorch model: " + str(info.value.__context__)
    assert capsys.readouterr().out.endswith(tail)


def test_interrupts_pass_through_unchanged(fake_model, capsys):
    interrupt = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt) as info:
        convert.check_torch_model(fake_model(interrupt))
    assert info.value is interrupt
    assert capsys.readouterr().out == ""


# ---------------------------------------------------------------- check_onnx_model

SPATIAL = [
    "         💡 Likely spatial dimension (height/width)",
    "            🔍 Common ranges for upscaling models:",
    "               Min: 64-128 pixels",
    "               Max: 2048-8192 pixels",
    "               Optimal: 512-1024 pixels",
]
TENSORRT_ADVICE = [
    "",
    "🚀 TensorRT optimization profile recommendations:",
    "   For dynamic models, consider using these typical ranges:",
    "   - Batch size: min=1, opt=1, max=4",
    "   - Height/Width: min=256, opt=512, max=2048",
    "   - Use onnx_to_trt_dynamic_shape() for dynamic input handling",
]


def test_onnx_report_with_symbolic_unconstrained_and_static_dims(tmp_path, capsys):
    graph = helper.make_graph(
        [helper.make_node("Mul", ["input", "gain"], ["output"])],
        "g",
        [
            helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 3, "height", None]),
            helper.make_tensor_value_info("gain", TensorProto.FLOAT16, [1]),
        ],
        [helper.make_tensor_value_info("output", TensorProto.FLOAT, ["n", 3, "height", None])],
    )
    path = str(tmp_path / "mixed.onnx")
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)]), path)

    convert.check_onnx_model(path)
    assert capsys.readouterr().out.splitlines() == [
        f"✅ Valid ONNX model found at: {path}",
        "",
        "📥 Input 0: input",
        "   Data Type: FLOAT",
        "   Shape: [1, 3, height, ?]",
        "   🔄 Dynamic dimensions: 2 found",
        "      Axis 2: height",
        *SPATIAL,
        "      Axis 3: unconstrained",
        *SPATIAL,
        "",
        "📥 Input 1: gain",
        "   Data Type: FLOAT16",
        "   Shape: [1]",
        "   📏 Static shape (no dynamic dimensions)",
        "",
        "📤 Output 0: output",
        "   Data Type: FLOAT",
        "   Shape: [n, 3, height, ?]",
        *TENSORRT_ADVICE,
    ]


def test_onnx_report_of_batch_and_channel_axes(tmp_path, capsys):
    path = str(tmp_path / "open.onnx")
    upscaler_x2(path, out_dtype="float16", dynamic_batch=True)
    model = onnx.load(path)
    model.graph.input[0].type.tensor_type.shape.dim[1].dim_param = "channels"
    onnx.save(model, path)

    convert.check_onnx_model(path)
    assert capsys.readouterr().out.splitlines() == [
        f"✅ Valid ONNX model found at: {path}",
        "",
        "📥 Input 0: input",
        "   Data Type: FLOAT",
        "   Shape: [batch, channels, 16, 16]",
        "   🔄 Dynamic dimensions: 2 found",
        "      Axis 0: batch",
        "         💡 Likely batch dimension (typical range: 1-16)",
        "      Axis 1: channels",
        "         💡 Likely channel dimension (typically fixed)",
        "",
        "📤 Output 0: output",
        "   Data Type: FLOAT16",
        "   Shape: [batch, 3, 32, 32]",
        *TENSORRT_ADVICE,
    ]


def test_an_invalid_onnx_model_fails_the_check(tmp_path, capsys):
    graph = helper.make_graph(
        [helper.make_node("Relu", ["missing"], ["output"])],
        "g",
        [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1])],
        [helper.make_tensor_value_info("output", TensorProto.FLOAT, [1])],
    )
    path = str(tmp_path / "broken.onnx")
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)]), path)
    with pytest.raises(RuntimeError) as info:
        convert.check_onnx_model(path)
    assert isinstance(info.value.__context__, onnx.checker.ValidationError)
    assert str(info.value).startswith("Failed to load ONNX model: ")
    assert "missing" in str(info.value)
    assert capsys.readouterr().out == ""
