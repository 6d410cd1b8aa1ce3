"""brimlet.upscale.convert: building TensorRT engines from ONNX files with dynamic and fixed shapes."""

import io
import shutil
import sys
from types import SimpleNamespace

import pytest

pytest.importorskip("torch")
onnx = pytest.importorskip("onnx")
trt = pytest.importorskip("tensorrt")

from onnx import TensorProto, helper  # noqa: E402

from brimlet.upscale import convert  # noqa: E402
from tests.models import upscaler_x2  # noqa: E402

DYNAMIC_HEAD = ["⚠️  WARNING: Transformer-based upscale models may not be compatible with TensorRT"]
BUILDING = "Building TensorRT engine... This may take several minutes."
GENERAL_ADVICE = [
    "   1. Try using onnx_to_trt_fixed_shape() with a fixed input size",
    "   2. Reduce workspace size further (current: {}MB)",
    "   3. Try FP32 precision instead of FP16",
    "   4. Check if model operations are supported by TensorRT",
    "   5. Consider using smaller size_requirements:",
    "      - size_requirements=(64, 128, 256)",
    "      - Or fixed shape like (1, 3, 256, 256)",
]
TRANSFORMER_ADVICE = [
    "",
    "🔍 DETECTED: Transformer/Attention model incompatibility",
    "   Your model appears to use Transformer operations (DAT, SwinIR, etc.)",
    "   that are not well supported by TensorRT.",
    "",
    "✅ RECOMMENDED SOLUTIONS:",
    "   1. 🚀 Use PyTorch inference instead (fastest option):",
    "      - Load model with spandrel and use model_desc(image)",
    "   2. 📦 Try ONNX Runtime for inference:",
    "      - onnxruntime-gpu provides good performance",
    "   3. 🔄 Convert to simpler architecture:",
    "      - Try ESRGAN, RealESRGAN, or EDSR models",
    "      - These CNN-based models work better with TensorRT",
]


def printed(capsys):
    """Standard output as lines, without the lines TensorRT's own logger writes there."""
    return [line for line in capsys.readouterr().out.splitlines() if "[TRT]" not in line]


def load_engine(path):
    with open(path, "rb") as f:
        engine = trt.Runtime(trt.Logger(trt.Logger.WARNING)).deserialize_cuda_engine(f.read())
    assert engine is not None
    return engine


# ---------------------------------------------------------------- models


@pytest.fixture
def open_onnx(tmp_path):
    """The x2 test upscaler with open batch, height and width: TensorRT reports (-1, 3, -1, -1)."""
    path = str(tmp_path / "open.onnx")
    upscaler_x2(path, dynamic=True, dynamic_batch=True)
    return path


@pytest.fixture
def static_onnx(tmp_path):
    path = str(tmp_path / "static.onnx")
    upscaler_x2(path, height=16, width=16)
    return path


def small_model(path, in_dims, node="Relu", domain=""):
    graph = helper.make_graph(
        [helper.make_node(node, ["input"], ["output"], domain=domain)],
        "small",
        [helper.make_tensor_value_info("input", TensorProto.FLOAT, in_dims)],
        [helper.make_tensor_value_info("output", TensorProto.FLOAT, in_dims)],
    )
    opsets = [helper.make_opsetid("", 17)] + ([helper.make_opsetid(domain, 1)] if domain else [])
    model = helper.make_model(graph, opset_imports=opsets)
    model.ir_version = 8
    onnx.save(model, path)
    return path


@pytest.fixture
def plugin_onnx(tmp_path):
    """A valid ONNX model whose only node is an operator TensorRT has no importer or plugin for."""
    return small_model(
        str(tmp_path / "plugin.onnx"), [1, 3, 8, 8], node="BrimletMystery", domain="com.brimlet.test"
    )


# ---------------------------------------------------------------- a window on the builder


