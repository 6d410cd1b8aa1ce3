"""Face detection on a 1920 x 1080 frame: TrtFaceDetection.get against the same request written plainly with
NumPy and OpenCV, the usual way such detectors are post-processed (letterbox with cv2.resize, the network through
ONNX Runtime's InferenceSession.run, per-stride decoding and greedy suppression in NumPy, aligned crops with
cv2.warpAffine), side by side on the same 9-output planted-face detector and the same frame.

Besides the whole request, the first table times each side's stages on the same intermediate values (fitting the
frame into the network input, the network run with decoding, the suppression, one crop); the second gives each
step's share of the package's request, timed inside real requests. On machines without a GPU the CPU stand-ins
run the package's side: its kernels (colour order, resize, the affine warp of the crops) run as host loops
compiled from their CUDA source, array operations as NumPy calls behind the CuPy API, and the network through the
TensorRT stand-in on ONNX Runtime. The ratios there weigh those host loops against OpenCV's vectorised routines,
not a GPU against a CPU; the decoding and suppression themselves are a small share of the request either way.
"""

import time

import common  # noqa: F401  (sets sys.path)
import cupy as cp
import cv2
import numpy as np
import onnxruntime as ort

from brimlet.face.facefinder import TrtFaceDetection
from tests.models import build_engine
from tests.models.detector import detector, face_side

HEIGHT, WIDTH = 1080, 1920
# faces in canvas pixels of the 640 x 640 input (x, y, stride); the frame is three times larger
FACES = [(64, 64, 8), (200, 96, 8), (320, 64, 16), (480, 96, 16), (96, 192, 32), (400, 200, 8)]
ARCFACE = np.array(
    [[38.2946, 51.6963], [73.5318, 51.5014], [56.0252, 71.7366], [41.5493, 92.3655], [70.7299, 92.2041]],
    np.float32,
)


def frame():
    image = np.zeros((HEIGHT, WIDTH, 3), np.float32)
    scale = WIDTH / 640
    for x, y, s in FACES:
        side, m = face_side(s), 2
        image[
            int((y - m) * scale) : int((y + side + m) * scale),
            int((x - m) * scale) : int((x + side + m) * scale),
        ] = 1.0
    return image


class NumpyDetector:
    """The request as it is usually written on the host."""

    def __init__(self, model_bytes, size=(640, 640)):
        self.session = ort.InferenceSession(model_bytes, providers=["CPUExecutionProvider"])
        self.input_size = size
        self.strides, self.anchors, self.fmc = [8, 16, 32], 2, 3
        self.centers = {}

    def fit(self, bgr):
        rgb = bgr[:, :, ::-1]
        h, w = rgb.shape[:2]
        mw, mh = self.input_size
        if h / w > mh / mw:
            new_h, new_w = mh, int(mh / (h / w))
        else:
            new_w, new_h = mw, int(mw * (h / w))
        canvas = np.zeros((mh, mw, 3), np.float32)
        canvas[:new_h, :new_w] = cv2.resize(np.ascontiguousarray(rgb), (new_w, new_h))
        return canvas, np.float32(new_h) / np.float32(h)

    def run(self, canvas, threshold=0.5):
        blob = ((canvas - 0.5) * np.float32(255 / 128)).transpose(2, 0, 1)[None]
        outs = self.session.run(None, {"input": np.ascontiguousarray(blob)})
        scores, boxes, kpss = [], [], []
        for k, s in enumerate(self.strides):
            h, w = canvas.shape[0] // s, canvas.shape[1] // s
            key = (h, w, s)
            if key not in self.centers:
                grid = np.stack(np.mgrid[:h, :w][::-1], axis=-1).astype(np.float32) * s
                self.centers[key] = np.repeat(grid.reshape(-1, 2), self.anchors, axis=0)
            c = self.centers[key]
            pos = np.where(outs[k][:, 0] >= threshold)[0]
            d = outs[k + self.fmc][pos] * s
            p = c[pos]
            boxes.append(np.hstack([p - d[:, :2], p + d[:, 2:]]))
            kp = outs[k + 2 * self.fmc][pos] * s
            kpss.append(np.maximum(np.tile(p, 5) + kp, 0).reshape(-1, 5, 2))
            scores.append(outs[k][pos])
        return np.vstack(scores), np.vstack(boxes), np.vstack(kpss)

    @staticmethod
    def nms(dets, thresh=0.4):
        x1, y1, x2, y2, scores = dets.T
        areas = (x2 - x1 + 1) * (y2 - y1 + 1)
        order = scores.argsort(kind="stable")[::-1]
        keep = []
        while order.size > 0:
            i = order[0]
            keep.append(i)
            xx1 = np.maximum(x1[i], x1[order[1:]])
            yy1 = np.maximum(y1[i], y1[order[1:]])
            xx2 = np.minimum(x2[i], x2[order[1:]])
            yy2 = np.minimum(y2[i], y2[order[1:]])
            inter = np.maximum(0.0, xx2 - xx1 + 1) * np.maximum(0.0, yy2 - yy1 + 1)
            ovr = inter / (areas[i] + areas[order[1:]] - inter)
            order = order[np.where(ovr <= thresh)[0] + 1]
        return keep

    @staticmethod
    def crop(bgr, kps, size=512):
        matrix, _ = cv2.estimateAffinePartial2D(kps, ARCFACE * (size * 2 / 112.0))
        cut = cv2.warpAffine(bgr, matrix, (size * 2, size * 2))
        return cv2.resize(cut, (size, size), interpolation=cv2.INTER_AREA), matrix / 2

    def get(self, bgr):
        canvas, det_scale = self.fit(bgr)
        scores, boxes, kpss = self.run(canvas)
        order = scores.ravel().argsort(kind="stable")[::-1]
        pre_det = np.hstack([boxes / det_scale, scores])[order]
        keep = self.nms(pre_det)
        det, kpss = pre_det[keep], (kpss / det_scale)[order][keep]
        return [(row[:4], row[4], k, *self.crop(bgr, k)) for row, k in zip(det, kpss)]


