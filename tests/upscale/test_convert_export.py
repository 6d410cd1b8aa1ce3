"""brimlet.upscale.convert.torch_to_onnx: real exports of a tiny spandrel model on the CPU, and the exporter call."""

import io
import os
import subprocess
import sys

import numpy as np
import pytest

torch = pytest.importorskip("torch")
onnx = pytest.importorskip("onnx")
ort = pytest.importorskip("onnxruntime")

from brimlet.upscale import convert  # noqa: E402
from tests.models.pth import save_compact  # noqa: E402

DEFAULT_AXES = (
    "{'input': {0: 'batch_size', 2: 'height', 3: 'width'}, "
    "'output': {0: 'batch_size', 2: 'height', 3: 'width'}}"
)


@pytest.fixture(scope="module")
def compact_pth(tmp_path_factory):
    return save_compact(tmp_path_factory.mktemp("torch") / "compact_x2.pth", seed=1)


def dims(value_info):
    return [
        d.dim_value if d.HasField("dim_value") else d.dim_param for d in value_info.type.tensor_type.shape.dim
    ]


def torch_net(path):
    from spandrel import ModelLoader

    return ModelLoader().load_from_file(path).model.eval()


def header(pth, out, precision="fp32", device="cpu"):
    return [f"Exporting PyTorch model to ONNX: {pth} → {out}", f"Precision: {precision}, Device: {device}"]


# ---------------------------------------------------------------- real exports


def test_default_export_is_one_file_with_open_named_axes(compact_pth, tmp_path, capsys):
    out = str(tmp_path / "compact.onnx")
    convert.torch_to_onnx(compact_pth, out, device="cpu")
    assert capsys.readouterr().out.splitlines() == header(compact_pth, out) + [
        "Input shape: (1, 3, 128, 128)",
        f"Dynamic axes: {DEFAULT_AXES}",
        f"✅ ONNX model exported to: {out}",
    ]

    # the weights live in the file itself: no side file, and the model loads from bytes
    assert sorted(p.name for p in tmp_path.iterdir()) == ["compact.onnx"]
    model = onnx.load_from_string(open(out, "rb").read())
    onnx.checker.check_model(model)
    assert [v.name for v in model.graph.input] == ["input"]
    assert [v.name for v in model.graph.output] == ["output"]
    assert dims(model.graph.input[0]) == ["batch_size", 3, "height", "width"]
    assert dims(model.graph.output[0]) == ["batch_size", 3, "height", "width"]
    assert {o.domain or "ai.onnx": o.version for o in model.opset_import}["ai.onnx"] == 20

    # open axes really are open: another batch and size than traced, with the network's own result
    session = ort.InferenceSession(out, providers=["CPUExecutionProvider"])
    x = np.random.default_rng(0).random((2, 3, 20, 24), dtype=np.float32)
    got = session.run(["output"], {"input": x})[0]
    with torch.no_grad():
        want = torch_net(compact_pth)(torch.from_numpy(x)).numpy()
    assert got.shape == (2, 3, 40, 48)
    np.testing.assert_allclose(got, want, rtol=1e-4, atol=1e-5)


def test_input_shape_alone_fixes_every_dimension(compact_pth, tmp_path, capsys):
    out = str(tmp_path / "fixed.onnx")
    convert.torch_to_onnx(compact_pth, out, input_shape=(1, 3, 24, 16), device="cpu")
    assert capsys.readouterr().out.splitlines() == header(compact_pth, out) + [
        "Input shape: (1, 3, 24, 16)",
        "Dynamic axes: None",
        f"✅ ONNX model exported to: {out}",
    ]
    model = onnx.load(out)
    assert dims(model.graph.input[0]) == [1, 3, 24, 16]
    assert dims(model.graph.output[0]) == [1, 3, 48, 32]