class TrtSpy:
    """TensorRT as the converter sees it: the builder's capabilities and, when `build` is given, its build
    result are chosen by the test; flags, workspace limits, profiles and the serialized engine are noted."""

    def __init__(self, fp16=True, int8=True, build=None, version=None):
        self.fp16, self.int8, self.build = fp16, int8, build
        self.flags, self.pools, self.profiles, self.serialized = [], [], [], None
        self.builders = 0
        if version is not None:
            self.__version__ = version

    def __getattr__(self, name):
        return getattr(trt, name)

    def Builder(self, logger):  # noqa: N802 - TensorRT's name
        self.builders += 1
        return _Builder(trt.Builder(logger), self)


class _Builder:
    def __init__(self, real, spy):
        self._real, self._spy = real, spy

    @property
    def platform_has_fast_fp16(self):
        return self._spy.fp16

    @property
    def platform_has_fast_int8(self):
        return self._spy.int8

    def create_network(self, flags):
        return self._real.create_network(flags)

    def create_optimization_profile(self):
        return self._real.create_optimization_profile()

    def create_builder_config(self):
        return _Config(self._real.create_builder_config(), self._spy)

    def build_serialized_network(self, network, config):
        if self._spy.build is not None:
            return self._spy.build()
        self._spy.serialized = self._real.build_serialized_network(network, config._real)
        return self._spy.serialized


class _Config:
    def __init__(self, real, spy):
        self._real, self._spy = real, spy

    def set_flag(self, flag):
        self._spy.flags.append(flag.name)
        self._real.set_flag(flag)

    def set_memory_pool_limit(self, pool, size):
        self._spy.pools.append((pool, size))
        self._real.set_memory_pool_limit(pool, size)

    def add_optimization_profile(self, profile):
        self._spy.profiles.append(profile)
        return self._real.add_optimization_profile(profile)


@pytest.fixture
def spy(monkeypatch):
    def install(**kwargs):
        window = TrtSpy(**kwargs)
        monkeypatch.setattr(convert, "trt", window)
        return window

    return install


# ---------------------------------------------------------------- dynamic shapes


def test_dynamic_engine_with_the_default_profile(open_onnx, tmp_path, spy, capsys):
    window = spy()
    engine_path = str(tmp_path / "open.engine")
    convert.onnx_to_trt_dynamic_shape(open_onnx, engine_path)
    assert printed(capsys) == [
        f"Building TensorRT engine for upscale model from ONNX model: {open_onnx}",
        *DYNAMIC_HEAD,
        "Size requirements: min=16, opt=512, max=2048",
        "Batch requirements: min=1, opt=1, max=1",
        "Input tensor name: input",
        "Input tensor shape: (-1, 3, -1, -1)",
        "Shape list: [-1, 3, -1, -1]",
        "Dynamic dimensions detected at axes: [0, 2, 3]",
        "Optimization profile set:",
        "  Min shape: (1, 3, 16, 16)",
        "  Opt shape: (1, 3, 512, 512)",
        "  Max shape: (1, 3, 2048, 2048)",
        BUILDING,
        f"✅ TensorRT upscale engine saved to: {engine_path}",
    ]
    # the file holds exactly the serialized engine, with its one profile
    with open(engine_path, "rb") as f:
        assert f.read() == bytes(window.serialized)
    assert [tuple(s) for s in load_engine(engine_path).get_tensor_profile_shape("input", 0)] == [
        (1, 3, 16, 16),
        (1, 3, 512, 512),
        (1, 3, 2048, 2048),
    ]
    assert window.pools == [(trt.MemoryPoolType.WORKSPACE, 1073741824)]


