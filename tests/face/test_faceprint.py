import cupy as cp
import numpy as np
import pytest
from onnx import TensorProto, helper

from brimlet.face import faceprint
from brimlet.face.faceprint import TrtFaceEmbedding
from brimlet.face.schema import BmFace
from tests.models import build_engine, expected_recognition, recognition


@pytest.fixture(scope="module", params=[None, ["embedding", "input"]], ids=["model-order", "output-first"])
def engine_bytes(request):
    # TensorRT does not promise to list an engine's tensors in the model's order
    return build_engine(recognition(), io_order=request.param)


@pytest.fixture
def embedder(engine_bytes):
    return TrtFaceEmbedding(model_bytes=engine_bytes)


def crop(seed=0, size=112):
    """A B, G, R float32 face crop with values in [0, 1]."""
    return cp.asarray(np.random.default_rng(seed).random((size, size, 3), dtype=np.float32))


def expected_embedding(bgr):
    """The recognition network's output for a crop as the embedder feeds it: R, G, B, (x - 0.5) * 2."""
    rgb = cp.asnumpy(bgr)[:, :, ::-1]
    blob = ((rgb - 0.5) * 2.0).transpose(2, 0, 1)[None]
    return expected_recognition(blob)


def pooling_model(input_shape):
    """A small network whose input has the given shape; its output is the mean over all but the first axis."""
    axes = list(range(1, len(input_shape)))
    graph = helper.make_graph(
        [helper.make_node("ReduceMean", ["input"], ["output"], axes=axes, keepdims=0)],
        "pooling",
        [helper.make_tensor_value_info("input", TensorProto.FLOAT, list(input_shape))],
        [helper.make_tensor_value_info("output", TensorProto.FLOAT, [input_shape[0]])],
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    return model


def test_construction_prints_the_load_line_and_the_engine_facts(engine_bytes, capsys):
    embedder = TrtFaceEmbedding(model_bytes=engine_bytes)
    lines = capsys.readouterr().out.splitlines()
    assert lines == [
        f"face embedding engine loaded \u2714  tensors: {embedder.engine}",
        "Input shape: [1, 3, 112, 112]",
        "Output shape: [1, 512]",
        "Input size: (112, 112)",
        "Normalization - mean: 0.5, std: 0.5",
    ]
    assert embedder.output_names == ["embedding"]
    assert (embedder.input_tensor, embedder.output_tensor) == ("input", "embedding")
    assert embedder.input_buffer is None and embedder.output_buffer is None


@pytest.mark.parametrize(
    "input_shape, size",
    [
        ((1, 3, 128, 96), (96, 128)),
        ((3, 112, 112), (112, 112)),
    ],
)
def test_input_size_comes_from_a_four_dimensional_engine_input(input_shape, size):
    embedder = TrtFaceEmbedding(model_bytes=build_engine(pooling_model(input_shape)))
    assert embedder.input_shape == list(input_shape)
    assert embedder.input_size == size


def test_get_writes_both_vectors_into_the_same_record(embedder):
    image = crop()
    before = image.copy()
    face = BmFace(image=image)
    assert embedder.get(face) is face

    assert face.image is image and cp.array_equal(image, before)
    assert isinstance(face.embedding, cp.ndarray) and face.embedding.shape == (512,)
    np.testing.assert_allclose(cp.asnumpy(face.embedding), expected_embedding(image)[0], rtol=1e-4, atol=1e-5)
    assert face.normed_embedding.shape == (512,)
    assert float(cp.linalg.norm(face.normed_embedding)) == pytest.approx(1.0, abs=1e-6)
    np.testing.assert_allclose(
        cp.asnumpy(face.normed_embedding * cp.linalg.norm(face.embedding)),
        cp.asnumpy(face.embedding),
        rtol=1e-5,
        atol=1e-6,
    )


def test_a_stream_of_the_callers_gives_the_default_streams_vectors(embedder):
    # the input copy runs on the caller's stream, which the engine's stream must wait for
    expected = cp.asnumpy(embedder.get(BmFace(image=crop(4))).embedding)
    with cp.cuda.Stream():
        np.testing.assert_array_equal(cp.asnumpy(embedder.get(BmFace(image=crop(4))).embedding), expected)


def test_get_takes_any_crop_size_and_integer_crops(embedder):
    # a uint8 crop of another size is brought to float and resized to the network's 112 x 112
    big = (cp.asnumpy(crop(size=224)) * 255).astype(np.uint8)
    face = embedder.get(BmFace(image=cp.asarray(big)))
    assert face.embedding.shape == (512,)
    assert float(cp.linalg.norm(face.normed_embedding)) == pytest.approx(1.0, abs=1e-6)


def test_different_faces_give_different_vectors_and_the_same_face_the_same(embedder):
    a = embedder.get(BmFace(image=crop(1))).normed_embedding
    b = embedder.get(BmFace(image=crop(2))).normed_embedding
    again = embedder.get(BmFace(image=crop(1))).normed_embedding
    assert cp.array_equal(a, again)
    assert float(cp.dot(a, b)) < 0.99


def test_get_feat_of_one_image_equals_that_of_a_one_image_list(embedder):
    image = crop(3)[:, :, ::-1].copy()
    single = embedder.get_feat(image)
    listed = embedder.get_feat([image])
    assert single.shape == (1, 512)
    assert cp.array_equal(single, listed)


def test_forward_results_are_new_device_arrays_also_for_host_batches(embedder):
    rng = np.random.default_rng(4)
    host = rng.uniform(-1, 1, (1, 3, 112, 112)).astype(np.float32)
    first = embedder.forward(host)
    assert isinstance(first, cp.ndarray)
    np.testing.assert_allclose(cp.asnumpy(first), expected_recognition(host), rtol=1e-4, atol=1e-5)
    kept = first.copy()
    second = embedder.forward(cp.asarray(-host))
    assert second is not first
    assert cp.array_equal(first, kept)
    assert not cp.array_equal(first, second)


def test_a_batch_of_another_shape_is_refused_and_changes_nothing(embedder):
    bound = embedder.d_inputs["input"]
    two = [crop(5), crop(6)]
    with pytest.raises(ValueError, match=r"\(2, 3, 112, 112\).*\(1, 3, 112, 112\)"):
        embedder.get_feat(two)
    with pytest.raises(ValueError, match=r"\(1, 3, 64, 64\).*\(1, 3, 112, 112\)"):
        embedder.forward(np.zeros((1, 3, 64, 64), np.float32))
    assert embedder.d_inputs["input"] is bound
    face = BmFace(image=crop(7))
    embedder.get(face)
    assert face.embedding.shape == (512,)


def test_the_scale_factor_is_divided_as_the_interpreter_divides(embedder, monkeypatch):
    monkeypatch.setattr(embedder, "input_std", 0)
    with pytest.raises(ZeroDivisionError):
        embedder.get_feat(crop())


def test_signatures_and_annotations():
    import inspect

    init = inspect.signature(TrtFaceEmbedding.__init__)
    assert str(init) == (
        "(self, model_path: 'Optional[str]' = None, model_bytes: 'Optional[bytes]' = None, "
        "device_id: 'int' = 0) -> 'None'"
    )
    assert TrtFaceEmbedding.get.__annotations__ == {"face": "BmFace", "return": "BmFace"}
    assert TrtFaceEmbedding.get_feat.__annotations__ == {
        "imgs": "list[cp.ndarray] | cp.ndarray",
        "return": "cp.ndarray",
    }
    assert TrtFaceEmbedding.forward.__annotations__ == {"batch_data": "cp.ndarray", "return": "cp.ndarray"}
    # every import, also those never called, in the module body's order
    assert [k for k in vars(faceprint) if not k.startswith("__")] == [
        "Optional",
        "cp",
        "np",
        "trt",
        "bgr_to_rgb",
        "to_blobs",
        "to_cupy",
        "to_float32",
        "BmFace",
        "TrtFaceEmbedding",
    ]
