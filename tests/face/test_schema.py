import cupy as cp
import pytest

from brimlet.face.schema import BmFace


def test_record_holds_the_given_values_by_reference_and_identity_slots_start_empty():
    values = {name: cp.arange(i + 2) for i, name in enumerate(["bbox", "score", "kps", "image", "matrix"])}
    face = BmFace(**values)
    for name, value in values.items():
        assert getattr(face, name) is value
    assert face.embedding is None and face.normed_embedding is None
    face.embedding = cp.ones(4)
    face.normed_embedding = cp.ones(4) / 2
    assert float(face.normed_embedding.sum()) == 2.0
    # records are independent
    assert BmFace().embedding is None and BmFace().image is None


def test_unknown_field_is_refused():
    with pytest.raises(TypeError, match="unexpected keyword argument 'landmarks'"):
        BmFace(landmarks=None)