@pytest.mark.parametrize(
    "dims, size, batch, profile",
    [
        # the channel axis takes 1, 3 and 4
        ([1, "c", 64, 64], (16, 512, 2048), (1, 1, 1), [(1, 1, 64, 64), (1, 3, 64, 64), (1, 4, 64, 64)]),
        (["n", 3, "h", "w"], (32, 64, 128), (1, 2, 4), [(1, 3, 32, 32), (2, 3, 64, 64), (4, 3, 128, 128)]),
        ([2, 3, 24, "w"], (8, 16, 32), (5, 6, 7), [(2, 3, 24, 8), (2, 3, 24, 16), (2, 3, 24, 32)]),
    ],
)
def test_profile_shapes_axis_by_axis(dims, size, batch, profile, tmp_path, spy, capsys):
    model = small_model(str(tmp_path / "m.onnx"), dims)
    engine_path = str(tmp_path / "m.engine")
    spy()
    convert.onnx_to_trt_dynamic_shape(model, engine_path, "fp32", 1 << 20, size, batch)
    lines = printed(capsys)
    at = lines.index("Optimization profile set:")
    assert lines[at + 1 : at + 4] == [
        f"  Min shape: {profile[0]}",
        f"  Opt shape: {profile[1]}",
        f"  Max shape: {profile[2]}",
    ]
    assert [tuple(s) for s in load_engine(engine_path).get_tensor_profile_shape("input", 0)] == profile


def test_a_model_without_open_axes_needs_no_profile(static_onnx, tmp_path, spy, capsys):
    window = spy()
    engine_path = str(tmp_path / "static.engine")
    # only the first three items of a longer triple are read
    convert.onnx_to_trt_dynamic_shape(static_onnx, engine_path, size_requirements=(16, 512, 2048, 4096))
    lines = printed(capsys)
    assert lines[2:] == [
        "Size requirements: min=16, opt=512, max=2048",
        "Batch requirements: min=1, opt=1, max=1",
        "Input tensor name: input",
        "Input tensor shape: (1, 3, 16, 16)",
        "Shape list: [1, 3, 16, 16]",
        "Dynamic dimensions detected at axes: []",
        "No dynamic dimensions found - no optimization profile needed",
        BUILDING,
        f"✅ TensorRT upscale engine saved to: {engine_path}",
    ]
    assert window.profiles == []
    assert tuple(load_engine(engine_path).get_tensor_shape("output")) == (1, 3, 32, 32)


class Untouchable:
    """TensorRT that tells its version (when given one) and nothing else: anything more the converter reaches for
    fails the test."""

    def __init__(self, version=trt.__version__):
        if version is not None:
            self.__version__ = version

    def __getattr__(self, name):
        if name == "__version__":
            raise AttributeError(name)
        raise AssertionError(f"trt.{name} used")


@pytest.mark.parametrize("size, batch, lines_before", [((16, 512), (1, 1, 1), 2), ((16, 512, 2048), (1,), 3)])
def test_short_triples_fail_before_tensorrt_is_touched(
    size, batch, lines_before, open_onnx, tmp_path, monkeypatch, capsys
):
    monkeypatch.setattr(convert, "trt", Untouchable())
    engine_path = tmp_path / "never.engine"
    with pytest.raises(IndexError):
        convert.onnx_to_trt_dynamic_shape(
            open_onnx, str(engine_path), size_requirements=size, batch_requirements=batch
        )
    assert len(printed(capsys)) == lines_before
    assert not engine_path.exists()


BUILDERS = [convert.onnx_to_trt_dynamic_shape, convert.onnx_to_trt_fixed_shape]


# Release 11 removed the explicit-batch flag, the fast-FP16/INT8 queries and the FP16/BF16/INT8 builder flags; the
# releases before it have them.
@pytest.mark.parametrize("version", ["8.6.1.6", "9.3.0.1", "10.0.1.6", "10.16.0.72"])
@pytest.mark.parametrize("build", BUILDERS)
def test_builders_take_tensorrt_before_11(build, version, static_onnx, tmp_path, spy, capsys):
    window = spy(version=version)
    engine_path = tmp_path / "m.engine"
    build(static_onnx, str(engine_path))
    assert engine_path.read_bytes() == bytes(window.serialized)


