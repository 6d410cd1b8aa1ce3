"""The upscaling main road on a real photograph.

A PyTorch x2 upscaler (an untrained Real-ESRGAN Compact network whose learned branch is turned down to a faint
texture over its own nearest-neighbour path, so that the picture stays recognisable) is saved as a .pth file, inspected, exported
to ONNX, built into a fixed-shape TensorRT engine, and run through both upscalers on the astronaut photograph
that scikit-image ships (public domain, NASA). The results are written with picsave as PNG and OpenEXR.
"""

import os
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT / "src")] + (
    [] if os.environ.get("BRIMLET_GPU") == "1" else [str(ROOT / "standins")]
)

import cupy as cp  # noqa: E402
import numpy as np  # noqa: E402
import skimage.data  # noqa: E402
import torch  # noqa: E402
from spandrel.architectures.Compact import Compact  # noqa: E402

from brimlet.io.picsave import picsave  # noqa: E402
from brimlet.upscale import convert  # noqa: E402
from brimlet.upscale.core.onnx import OnnxUpscaler  # noqa: E402
from brimlet.upscale.core.trt import TrtUpscaler  # noqa: E402
from brimlet.utils.valuekinds import to_float32  # noqa: E402


def main(out_dir: Path) -> None:
    out_dir.mkdir(parents=True, exist_ok=True)
    device = "cuda" if os.environ.get("BRIMLET_GPU") == "1" else "cpu"

    # A real photograph, B, G, R float32 in [0, 1], on the device.
    rgb = skimage.data.astronaut()[128:384, 128:384]
    frame = to_float32(cp.asarray(np.ascontiguousarray(rgb[:, :, ::-1])))
    height, width = frame.shape[:2]

    model = Compact(num_in_ch=3, num_out_ch=3, num_feat=16, num_conv=2, upscale=2)
    with torch.no_grad():
        last = model.body[-1]
        last.weight.mul_(0.02)
        last.bias.zero_()
    pth = out_dir / "compact_x2.pth"
    torch.save(model.state_dict(), pth)

    convert.check_torch_model(str(pth))
    onnx_path = out_dir / "compact_x2.onnx"
    convert.torch_to_onnx(str(pth), str(onnx_path), input_shape=(1, 3, height, width), device=device)
    convert.check_onnx_model(str(onnx_path))
    engine_path = out_dir / "compact_x2.engine"
    convert.onnx_to_trt_fixed_shape(str(onnx_path), str(engine_path), fixed_shape=(1, 3, height, width))

    trt_result = TrtUpscaler(model_path=str(engine_path)).get(frame)
    onnx_result = OnnxUpscaler(model_path=str(onnx_path)).get(frame)
    with torch.no_grad():
        tensor = torch.from_numpy(np.ascontiguousarray(frame.get()[:, :, ::-1].transpose(2, 0, 1)))[None]
        reference = model(tensor)[0].numpy().transpose(1, 2, 0)[:, :, ::-1]
    for name, result in (("TensorRT", trt_result), ("ONNX Runtime", onnx_result)):
        diff = float(np.abs(cp.asnumpy(result) - reference).max())
        print(
            f"{name} upscaler: {width}x{height} -> {result.shape[1]}x{result.shape[0]}, "
            f"largest difference from PyTorch {diff:.2e}"
        )

    picsave(str(out_dir / "input.png"), frame)
    picsave(str(out_dir / "upscaled.png"), trt_result)
    picsave(str(out_dir / "upscaled.exr"), trt_result)
    for f in sorted(out_dir.iterdir()):
        print(f"wrote {f} ({f.stat().st_size} bytes)")


if __name__ == "__main__":
    main(Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "demo-out")