def test_dynamic_axes_alone_are_passed_on_with_the_default_traced_shape(compact_pth, tmp_path, capsys):
    out = str(tmp_path / "tall.onnx")
    axes = {"input": {2: "rows"}, "output": {2: "out_rows"}}
    convert.torch_to_onnx(compact_pth, out, dynamic_axes=axes, device="cpu", opset_version=17)
    assert capsys.readouterr().out.splitlines() == header(compact_pth, out) + [
        "Input shape: (1, 3, 128, 128)",
        f"Dynamic axes: {axes}",
        f"✅ ONNX model exported to: {out}",
    ]
    model = onnx.load(out)
    assert dims(model.graph.input[0]) == [1, 3, "rows", 128]
    assert dims(model.graph.output[0]) == [1, 3, "out_rows", 256]
    assert {o.domain or "ai.onnx": o.version for o in model.opset_import}["ai.onnx"] == 17


@pytest.mark.skipif(torch.cuda.is_available(), reason="a CUDA device is present")
def test_default_cuda_device_fails_with_pytorchs_own_error(compact_pth, tmp_path, capsys):
    out = tmp_path / "never.onnx"
    with pytest.raises(Exception) as info:
        convert.torch_to_onnx(compact_pth, str(out))
    assert not isinstance(info.value, TypeError)
    assert capsys.readouterr().out.splitlines() == header(compact_pth, str(out), device="cuda")
    assert not out.exists()


# ---------------------------------------------------------------- the exporter call


class Recorder:
    """Stands in for torch.autocast and torch.onnx.export, noting the order of events."""

    def __init__(self, monkeypatch, error=None):
        self.events, self.autocast, self.export = [], None, None
        self.error = error
        recorder = self

        class Autocast:
            def __init__(self, *args, **kwargs):
                recorder.autocast = (args, kwargs)

            def __enter__(self):
                recorder.events.append("enter")

            def __exit__(self, kind, value, tb):
                recorder.events.append(("exit", value))
                return False

        monkeypatch.setattr(torch, "autocast", Autocast)
        monkeypatch.setattr(torch.onnx, "export", self._export)

    def _export(self, *args, **kwargs):
        self.events.append("export")
        self.export = (args, kwargs)
        if self.error is not None:
            raise self.error


@pytest.mark.parametrize(
    "precision, dtype",
    [
        ("fp32", torch.float32),
        ("fp16", torch.float16),
        ("bf16", torch.bfloat16),
        ("FP16", torch.float32),
        ("int8", torch.float32),
    ],
)
def test_autocast_type_follows_the_precision_text(precision, dtype, compact_pth, tmp_path, monkeypatch):
    rec = Recorder(monkeypatch)
    out = str(tmp_path / "m.onnx")
    convert.torch_to_onnx(compact_pth, out, precision=precision, device="cpu")

    assert rec.autocast == (("cpu",), {"dtype": dtype})
    assert rec.events == ["enter", "export", ("exit", None)]
    (net, inputs, path), kwargs = rec.export
    assert path == out and not net.training
    # precision changes neither the traced input nor the weights
    (dummy,) = inputs
    assert tuple(dummy.shape) == (1, 3, 128, 128) and dummy.dtype == torch.float32
    assert next(net.parameters()).dtype == torch.float32
    assert list(kwargs) == [
        "opset_version",
        "export_params",
        "do_constant_folding",
        "input_names",
        "output_names",
        "dynamic_axes",
        "optimize",
        "dynamo",
    ]
    assert kwargs["opset_version"] == 20
    assert kwargs["export_params"] is kwargs["do_constant_folding"] is kwargs["optimize"] is True
    assert (kwargs["input_names"], kwargs["output_names"]) == (["input"], ["output"])
    axes = kwargs["dynamic_axes"]
    assert str(axes) == DEFAULT_AXES and axes["input"] is not axes["output"]


def test_a_callers_dynamic_axes_are_passed_on_unchanged(compact_pth, tmp_path, monkeypatch):
    rec = Recorder(monkeypatch)
    axes = {"input": [2, 3]}
    convert.torch_to_onnx(compact_pth, str(tmp_path / "m.onnx"), (2, 3, 32, 32), axes, device="cpu")
    (_, (dummy,), _), kwargs = rec.export
    assert kwargs["dynamic_axes"] is axes
    assert tuple(dummy.shape) == (2, 3, 32, 32)