@pytest.mark.parametrize(
    "version, found",
    [
        ("11.0.0.9", "TensorRT 11.0.0.9"),
        ("11.4.0.106", "TensorRT 11.4.0.106"),
        ("12.1.0", "TensorRT 12.1.0"),
        ("110.0", "TensorRT 110.0"),
        ("unknown", "TensorRT unknown"),
        (None, "a release that names no version"),
    ],
)
@pytest.mark.parametrize("build", BUILDERS)
def test_builders_refuse_tensorrt_11_and_later_before_anything_else(
    build, version, found, static_onnx, tmp_path, monkeypatch, capsys
):
    monkeypatch.setattr(convert, "trt", Untouchable(version))
    engine_path = tmp_path / "never.engine"
    with pytest.raises(RuntimeError) as info:
        build(static_onnx, str(engine_path))
    assert str(info.value) == "Building TensorRT engines needs TensorRT 10 or earlier; found " + found
    assert capsys.readouterr() == ("", "")
    assert not engine_path.exists()


@pytest.mark.parametrize("input_shape, mode", [(None, "Dynamic"), ((1, 3, 16, 16), "Fixed")])
def test_convert_reports_a_refused_release_without_switching_modes(
    input_shape, mode, static_onnx, tmp_path, monkeypatch, capsys
):
    # the other mode's builder refuses the release just the same: advice to switch would only mislead
    monkeypatch.setattr(convert, "trt", Untouchable("11.4.0.106"))
    engine_path = tmp_path / "never.engine"
    with pytest.raises(RuntimeError) as info:
        convert.onnx_to_trt(static_onnx, str(engine_path), input_shape)
    assert (
        str(info.value) == "Building TensorRT engines needs TensorRT 10 or earlier; found TensorRT 11.4.0.106"
    )
    assert printed(capsys)[3:] == ["", f"❌ {mode} shape conversion failed: {info.value}"]
    assert not engine_path.exists()


@pytest.mark.parametrize("size, batch", [((16, 512, 2048, 4096), (1, 1, 1)), ((16, 512, 2048), (1, 1, 1, 1))])
def test_long_triples_fail_where_a_profile_is_needed(size, batch, open_onnx, tmp_path, spy, capsys):
    spy()
    engine_path = tmp_path / "never.engine"
    with pytest.raises(ValueError) as info:
        convert.onnx_to_trt_dynamic_shape(
            open_onnx, str(engine_path), size_requirements=size, batch_requirements=batch
        )
    assert str(info.value) == "too many values to unpack (expected 3)"
    assert printed(capsys)[-1] == "Dynamic dimensions detected at axes: [0, 2, 3]"
    assert not engine_path.exists()


# ---------------------------------------------------------------- precision


@pytest.mark.parametrize(
    "precision, fp16, int8, dynamic_flags, fixed_flags",
    [
        ("fp16", True, False, ["FP16"], ["FP16"]),
        ("fp16", False, True, ["TF32"], []),
        ("bf16", True, False, ["BF16"], []),
        ("bf16", False, True, ["TF32"], []),
        ("int8", False, True, ["INT8"], ["INT8"]),
        ("int8", True, False, ["TF32"], []),
        ("fp32", True, True, ["TF32"], []),
        ("FP16", True, True, ["TF32"], []),
    ],
)
def test_precision_flags(precision, fp16, int8, dynamic_flags, fixed_flags, static_onnx, tmp_path, spy):
    window = spy(fp16=fp16, int8=int8)
    convert.onnx_to_trt_dynamic_shape(static_onnx, str(tmp_path / "d.engine"), precision)
    assert window.flags == dynamic_flags
    window = spy(fp16=fp16, int8=int8)
    convert.onnx_to_trt_fixed_shape(static_onnx, str(tmp_path / "f.engine"), (1, 3, 16, 16), precision)
    assert window.flags == fixed_flags


# ---------------------------------------------------------------- build failures


def none_built():
    return None


def raises(error):
    def build():
        raise error

    return build


