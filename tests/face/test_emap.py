import shutil

import cupy as cp
import numpy as np

from brimlet.face import emap
from brimlet.face.emap import load_emap


def test_shipped_matrix_is_the_512_unit_matrix_on_the_device():
    matrix = load_emap()
    assert isinstance(matrix, cp.ndarray) and matrix.shape == (512, 512) and matrix.dtype == np.float32
    np.testing.assert_array_equal(matrix.get(), np.eye(512, dtype=np.float32))
    latent = cp.asarray(np.random.default_rng(0).random((1, 512)).astype(np.float32))
    np.testing.assert_array_equal(cp.dot(latent, matrix).get(), latent.get())
    # every call hands out its own array
    matrix[0, 0] = 7
    assert float(load_emap()[0, 0]) == 1.0


def test_matrix_is_read_from_the_file_beside_the_module(tmp_path, monkeypatch):
    other = np.arange(12, dtype=np.float32).reshape(4, 3)
    np.save(tmp_path / "emap.npy", other)
    shutil.copy(emap.__file__, tmp_path)
    monkeypatch.setattr(emap, "__file__", str(tmp_path / "emap.so"))
    np.testing.assert_array_equal(load_emap().get(), other)