@pytest.mark.parametrize(
    "precision, message, hint",
    [
        ("fp32", "Expected Half but found Float", True),
        ("fp16", "unsupported operator", True),
        ("FP16", "unsupported operator", True),
        ("my-fp16-mode", "unsupported operator", True),
        ("bf16", "unsupported operator", False),
        ("bf16", "", False),
    ],
)
def test_export_failure_prints_advice_and_reraises_the_same_error(
    precision, message, hint, compact_pth, tmp_path, monkeypatch, capsys
):
    error = RuntimeError(message)
    rec = Recorder(monkeypatch, error)
    out = str(tmp_path / "m.onnx")
    with pytest.raises(RuntimeError) as info:
        convert.torch_to_onnx(compact_pth, out, input_shape=(1, 3, 8, 8), precision=precision, device="cpu")
    assert info.value is error
    # the autocast context is left with the error, which it does not swallow
    assert rec.events == ["enter", "export", ("exit", error)]
    advice = (
        [
            "💡 Suggestion: Try exporting with fp32 precision to avoid type issues",
            "   Use precision='fp32' parameter",
        ]
        if hint
        else []
    )
    assert capsys.readouterr().out.splitlines() == header(compact_pth, out, precision) + [
        "Input shape: (1, 3, 8, 8)",
        "Dynamic axes: None",
        f"❌ ONNX export failed: {message}",
        *advice,
    ]


def test_interrupts_pass_through_without_the_failure_line(compact_pth, tmp_path, monkeypatch, capsys):
    interrupt = KeyboardInterrupt()
    rec = Recorder(monkeypatch, interrupt)
    with pytest.raises(KeyboardInterrupt) as info:
        convert.torch_to_onnx(compact_pth, str(tmp_path / "m.onnx"), device="cpu")
    assert info.value is interrupt
    assert rec.events[-1] == ("exit", interrupt)
    assert "❌" not in capsys.readouterr().out


def test_a_failed_traced_input_leaves_autocast_with_its_error(compact_pth, tmp_path, monkeypatch, capsys):
    rec = Recorder(monkeypatch)
    error = RuntimeError("no half kernels for randn")

    def randn(*args, **kwargs):
        raise error

    monkeypatch.setattr(torch, "randn", randn)
    with pytest.raises(RuntimeError) as info:
        convert.torch_to_onnx(compact_pth, str(tmp_path / "m.onnx"), precision="fp16", device="cpu")
    assert info.value is error
    assert rec.events == ["enter", ("exit", error)]
    assert "❌" not in capsys.readouterr().out


def test_a_failure_before_the_export_prints_no_failure_line(tmp_path, capsys):
    path = tmp_path / "garbage.pth"
    path.write_bytes(b"\x00not a checkpoint")
    with pytest.raises(Exception):
        convert.torch_to_onnx(str(path), str(tmp_path / "m.onnx"), device="cpu")
    assert capsys.readouterr().out.splitlines() == header(str(path), str(tmp_path / "m.onnx"))