@pytest.mark.parametrize(
    "error, transformer",
    [
        (None, False),
        (RuntimeError("Error in node {ForeignNode[/blocks/attn/Transpose...MatMul]}"), True),
        (Exception("Multi-Head ATTENTION layer not supported"), True),
        (ValueError("Gather indices out of range"), True),
        (MemoryError("out of device memory"), False),
    ],
)
def test_dynamic_build_failure_advice(error, transformer, open_onnx, tmp_path, spy, capsys):
    spy(build=none_built if error is None else raises(error))
    engine_path = tmp_path / "never.engine"
    with pytest.raises(RuntimeError) as info:
        convert.onnx_to_trt_dynamic_shape(open_onnx, str(engine_path), workspace=3 << 29)
    text = "Engine build failed - no bytes returned" if error is None else str(error)
    assert str(info.value) == "TensorRT build failed. See suggestions above. Error: " + text
    if error is None:
        assert type(info.value.__context__) is RuntimeError and str(info.value.__context__) == text
    else:
        assert info.value.__context__ is error
        assert error.__traceback__ is not None
    lines = printed(capsys)
    advice = (
        TRANSFORMER_ADVICE
        if transformer
        else [*GENERAL_ADVICE[:1], GENERAL_ADVICE[1].format(1536), *GENERAL_ADVICE[2:]]
    )
    assert lines[lines.index(BUILDING) + 1 :] == [
        f"❌ TensorRT engine build failed: {text}",
        "",
        "💡 Troubleshooting suggestions:",
        *advice,
    ]
    assert not engine_path.exists()


def test_fixed_build_failures_carry_no_advice(static_onnx, tmp_path, spy, capsys):
    engine_path = tmp_path / "never.engine"
    spy(build=none_built)
    with pytest.raises(RuntimeError) as info:
        convert.onnx_to_trt_fixed_shape(static_onnx, str(engine_path), (1, 3, 16, 16))
    assert str(info.value) == "Engine build failed"
    assert printed(capsys)[-1] == "Using fixed shape - no optimization profile required"

    error = RuntimeError("Attention is not supported")
    spy(build=raises(error))
    with pytest.raises(RuntimeError) as info:
        convert.onnx_to_trt_fixed_shape(static_onnx, str(engine_path), (1, 3, 16, 16))
    assert info.value is error
    assert printed(capsys)[-1] == "Using fixed shape - no optimization profile required"
    assert not engine_path.exists()


# ---------------------------------------------------------------- parse and file failures


def test_parse_failures_report_the_parser_errors_on_standard_error(plugin_onnx, tmp_path, spy, capsys):
    engine_path = tmp_path / "never.engine"
    spy()
    with pytest.raises(RuntimeError) as info:
        convert.onnx_to_trt_dynamic_shape(plugin_onnx, str(engine_path))
    assert str(info.value) == "Failed to parse the ONNX model"
    captured = capsys.readouterr()
    assert "BrimletMystery" in captured.err
    assert [line for line in captured.out.splitlines() if "[TRT]" not in line][-1].startswith(
        "Batch requirements"
    )

    with pytest.raises(RuntimeError) as info:
        convert.onnx_to_trt_fixed_shape(plugin_onnx, str(engine_path), (1, 3, 8, 8))
    assert str(info.value) == "Failed to parse the modified ONNX model"
    captured = capsys.readouterr()
    assert "BrimletMystery" in captured.err
    assert [line for line in captured.out.splitlines() if "[TRT]" not in line][-1] == (
        "✓ Modified ONNX model is valid"
    )
    assert not engine_path.exists()


def test_a_file_that_is_no_onnx_model_fails_to_parse(tmp_path, spy, capsys):
    path = tmp_path / "junk.onnx"
    path.write_bytes(b"\x08junk" * 10)
    spy()
    with pytest.raises(RuntimeError, match="^Failed to parse the ONNX model$"):
        convert.onnx_to_trt_dynamic_shape(str(path), str(tmp_path / "never.engine"))
    assert capsys.readouterr().err.strip()
    assert not (tmp_path / "never.engine").exists()


@pytest.mark.parametrize(
    "build, lines_before", [(convert.onnx_to_trt_dynamic_shape, 4), (convert.onnx_to_trt_fixed_shape, 2)]
)
def test_missing_onnx_file(build, lines_before, tmp_path, capsys):
    with pytest.raises(FileNotFoundError):
        build(str(tmp_path / "absent.onnx"), str(tmp_path / "never.engine"))
    assert len(printed(capsys)) == lines_before
    assert not (tmp_path / "never.engine").exists()