def main():
    model = detector(outputs=9)
    host = frame()
    device = cp.asarray(host)
    ours = TrtFaceDetection(model_bytes=build_engine(model))
    peer = NumpyDetector(model.SerializeToString())

    found, expected = ours.get(device), peer.get(host)
    assert len(found) == len(expected) == len(FACES), (len(found), len(expected))

    # the stages, on the same intermediate values for both sides
    canvas_host, det_scale = peer.fit(host)
    canvas = cp.asarray(canvas_host)
    scores, boxes, _ = ours.forward(canvas, ours.det_thresh)
    pre_det = cp.hstack([cp.vstack(boxes) / det_scale, cp.vstack(scores)])
    pre_det_host = cp.asnumpy(pre_det)
    face = found[0]
    source = cp.ascontiguousarray(device)

    def our_fit():
        from brimlet.color.bgr import bgr_to_rgb
        from brimlet.transform.resize import resize
        from brimlet.utils.valuekinds import to_float32

        image = to_float32(bgr_to_rgb(device))
        out = cp.zeros((640, 640, 3), cp.float32)
        out[:360, :640] = resize(image, (640, 360))
        return out

    rows = [
        (
            "whole request (6 faces)",
            common.per_call(lambda: ours.get(device), repeat=3),
            common.per_call(lambda: peer.get(host), repeat=3),
        ),
        ("fit into the 640 x 640 input", common.per_call(our_fit), common.per_call(lambda: peer.fit(host))),
        (
            "network run and decoding",
            common.per_call(lambda: ours.forward(canvas, 0.5)),
            common.per_call(lambda: peer.run(canvas_host)),
        ),
        (
            "suppression",
            common.per_call(lambda: ours.nms(pre_det)),
            common.per_call(lambda: peer.nms(pre_det_host)),
        ),
        (
            "one aligned 512 x 512 crop",
            common.per_call(lambda: ours.crop(source, face.kps)),
            common.per_call(lambda: peer.crop(host, cp.asnumpy(face.kps))),
        ),
    ]
    common.report(f"TrtFaceDetection.get on a {WIDTH} x {HEIGHT} frame against NumPy/OpenCV", rows)
    where_the_time_goes(ours, device)


def where_the_time_goes(det, image, runs=3):
    """Shares of one request's time, measured inside real requests by timing the steps that get calls."""
    spent = dict.fromkeys(
        ["network run and decoding (forward)", "suppression (nms)", "aligned crops (crop)"], 0.0
    )

    def timed(label, fn):
        def step(*args, **kwargs):
            start = time.perf_counter()
            try:
                return fn(*args, **kwargs)
            finally:
                spent[label] += time.perf_counter() - start

        return step

    det.forward = timed("network run and decoding (forward)", det.forward)
    det.nms = timed("suppression (nms)", det.nms)
    det.crop = timed("aligned crops (crop)", det.crop)
    start = time.perf_counter()
    for _ in range(runs):
        det.get(image)
    whole = time.perf_counter() - start
    del det.forward, det.nms, det.crop
    spent["the rest (colour order, float32, fit, stacking, records)"] = whole - sum(spent.values())
    print(f"where brimlet's request spends its time ({whole / runs * 1e3:.1f} ms a request)")
    for label, t in spent.items():
        print(f"  {label:<58} {100 * t / whole:5.1f} %")


if __name__ == "__main__":
    main()