@pytest.mark.parametrize(
    "out, kwargs, error, message, reported",
    [
        # names whose bytes the file system's encoding could not decode reach Python with lone surrogates, which
        # have no UTF-8 form for PyTorch's C++ side
        ("out\udcff.onnx", {}, UnicodeEncodeError, None, True),
        ("m.onnx", {"device": "cpu\udcff"}, UnicodeEncodeError, None, False),
        ("m.onnx", {"dynamic_axes": {"input": {0: "n\udcff"}}}, UnicodeEncodeError, None, True),
        # these fail in PyTorch's bindings, which dump the whole traced graph (negative axes: below)
        (
            "m.onnx",
            {"dynamic_axes": {"input": (0, 2)}},
            TypeError,
            "dynamic_axes: the axes of input must be a dict of axis names or a list of axes, not tuple",
            True,
        ),
        (
            "m.onnx",
            {"dynamic_axes": {"input": {0: 5}}},
            TypeError,
            "dynamic_axes: the axis names of input must be str, not int",
            True,
        ),
        (
            "m.onnx",
            {"dynamic_axes": {1: {0: "n"}}},
            TypeError,
            "dynamic_axes: tensor names must be str, not int",
            True,
        ),
        (
            "m.onnx",
            {"opset_version": 1 << 40},
            RuntimeError,
            "Unsupported onnx_opset_version: 1099511627776",
            True,
        ),
        (
            "m.onnx",
            {"input_shape": (1, 3, 1 << 70, 8)},
            OverflowError,
            "input_shape: 1180591620717411303424 is too large for a tensor length",
            False,
        ),
    ],
)
def test_arguments_pytorch_cannot_take_fail_with_plain_errors(
    out, kwargs, error, message, reported, compact_pth, tmp_path, monkeypatch
):
    # standard output here takes lone surrogates, as a terminal in a POSIX locale does
    monkeypatch.setattr(sys, "stdout", io.StringIO())
    with pytest.raises(error) as info:
        convert.torch_to_onnx(compact_pth, str(tmp_path / out), **{"device": "cpu", **kwargs})
    if message is None:
        # the interpreter's own error, naming the text that has no UTF-8 form
        assert "\udcff" in info.value.object
    else:
        assert str(info.value) == message
    # failures at the export are reported as the exporter's own would be
    last = sys.stdout.getvalue().splitlines()[-1]
    assert (last == f"❌ ONNX export failed: {info.value}") is reported
    assert list(tmp_path.iterdir()) == []


# A negative axis reaching PyTorch's exporter aborts the whole process, so these calls run in a process of their own
# (one for all of them: PyTorch takes seconds to import).
NEGATIVE_AXES = [{"input": {-1: "w"}}, {"input": [0, -1]}, {"output": {2: "h", -4: "n"}}]
NEGATIVE_AXIS_CALLS = """
import ast, os, sys
from brimlet.upscale import convert

pth, folder = sys.argv[1], sys.argv[2]
for case, axes in enumerate(ast.literal_eval(sys.argv[3])):
    print(f"case {case}")
    try:
        convert.torch_to_onnx(pth, os.path.join(folder, "m.onnx"), dynamic_axes=axes, device="cpu")
    except ValueError as error:
        print(f"ValueError: {error}")
"""


@pytest.fixture(scope="module")
def negative_axis_calls(compact_pth, tmp_path_factory):
    """The child process that made the calls with NEGATIVE_AXES, and the folder they were to write to."""
    folder = tmp_path_factory.mktemp("negative")
    env = dict(
        os.environ,
        PYTHONPATH=os.pathsep.join(p for p in sys.path if isinstance(p, str)),
        PYTHONIOENCODING="utf-8",
    )
    proc = subprocess.run(
        [sys.executable, "-c", NEGATIVE_AXIS_CALLS, compact_pth, str(folder), repr(NEGATIVE_AXES)],
        capture_output=True,
        env=env,
        timeout=300,
    )
    return proc, folder


@pytest.mark.parametrize("case", range(len(NEGATIVE_AXES)))
def test_negative_axes_are_refused_before_the_exporter_sees_them(case, negative_axis_calls):
    proc, folder = negative_axis_calls
    assert proc.returncode == 0, proc.stderr.decode(errors="replace")
    printed = []
    for line in proc.stdout.decode().splitlines():
        if line == f"case {len(printed)}":
            printed.append([])
        else:
            printed[-1].append(line)
    ((tensor, axes),) = NEGATIVE_AXES[case].items()
    message = f"dynamic_axes: {min(axes)} is no axis of {tensor}"
    assert printed[case][-2:] == [f"❌ ONNX export failed: {message}", f"ValueError: {message}"]
    assert list(folder.iterdir()) == []