@pytest.mark.parametrize(
    "build, extra",
    [
        (convert.onnx_to_trt_dynamic_shape, {}),
        (convert.onnx_to_trt_fixed_shape, {"fixed_shape": (1, 3, 16, 16)}),
    ],
)
def test_engine_file_errors(build, extra, static_onnx, tmp_path, monkeypatch, capsys):
    with pytest.raises(FileNotFoundError):
        build(static_onnx, str(tmp_path / "no-such-dir" / "m.engine"), **extra)

    # an engine that is not there after the write is reported as not saved
    engine_path = str(tmp_path / "m.engine")
    monkeypatch.setattr(convert, "os", SimpleNamespace(path=SimpleNamespace(exists=lambda p: False)))
    with pytest.raises(RuntimeError) as info:
        build(static_onnx, engine_path, **extra)
    assert str(info.value) == "Failed to save TensorRT engine to " + engine_path
    assert "saved to" not in capsys.readouterr().out


@pytest.mark.parametrize(
    "build, extra",
    [
        (convert.onnx_to_trt_dynamic_shape, {}),
        (convert.onnx_to_trt_fixed_shape, {"fixed_shape": (1, 3, 16, 16)}),
    ],
)
def test_paths_with_undecodable_bytes(build, extra, static_onnx, tmp_path, monkeypatch):
    # such names reach Python with lone surrogates; the files are still opened and written through the interpreter
    source = tmp_path / "in\udcff.onnx"
    shutil.copy(static_onnx, source)
    engine_path = tmp_path / "out\udcff.engine"
    monkeypatch.setattr(sys, "stdout", io.StringIO())
    build(str(source), str(engine_path), **extra)
    assert sys.stdout.getvalue().splitlines()[-1].endswith(f"saved to: {engine_path}")
    assert tuple(load_engine(str(engine_path)).get_tensor_shape("output")) == (1, 3, 32, 32)


# ---------------------------------------------------------------- fixed shapes


def test_fixed_shape_engine_leaves_the_onnx_file_alone(open_onnx, tmp_path, spy, capsys):
    with open(open_onnx, "rb") as f:
        before = f.read()
    engine_path = tmp_path / "fixed.engine"
    engine_path.write_bytes(b"an older, much longer engine file" * 10000)
    window = spy()
    convert.onnx_to_trt_fixed_shape(open_onnx, str(engine_path), (1, 3, 24, 32.0), "fp32", 1 << 25)
    assert printed(capsys) == [
        f"Building TensorRT engine with fixed shape from ONNX model: {open_onnx}",
        "Fixed input shape: (1, 3, 24, 32.0)",
        "Original ONNX input shape: [-1, 3, -1, -1]",
        "Modified ONNX input to fixed shape: (1, 3, 24, 32.0)",
        "✓ Modified ONNX model is valid",
        "TensorRT input tensor name: input",
        "TensorRT input shape: (1, 3, 24, 32)",
        "Using fixed shape - no optimization profile required",
        f"✅ TensorRT engine with fixed shape saved to: {engine_path}",
    ]
    with open(open_onnx, "rb") as f:
        assert f.read() == before
    assert engine_path.read_bytes() == bytes(window.serialized)
    engine = load_engine(str(engine_path))
    assert tuple(engine.get_tensor_shape("input")) == (1, 3, 24, 32)
    assert tuple(engine.get_tensor_shape("output")) == (1, 3, 48, 64)
    assert window.pools == [(trt.MemoryPoolType.WORKSPACE, 1 << 25)]


def test_a_failed_check_only_warns(static_onnx, tmp_path, monkeypatch, capsys):
    def refuse(model):
        raise onnx.checker.ValidationError("made-up rule broken")

    monkeypatch.setattr(onnx.checker, "check_model", refuse)
    engine_path = tmp_path / "f.engine"
    convert.onnx_to_trt_fixed_shape(static_onnx, str(engine_path), (1, 3, 16, 16))
    lines = printed(capsys)
    assert lines[4] == "⚠ ONNX model validation warning: made-up rule broken"
    assert lines[-1] == f"✅ TensorRT engine with fixed shape saved to: {engine_path}"
    assert engine_path.is_file()


def test_an_empty_fixed_shape_leaves_the_input_without_a_shape(static_onnx, tmp_path, capsys):
    with pytest.raises(RuntimeError, match="^Failed to parse the modified ONNX model$"):
        convert.onnx_to_trt_fixed_shape(static_onnx, str(tmp_path / "never.engine"), ())
    lines = printed(capsys)
    assert lines[:4] == [
        f"Building TensorRT engine with fixed shape from ONNX model: {static_onnx}",
        "Fixed input shape: ()",
        "Original ONNX input shape: [1, 3, 16, 16]",
        "Modified ONNX input to fixed shape: ()",
    ]
    # the checker wants the shape field that the rewrite removed
    assert lines[4].startswith("⚠ ONNX model validation warning: ") and "shape" in lines[4]


# ---------------------------------------------------------------- onnx_to_trt


def summary(engine_path, mode, precision="fp16", megabytes=512):
    return [
        "",
        "✅ TensorRT conversion completed successfully!",
        f"   Engine saved to: {engine_path}",
        f"   Mode: {mode} shape",
        f"   Precision: {precision}",
        f"   Workspace: {megabytes}MB",
    ]


def test_convert_with_defaults_takes_the_dynamic_road(open_onnx, tmp_path, spy, capsys):
    window = spy()
    engine_path = str(tmp_path / "open.engine")
    convert.onnx_to_trt(open_onnx, engine_path)
    lines = printed(capsys)
    assert lines[:4] == [
        f"Converting ONNX to TensorRT: {open_onnx} → {engine_path}",
        "🔄 Using DYNAMIC shape mode",
        "⚠️  WARNING: Transformer-based models may not be compatible with TensorRT",
        f"Building TensorRT engine for upscale model from ONNX model: {open_onnx}",
    ]
    assert lines[-7:] == [
        f"✅ TensorRT upscale engine saved to: {engine_path}",
        *summary(engine_path, "Dynamic"),
    ]
    assert window.pools == [(trt.MemoryPoolType.WORKSPACE, 536870912)]
    assert window.flags == ["FP16"]


def test_convert_with_a_shape_takes_the_fixed_road(open_onnx, tmp_path, capsys):
    engine_path = str(tmp_path / "fixed.engine")
    convert.onnx_to_trt(open_onnx, engine_path, (1, 3, 20, 20), "fp32", 1 << 30, (1,), (1,))
    lines = printed(capsys)
    assert lines[:4] == [
        f"Converting ONNX to TensorRT: {open_onnx} → {engine_path}",
        "🔒 Using FIXED shape mode: (1, 3, 20, 20)",
        "⚠️  WARNING: Fixed shape may not work with Transformer-based models",
        f"Building TensorRT engine with fixed shape from ONNX model: {open_onnx}",
    ]
    assert lines[-7:] == [
        f"✅ TensorRT engine with fixed shape saved to: {engine_path}",
        *summary(engine_path, "Fixed", "fp32", 1024),
    ]
    assert tuple(load_engine(engine_path).get_tensor_shape("output")) == (1, 3, 40, 40)


@pytest.fixture
def fake_builders(monkeypatch):
    """Replaces both builders in the module's namespace; returns the calls they get."""
    calls = []

    def fake(name, error):
        def build(**kwargs):
            calls.append((name, kwargs))
            if error is not None:
                raise error

        return build

    def install(error=None):
        for name in ("onnx_to_trt_dynamic_shape", "onnx_to_trt_fixed_shape"):
            monkeypatch.setattr(convert, name, fake(name, error))
        return calls

    return install


@pytest.mark.parametrize(
    "input_shape, name, mode",
    [
        (None, "onnx_to_trt_dynamic_shape", "Dynamic"),
        ((1, 3, 256, 256), "onnx_to_trt_fixed_shape", "Fixed"),
        ((), "onnx_to_trt_fixed_shape", "Fixed"),
    ],
)
def test_convert_calls_whatever_builder_the_module_holds(
    input_shape, name, mode, fake_builders, monkeypatch, capsys
):
    calls = fake_builders()
    # the builder called is the only judge of the TensorRT release: one bound in the module runs under any
    monkeypatch.setattr(convert, "trt", Untouchable("11.4.0.106"))
    convert.onnx_to_trt("m.onnx", "m.engine", input_shape, "int8", 3 << 20, (8, 16, 32), (1, 2, 3))
    common = {"onnx_path": "m.onnx", "engine_path": "m.engine"}
    if mode == "Dynamic":
        expected = {
            **common,
            "precision": "int8",
            "workspace": 3 << 20,
            "size_requirements": (8, 16, 32),
            "batch_requirements": (1, 2, 3),
        }
    else:
        expected = {**common, "fixed_shape": input_shape, "precision": "int8", "workspace": 3 << 20}
    assert calls == [(name, expected)]
    assert list(calls[0][1]) == list(expected)
    assert printed(capsys)[-6:] == summary("m.engine", mode, "int8", 3)


@pytest.mark.parametrize(
    "input_shape, advice",
    [
        (
            None,
            [
                "",
                "❌ Dynamic shape conversion failed: {}",
                "💡 Suggestion: Try fixed shape mode instead",
                "   Use input_shape=(1, 3, 512, 512) for example",
            ],
        ),
        (
            (1, 3, 64, 64),
            [
                "",
                "❌ Fixed shape conversion failed: {}",
                "💡 Suggestion: Try dynamic shape mode instead",
                "   Remove input_shape parameter or set it to None",
            ],
        ),
    ],
)
@pytest.mark.parametrize("release", [trt.__version__, "11.4.0.106"])
def test_convert_failure_advice_then_the_same_error(
    input_shape, advice, release, fake_builders, monkeypatch, capsys
):
    # a release the module's own builders refuse does not silence the advice for another builder's failure
    monkeypatch.setattr(convert, "trt", Untouchable(release))
    error = OSError("disk full")
    fake_builders(error)
    with pytest.raises(OSError) as info:
        convert.onnx_to_trt("m.onnx", "m.engine", input_shape)
    assert info.value is error
    assert printed(capsys)[3:] == [line.format("disk full") for line in advice]


@pytest.mark.parametrize(
    "input_shape, name, line",
    [
        (None, "onnx_to_trt_dynamic_shape", "❌ Dynamic shape conversion failed: "),
        ((1, 3, 64, 64), "onnx_to_trt_fixed_shape", "❌ Fixed shape conversion failed: "),
    ],
)
def test_convert_reports_a_builder_missing_from_the_module(input_shape, name, line, monkeypatch, capsys):
    monkeypatch.delattr(convert, name)
    with pytest.raises(NameError) as info:
        convert.onnx_to_trt("m.onnx", "m.engine", input_shape)
    assert str(info.value) == f"name '{name}' is not defined"
    assert printed(capsys)[3:5] == ["", line + str(info.value)]


def test_convert_lets_interrupts_through_without_advice(fake_builders, capsys):
    interrupt = KeyboardInterrupt()
    fake_builders(interrupt)
    with pytest.raises(KeyboardInterrupt) as info:
        convert.onnx_to_trt("m.onnx", "m.engine")
    assert info.value is interrupt
    assert len(printed(capsys)) == 3


def test_convert_reports_a_failed_dynamic_build_at_its_own_workspace(open_onnx, tmp_path, spy, capsys):
    spy(build=none_built)
    with pytest.raises(RuntimeError) as info:
        convert.onnx_to_trt(open_onnx, str(tmp_path / "never.engine"))
    lines = printed(capsys)
    assert "   2. Reduce workspace size further (current: 512MB)" in lines
    assert lines[-4:] == [
        "",
        f"❌ Dynamic shape conversion failed: {info.value}",
        "💡 Suggestion: Try fixed shape mode instead",
        "   Use input_shape=(1, 3, 512, 512) for example",
    ]
    assert not (tmp_path / "never.engine").exists()
