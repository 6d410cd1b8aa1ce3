"""TensorRT's Python classes, run on the host through ONNX Runtime.

A serialized engine here is this stand-in's own format: a magic tag, a format
version, the engine's tensor table as JSON and the ONNX model it executes.
Builds, deserialisation and execution report failures through the logger and
return None / False, the way TensorRT does; Python exceptions are kept for the
cases where TensorRT's bindings raise too.

Precision follows the builder flags the engine was built with (recorded in the
serialized engine), no more exactly than TensorRT computes under them:

- TF32 (on in every new builder configuration, as on Ampere and newer GPUs):
  convolutions and matrix products take TF32 operands. The build rounds the
  float32 weights of Conv, ConvTranspose, MatMul and Gemm nodes, and every run
  rounds the engine's float32 inputs, to 10 mantissa bits (to nearest, ties
  away from zero); outputs stay float32.
- FP16: layers may run in half precision. Those weights and the float32 inputs
  are rounded to float16, and so are the engine's float32 outputs. Values
  beyond float16's range become infinite (TensorRT clamps such weights to it,
  with a warning).
- BF16: the same with bfloat16 (7 mantissa bits, float32's range).

Everything between the inputs and the outputs runs in float32 on ONNX Runtime,
so a real GPU may stray further; the rounding only makes a tolerance that no
GPU could meet fail here too.
"""

from __future__ import annotations

import ctypes
import enum
import json
import os
import struct
import sys
import threading
import time

import numpy as np

__version__ = "10.16.0-standin"

__all__ = [
    "__version__",
    "ILogger",
    "Logger",
    "Runtime",
    "ICudaEngine",
    "IExecutionContext",
    "IHostMemory",
    "Dims",
    "DataType",
    "TensorIOMode",
    "nptype",
    "init_libnvinfer_plugins",
    "Builder",
    "INetworkDefinition",
    "ITensor",
    "IBuilderConfig",
    "IOptimizationProfile",
    "OnnxParser",
    "ParserError",
    "ErrorCode",
    "BuilderFlag",
    "MemoryPoolType",
    "NetworkDefinitionCreationFlag",
]

# Test hooks read by Builder.platform_has_fast_fp16 / platform_has_fast_int8.
PLATFORM_HAS_FAST_FP16 = True
PLATFORM_HAS_FAST_INT8 = True

# Test hook read by Builder.build_serialized_network: the order in which a built engine lists its I/O tensors.
# TensorRT does not promise the ONNX model's order (engines of public multi-stride face detectors come out with
# their outputs permuted). None keeps the model's order (its inputs, then its outputs); "reversed" lists them
# backwards; a callable gets the tensor names in the model's order and returns the same names in the order the
# engine lists them. The result is part of the serialized engine, so an engine keeps its order once built.
ENGINE_IO_ORDER = None

_MAGIC = b"BRIMTRT\x00"
_FORMAT_VERSION = 1
_HEADER = struct.Struct("<8sIQQ")  # magic, format version, metadata length, model length
_DEFAULT_WORKSPACE = 8 << 30  # what a mid-size card reports as its global memory


class _EnumType(type(enum.IntEnum)):
    def __getitem__(cls, name):
        # TensorRT's enums are bound C++ enums: members are attributes, the class takes no subscript
        raise TypeError(f"type {cls.__name__!r} is not subscriptable")


class _Enum(enum.IntEnum, metaclass=_EnumType):
    """Enum members that print the way TensorRT's bound enums do."""

    def __str__(self):
        return f"{type(self).__name__}.{self.name}"

    def __repr__(self):
        return f"<{type(self).__name__}.{self.name}: {int(self)}>"


# ---------------------------------------------------------------- enums


class DataType(_Enum):
    FLOAT = 0
    HALF = 1
    INT8 = 2
    INT32 = 3
    BOOL = 4
    UINT8 = 5
    FP8 = 6
    BF16 = 7
    INT64 = 8
    INT4 = 9
    FP4 = 10

    @property
    def itemsize(self):
        return {0: 4, 1: 2, 2: 1, 3: 4, 4: 1, 5: 1, 6: 1, 7: 2, 8: 8}.get(int(self), 0)


class TensorIOMode(_Enum):
    NONE = 0
    INPUT = 1
    OUTPUT = 2


class MemoryPoolType(_Enum):
    WORKSPACE = 0
    DLA_MANAGED_SRAM = 1
    DLA_LOCAL_DRAM = 2
    DLA_GLOBAL_DRAM = 3
    TACTIC_DRAM = 4
    TACTIC_SHARED_MEMORY = 5


class BuilderFlag(_Enum):
    FP16 = 0
    INT8 = 1
    DEBUG = 2
    GPU_FALLBACK = 3
    REFIT = 4
    DISABLE_TIMING_CACHE = 5
    TF32 = 6
    SPARSE_WEIGHTS = 7
    SAFETY_SCOPE = 8
    OBEY_PRECISION_CONSTRAINTS = 9
    PREFER_PRECISION_CONSTRAINTS = 10
    DIRECT_IO = 11
    REJECT_EMPTY_ALGORITHMS = 12
    VERSION_COMPATIBLE = 13
    EXCLUDE_LEAN_RUNTIME = 14
    FP8 = 15
    ERROR_ON_TIMING_CACHE_MISS = 16
    BF16 = 17
    DISABLE_COMPILATION_CACHE = 18
    STRIP_PLAN = 19
    REFIT_IDENTICAL = 20
    WEIGHT_STREAMING = 21


class NetworkDefinitionCreationFlag(_Enum):
    EXPLICIT_BATCH = 0  # ignored: every network is explicit-batch
    STRONGLY_TYPED = 1


class ErrorCode(_Enum):
    SUCCESS = 0
    INTERNAL_ERROR = 1
    MEM_ALLOC_FAILED = 2
    MODEL_DESERIALIZE_FAILED = 3
    INVALID_VALUE = 4
    INVALID_GRAPH = 5
    INVALID_NODE = 6
    UNSUPPORTED_GRAPH = 7
    UNSUPPORTED_NODE = 8
    UNSUPPORTED_NODE_ATTR = 9
    UNSUPPORTED_NODE_INPUT = 10
    UNSUPPORTED_NODE_DATATYPE = 11
    UNSUPPORTED_NODE_DYNAMIC = 12
    UNSUPPORTED_NODE_SHAPE = 13
    REFIT_FAILED = 14


_NUMPY_TYPES = {
    DataType.FLOAT: np.float32,
    DataType.HALF: np.float16,
    DataType.INT8: np.int8,
    DataType.INT32: np.int32,
    DataType.INT64: np.int64,
    DataType.BOOL: np.bool_,
    DataType.UINT8: np.uint8,
}

# ONNX TensorProto element types -> TensorRT data types
_ONNX_TO_TRT = {
    1: DataType.FLOAT,
    10: DataType.HALF,
    3: DataType.INT8,
    6: DataType.INT32,
    9: DataType.BOOL,
    2: DataType.UINT8,
    16: DataType.BF16,
    7: DataType.INT64,
    17: DataType.FP8,
}


def nptype(trt_type):
    """Returns the numpy-equivalent of a TensorRT :class:`DataType`."""
    if isinstance(trt_type, DataType) and trt_type in _NUMPY_TYPES:
        return _NUMPY_TYPES[trt_type]
    raise TypeError("Could not resolve TensorRT datatype to an equivalent numpy datatype.")


def _host_dtype(dtype):
    """Element type used to move a tensor through host memory (wider than nptype)."""
    if dtype in _NUMPY_TYPES:
        return np.dtype(_NUMPY_TYPES[dtype])
    try:
        import ml_dtypes
    except ImportError:
        return None
    return {DataType.BF16: np.dtype(ml_dtypes.bfloat16), DataType.FP8: np.dtype(ml_dtypes.float8_e4m3fn)}.get(
        dtype
    )


def init_libnvinfer_plugins(logger, namespace):
    """Registers TensorRT's bundled plugins; the stand-in has none to register."""
    return True


# ---------------------------------------------------------------- logging


class ILogger:
    """Base class of loggers: TensorRT hands every message to ``log``."""

    class Severity(_Enum):
        INTERNAL_ERROR = 0
        ERROR = 1
        WARNING = 2
        INFO = 3
        VERBOSE = 4

    INTERNAL_ERROR = Severity.INTERNAL_ERROR
    ERROR = Severity.ERROR
    WARNING = Severity.WARNING
    INFO = Severity.INFO
    VERBOSE = Severity.VERBOSE

    def log(self, severity, msg):
        raise NotImplementedError("ILogger.log must be overridden")


_LETTERS = "FEWIV"


class Logger(ILogger):
    """Logger that prints messages of at least ``min_severity`` to standard error, as TensorRT's does."""

    def __init__(self, min_severity=ILogger.Severity.WARNING):
        self.min_severity = ILogger.Severity(int(min_severity))

    def log(self, severity, msg):
        if int(severity) > int(self.min_severity):
            return
        stamp = time.strftime("%m/%d/%Y-%H:%M:%S")
        print(f"[{stamp}] [TRT] [{_LETTERS[int(severity)]}] {msg}", file=sys.stderr)


def _error(logger, msg):
    if logger is not None:
        logger.log(ILogger.Severity.ERROR, msg)


# ---------------------------------------------------------------- dims


class Dims:
    """Tensor dimensions; -1 marks a dimension that is not known yet."""

    MAX_DIMS = 8

    def __init__(self, shape=()):
        self._dims = [int(d) for d in shape]

    @property
    def nbDims(self):
        return len(self._dims)

    def __len__(self):
        return len(self._dims)

    def __getitem__(self, index):
        if isinstance(index, slice):
            return tuple(self._dims[index])
        index = int(index)
        if not -len(self._dims) <= index < len(self._dims):
            raise IndexError("Out of bounds")
        return self._dims[index]

    def __setitem__(self, index, value):
        if not -len(self._dims) <= index < len(self._dims):
            raise IndexError("Out of bounds")
        self._dims[index] = int(value)

    def __iter__(self):
        return iter(tuple(self._dims))

    def __eq__(self, other):
        if isinstance(other, Dims):
            return self._dims == other._dims
        if isinstance(other, (tuple, list)):
            return tuple(self._dims) == tuple(other)
        return NotImplemented

    __hash__ = None

    def __str__(self):
        return str(tuple(self._dims))

    __repr__ = __str__


def _as_shape(shape):
    if isinstance(shape, Dims):
        return tuple(shape)
    return tuple(int(d) for d in shape)


# ---------------------------------------------------------------- host memory


class IHostMemory(bytes):
    """Serialized engine bytes; usable wherever a buffer is accepted."""

    @property
    def nbytes(self):
        return len(self)

    @property
    def dtype(self):
        return DataType.UINT8

    def __repr__(self):
        return f"<tensorrt.tensorrt.IHostMemory object at {id(self):#x}>"

    __str__ = __repr__


def _as_bytes(buffer):
    if isinstance(buffer, bytes):
        return bytes(buffer)
    return memoryview(buffer).tobytes()


# ---------------------------------------------------------------- engine


def _round_mantissa(x, bits):
    """float32 values rounded to ``bits`` explicit mantissa bits, to nearest with ties away from zero."""
    drop = 23 - bits
    raw = np.ascontiguousarray(x, dtype=np.float32).view(np.uint32)
    rounded = ((raw + np.uint32(1 << (drop - 1))) & np.uint32(~((1 << drop) - 1) & 0xFFFFFFFF)).view(
        np.float32
    )
    return np.where(np.isfinite(x), rounded, x).astype(np.float32)


def _to_tf32(x):
    return _round_mantissa(x, 10)


def _to_fp16(x):
    with np.errstate(over="ignore"):
        return x.astype(np.float16).astype(np.float32)


def _to_bf16(x):
    return _round_mantissa(x, 7)


def _roundings(flags):
    """(steps for float32 inputs and weights, steps for float32 outputs) under the builder flags."""
    halves = [step for flag, step in (("FP16", _to_fp16), ("BF16", _to_bf16)) if flag in flags]
    if halves or "TF32" not in flags:
        return halves, halves
    return [_to_tf32], []


def _rounded(x, steps):
    if x.dtype != np.float32:
        return x
    for step in steps:
        x = step(x)
    return x


# the layers whose operands TF32 rounds, and the inputs of theirs that are data or weights (not bias)
_PRODUCT_OPERANDS = {"Conv": (0, 1), "ConvTranspose": (0, 1), "MatMul": (0, 1), "Gemm": (0, 1)}


def _round_weights(model, steps):
    """A copy of the model whose float32 weights of products are rounded by ``steps``."""
    from onnx import numpy_helper

    if not steps:
        return model
    weights = {
        node.input[i]
        for node in model.graph.node
        if node.domain in ("", "ai.onnx")
        for i in _PRODUCT_OPERANDS.get(node.op_type, ())
        if i < len(node.input)
    }
    model = _copy_model(model)
    for index, init in enumerate(model.graph.initializer):
        if init.name in weights and init.data_type == 1:
            array = _rounded(numpy_helper.to_array(init), steps)
            model.graph.initializer[index].CopyFrom(numpy_helper.from_array(array, init.name))
    return model


def _serialize(meta, model_bytes):
    blob = json.dumps(meta, sort_keys=True).encode("utf-8")
    return _HEADER.pack(_MAGIC, _FORMAT_VERSION, len(blob), len(model_bytes)) + blob + model_bytes


def _deserialize(data):
    """(meta, model_bytes), or a TensorRT-style error text."""
    if len(data) < _HEADER.size or data[: len(_MAGIC)] != _MAGIC:
        return (
            "IRuntime::deserializeCudaEngine: Error Code 1: Serialization "
            "(Serialization assertion plan->header.magicTag == rt::kPLAN_MAGIC_TAG failed.)"
        )
    _, version, meta_len, model_len = _HEADER.unpack_from(data)
    if version != _FORMAT_VERSION:
        return (
            "IRuntime::deserializeCudaEngine: Error Code 1: Serialization (Serialization "
            f"assertion stdVersionRead == kSERIALIZATION_VERSION failed.Version tag does not "
            f"match. Current Version: {_FORMAT_VERSION}, Serialized Engine Version: {version})"
        )
    start = _HEADER.size
    if len(data) != start + meta_len + model_len:
        return (
            "IRuntime::deserializeCudaEngine: Error Code 1: Serialization (Serialization "
            f"assertion size == expectedSize failed.The plan holds {len(data)} bytes, its "
            f"header announces {start + meta_len + model_len}.)"
        )
    try:
        meta = json.loads(data[start : start + meta_len].decode("utf-8"))
        tensors = meta["tensors"]
        for t in tensors:
            t["name"], TensorIOMode(t["mode"]), DataType(t["dtype"]), list(t["shape"])
    except (ValueError, KeyError, TypeError):
        return (
            "IRuntime::deserializeCudaEngine: Error Code 1: Serialization "
            "(Serialization assertion safeVersionRead == kSAFE_SERIALIZATION_VERSION failed.)"
        )
    return meta, data[start + meta_len :]


class _Plan:
    """What an engine executes: its tensor table, profiles and the ONNX model.

    The ONNX Runtime session is made on the first run and shared by all
    execution contexts of the engine.
    """

    def __init__(self, meta, model_bytes):
        self.meta = meta
        self.model_bytes = model_bytes
        self.tensors = meta["tensors"]
        self.by_name = {t["name"]: t for t in self.tensors}
        self.profiles = meta.get("profiles", [])
        flags = meta.get("flags", [])
        self.input_rounding, self.output_rounding = _roundings(flags)
        self._session = None
        self._lock = threading.Lock()
        self._shape_cache = {}

    def inputs(self):
        return [t for t in self.tensors if t["mode"] == TensorIOMode.INPUT]

    def outputs(self):
        return [t for t in self.tensors if t["mode"] == TensorIOMode.OUTPUT]

    def session(self):
        with self._lock:
            if self._session is None:
                self._session = _make_session(self.model_bytes)
            return self._session

    def output_shapes(self, input_shapes):
        """Output shapes for fully specified input shapes ({name: tuple})."""
        declared = {t["name"]: tuple(t["shape"]) for t in self.outputs()}
        if not any(-1 in s for s in declared.values()):
            return declared
        key = tuple(sorted(input_shapes.items()))
        if key not in self._shape_cache:
            self._shape_cache[key] = _resolve_output_shapes(
                self.model_bytes,
                input_shapes,
                {t["name"]: t["dtype"] for t in self.inputs()},
                [t["name"] for t in self.outputs()],
                self.session,
            )
        return self._shape_cache[key]


def _make_session(model_bytes):
    import onnxruntime as ort

    options = ort.SessionOptions()
    options.log_severity_level = 3
    return ort.InferenceSession(model_bytes, options, providers=["CPUExecutionProvider"])


def _inferred_output_dims(model, input_shapes=None):
    """Output dims by ONNX shape inference, -1 where they stay unknown."""
    import onnx

    model = _copy_model(model)
    del model.graph.value_info[:]
    if input_shapes:
        for value in model.graph.input:
            if value.name in input_shapes:
                tensor_type = value.type.tensor_type
                tensor_type.ClearField("shape")
                tensor_type.shape.SetInParent()
                for d in input_shapes[value.name]:
                    tensor_type.shape.dim.add().dim_value = int(d)
    for value in model.graph.output:
        # stale declared dims would win over what inference finds
        for dim in value.type.tensor_type.shape.dim:
            if not dim.HasField("dim_value"):
                dim.Clear()
    try:
        model = onnx.shape_inference.infer_shapes(model, strict_mode=False)
    except Exception:
        pass
    dims = {}
    for value in model.graph.output:
        tensor_type = value.type.tensor_type
        if not tensor_type.HasField("shape"):
            dims[value.name] = None
            continue
        dims[value.name] = tuple(
            d.dim_value if d.HasField("dim_value") else -1 for d in tensor_type.shape.dim
        )
    return dims


def _copy_model(model):
    import onnx

    copy = onnx.ModelProto()
    copy.CopyFrom(model)
    return copy


def _zeros_feed(input_shapes, input_dtypes):
    return {
        name: np.zeros(shape, dtype=_host_dtype(DataType(input_dtypes[name])))
        for name, shape in input_shapes.items()
    }


def _resolve_output_shapes(model_bytes, input_shapes, input_dtypes, output_names, session):
    import onnx

    dims = _inferred_output_dims(onnx.load_model_from_string(model_bytes), input_shapes)
    if all(dims.get(n) is not None and -1 not in dims[n] for n in output_names):
        return {n: tuple(dims[n]) for n in output_names}
    results = session().run(output_names, _zeros_feed(input_shapes, input_dtypes))
    return {n: tuple(r.shape) for n, r in zip(output_names, results)}


class Runtime:
    """Deserializes engines made by :class:`Builder`."""

    def __init__(self, logger):
        if not isinstance(logger, ILogger):
            raise TypeError(
                "__init__(): incompatible constructor arguments. The following "
                "argument types are supported:\n    1. tensorrt.tensorrt.Runtime(logger: "
                "tensorrt.tensorrt.ILogger)"
            )
        self.logger = logger

    def deserialize_cuda_engine(self, serialized_engine):
        """Returns the ICudaEngine, or None if it could not be deserialized."""
        data = _as_bytes(serialized_engine)
        if not data:
            _error(
                self.logger,
                "IRuntime::deserializeCudaEngine: Error Code 3: API Usage Error "
                "(Parameter check failed, condition: (blob) != nullptr. "
                "Cannot deserialize with an empty memory buffer.)",
            )
            return None
        result = _deserialize(data)
        if isinstance(result, str):
            _error(self.logger, result)
            return None
        return ICudaEngine(_Plan(*result), self.logger)


class ICudaEngine:
    """A built network. ``engine[i]`` is the name of I/O tensor ``i``, so
    ``for name in engine`` walks the tensor names; there is no ``len()``."""

    def __init__(self, plan, logger):
        self._plan = plan
        self._logger = logger

    def __getitem__(self, key):
        if isinstance(key, str):
            for i, t in enumerate(self._plan.tensors):
                if t["name"] == key:
                    return i
            return -1
        if not isinstance(key, int) or isinstance(key, bool):
            raise TypeError("__getitem__(): incompatible function arguments")
        if not 0 <= key < len(self._plan.tensors):
            raise IndexError("Out of bounds")
        return self._plan.tensors[key]["name"]

    @property
    def num_io_tensors(self):
        return len(self._plan.tensors)

    @property
    def num_optimization_profiles(self):
        return max(1, len(self._plan.profiles))

    @property
    def num_layers(self):
        return int(self._plan.meta.get("num_layers", 1))

    @property
    def name(self):
        return self._plan.meta.get("name", "")

    @property
    def has_implicit_batch_dimension(self):
        return False

    def _tensor(self, name, caller):
        t = self._plan.by_name.get(name)
        if t is None:
            _error(
                self._logger,
                f"ICudaEngine::{caller}: Error Code 3: API Usage Error (Parameter "
                f"check failed, condition: tensor {name!s} is not an I/O tensor "
                f"of this engine.)",
            )
        return t

    def get_tensor_name(self, index):
        if not 0 <= index < len(self._plan.tensors):
            _error(
                self._logger,
                "ICudaEngine::getIOTensorName: Error Code 3: API Usage Error "
                f"(Parameter check failed, condition: index {index} is out of "
                "range.)",
            )
            return None
        return self._plan.tensors[index]["name"]

    def get_tensor_mode(self, name):
        t = self._plan.by_name.get(name)
        return TensorIOMode.NONE if t is None else TensorIOMode(t["mode"])

    def get_tensor_dtype(self, name):
        t = self._tensor(name, "getTensorDataType")
        return DataType.FLOAT if t is None else DataType(t["dtype"])

    def get_tensor_shape(self, name):
        t = self._tensor(name, "getTensorShape")
        return Dims(() if t is None else t["shape"])

    def get_tensor_profile_shape(self, name, profile_index):
        profiles = self._plan.profiles
        if not 0 <= profile_index < len(profiles) or name not in profiles[profile_index]:
            _error(
                self._logger,
                "ICudaEngine::getProfileShape: Error Code 3: API Usage Error "
                "(Parameter check failed, condition: no profile shape for "
                f"tensor {name} in profile {profile_index}.)",
            )
            return []
        return [Dims(s) for s in profiles[profile_index][name]]

    def is_shape_inference_io(self, name):
        return False

    def create_execution_context(self, *args, **kwargs):
        return IExecutionContext(self)

    def serialize(self):
        return IHostMemory(_serialize(self._plan.meta, self._plan.model_bytes))


class IExecutionContext:
    """Runs an engine on the tensors bound to it by address."""

    def __init__(self, engine):
        self.engine = engine
        self.name = ""
        self._plan = engine._plan
        self._logger = engine._logger
        self._addresses = {}
        self._input_shapes = {t["name"]: tuple(t["shape"]) for t in self._plan.inputs()}

    @property
    def active_optimization_profile(self):
        return 0

    def _shapes_specified(self):
        return all(-1 not in s for s in self._input_shapes.values())

    @property
    def all_binding_shapes_specified(self):
        return self._shapes_specified()

    @property
    def all_shape_inputs_specified(self):
        return True

    def get_tensor_shape(self, name):
        t = self._plan.by_name.get(name)
        if t is None:
            _error(
                self._logger,
                "IExecutionContext::getTensorShape: Error Code 3: API Usage Error "
                f"(Parameter check failed, condition: tensor {name} is not an "
                "I/O tensor of the engine.)",
            )
            return Dims(())
        if t["mode"] == TensorIOMode.INPUT:
            return Dims(self._input_shapes[name])
        if -1 in t["shape"] and self._shapes_specified():
            try:
                return Dims(self._plan.output_shapes(self._input_shapes)[name])
            except Exception as exc:  # shape depends on data the stand-in cannot see
                _error(self._logger, f"IExecutionContext::getTensorShape: {exc}")
        return Dims(t["shape"])

    def set_input_shape(self, name, shape):
        shape = _as_shape(shape)
        t = self._plan.by_name.get(name)
        where = "IExecutionContext::setInputShape: Error Code 3: API Usage Error (Parameter check failed, condition: "
        if t is None or t["mode"] != TensorIOMode.INPUT:
            _error(self._logger, where + f"tensor {name} is not an input tensor of the engine.)")
            return False
        declared = t["shape"]
        if len(shape) != len(declared):
            _error(
                self._logger,
                where + f"engineDims.nbDims == dimensions.nbDims. Tensor {name} "
                f"has {len(declared)} dimensions, not {len(shape)}.)",
            )
            return False
        profile = self._plan.profiles[0].get(name) if self._plan.profiles else None
        for axis, (want, got) in enumerate(zip(declared, shape)):
            if want != -1 and want != got:
                _error(
                    self._logger, where + f"dimension {axis} of tensor {name} is fixed at {want}, not {got}.)"
                )
                return False
            if want == -1 and profile is not None:
                low, high = profile[0][axis], profile[2][axis]
                if not low <= got <= high:
                    _error(
                        self._logger,
                        where + f"dimension {axis} of tensor {name} is {got}, "
                        f"outside the optimization profile's range "
                        f"[{low}, {high}].)",
                    )
                    return False
        self._input_shapes[name] = shape
        return True

    def set_tensor_address(self, name, memory):
        t = self._plan.by_name.get(name)
        if t is None:
            _error(
                self._logger,
                "IExecutionContext::setTensorAddress: Error Code 3: API Usage "
                f"Error (Parameter check failed, condition: tensor {name} is not "
                "an I/O tensor of the engine.)",
            )
            return False
        self._addresses[name] = int(memory)
        return True

    def get_tensor_address(self, name):
        return self._addresses.get(name, 0)

    def execute_v2(self, bindings):
        for t, address in zip(self._plan.tensors, bindings):
            self._addresses[t["name"]] = int(address)
        return self._run("IExecutionContext::executeV2")

    def execute_async_v3(self, stream_handle):
        return self._run("IExecutionContext::enqueueV3", int(stream_handle))

    def _run(self, where, stream=None):
        prefix = f"{where}: Error Code 3: API Usage Error (Parameter check failed, condition: "
        unset = [n for n, s in self._input_shapes.items() if -1 in s]
        if unset:
            _error(
                self._logger,
                prefix + "mContext.getInputShapesSpecified(). Not all shapes are "
                "specified. Following input tensors' dimensions are not "
                f"specified: {', '.join(unset)}.)",
            )
            return False
        for t in self._plan.tensors:
            if not self._addresses.get(t["name"]):
                kind = "input" if t["mode"] == TensorIOMode.INPUT else "output"
                _error(
                    self._logger,
                    prefix + f"Address is not set for {kind} tensor {t['name']}. "
                    "Call setInputTensorAddress or setTensorAddress "
                    "before enqueue/execute.)",
                )
                return False
        if stream is not None:
            self._order(stream, where)
        try:
            out_shapes = self._plan.output_shapes(self._input_shapes)
            feeds = {}
            for t in self._plan.inputs():
                name = t["name"]
                feeds[name] = _rounded(
                    _read(self._addresses[name], self._input_shapes[name], _host_dtype(DataType(t["dtype"]))),
                    self._plan.input_rounding,
                )
            outputs = self._plan.outputs()
            results = self._plan.session().run([t["name"] for t in outputs], feeds)
        except Exception as exc:
            _error(
                self._logger,
                f"{where}: Error Code 1: Cuda Runtime (the network failed to run: {str(exc).strip()})",
            )
            return False
        for t, result in zip(outputs, results):
            name = t["name"]
            expected = tuple(out_shapes[name])
            if tuple(result.shape) != expected:
                _error(
                    self._logger,
                    f"{where}: Error Code 7: Internal Error (output {name} has "
                    f"shape {tuple(result.shape)}, the engine expects {expected}.)",
                )
                return False
            _write(
                self._addresses[name],
                _rounded(result, self._plan.output_rounding),
                _host_dtype(DataType(t["dtype"])),
            )
        return True

    def _order(self, stream, where):
        """The run is device work on `stream` that reads the bound inputs and writes the bound outputs: with the
        CuPy stand-in, an input written (or an output read or written) by work on another stream that is neither
        complete nor ordered before `stream` raises its UnorderedAccess, as the run would race that work on a
        GPU."""
        try:
            from cupy.cuda import _state
        except ImportError:  # no CuPy stand-in: nothing keeps account of device work
            return

        def span(t, shape):
            address = self._addresses[t["name"]]
            nbytes = int(np.prod(shape, dtype=np.int64)) * _host_dtype(DataType(t["dtype"])).itemsize
            return (address, address + nbytes)

        try:
            outputs = self._plan.output_shapes(self._input_shapes)
        except Exception:  # the run fails below and says why
            return
        reads = [span(t, self._input_shapes[t["name"]]) for t in self._plan.inputs()]
        writes = [span(t, outputs[t["name"]]) for t in self._plan.outputs()]
        _state.access(reads=reads, writes=writes, stream=stream, what=where)


def _host_view(address, shape, dtype):
    count = int(np.prod(shape, dtype=np.int64))
    if count == 0:
        return np.empty(shape, dtype=dtype)
    raw = (ctypes.c_char * (count * dtype.itemsize)).from_address(address)
    return np.frombuffer(raw, dtype=dtype, count=count).reshape(shape)


def _read(address, shape, dtype):
    return _host_view(address, shape, dtype).copy()


def _write(address, value, dtype):
    target = _host_view(address, value.shape, dtype)
    if target.size:
        np.copyto(target, value, casting="unsafe")


# ---------------------------------------------------------------- builder


class ITensor:
    """A network input or output as the parser declared it."""

    def __init__(self, name, shape, dtype, is_input):
        self.name = name
        self.shape = Dims(shape)
        self.dtype = dtype
        self.is_network_input = is_input
        self.is_network_output = not is_input

    def __repr__(self):
        return f"<tensorrt.tensorrt.ITensor object at {id(self):#x}>"


class INetworkDefinition:
    """Network definition; an OnnxParser fills it from an ONNX model."""

    def __init__(self, flags):
        self._flags = flags
        self._model = None
        self._inputs = []
        self._outputs = []
        self.name = "Unnamed Network 0"

    @property
    def flags(self):
        return self._flags

    @property
    def has_implicit_batch_dimension(self):
        return False

    @property
    def num_inputs(self):
        return len(self._inputs)

    @property
    def num_outputs(self):
        return len(self._outputs)

    @property
    def num_layers(self):
        return 0 if self._model is None else len(self._model.graph.node)

    def get_input(self, index):
        return self._inputs[index] if 0 <= index < len(self._inputs) else None

    def get_output(self, index):
        return self._outputs[index] if 0 <= index < len(self._outputs) else None


class IOptimizationProfile:
    """Minimum, optimum and maximum shapes of the dynamic inputs."""

    def __init__(self):
        self._shapes = {}

    def set_shape(self, input, min, opt, max):  # noqa: A002 - TensorRT's parameter names
        shapes = [_as_shape(min), _as_shape(opt), _as_shape(max)]
        names = ("min", "opt", "max")
        for which, shape in zip(names, shapes):
            if len(shape) != len(shapes[0]) or any(d < 0 for d in shape):
                raise RuntimeError(f"Shape provided for {which} is inconsistent with other shapes.")
        for axis in range(len(shapes[0])):
            low, mid, high = (s[axis] for s in shapes)
            if not low <= mid <= high:
                which = "min" if low > mid else "max"
                raise RuntimeError(f"Shape provided for {which} is inconsistent with other shapes.")
        self._shapes[input] = shapes

    def get_shape(self, input):  # noqa: A002
        return [Dims(s) for s in self._shapes.get(input, [])]

    def __bool__(self):
        return bool(self._shapes)


class IBuilderConfig:
    """Build options: memory pools, flags and optimization profiles."""

    def __init__(self):
        self._flags = {BuilderFlag.TF32}
        self._pools = {MemoryPoolType.WORKSPACE: _DEFAULT_WORKSPACE}
        self._profiles = []
        self.builder_optimization_level = 3

    @property
    def num_optimization_profiles(self):
        return len(self._profiles)

    @property
    def flags(self):
        return sum(1 << int(f) for f in self._flags)

    @flags.setter
    def flags(self, value):
        self._flags = {f for f in BuilderFlag if value & (1 << int(f))}

    def set_memory_pool_limit(self, pool, pool_size):
        if not isinstance(pool, MemoryPoolType):
            raise TypeError("set_memory_pool_limit(): incompatible function arguments")
        self._pools[pool] = int(pool_size)

    def get_memory_pool_limit(self, pool):
        return self._pools.get(pool, 0)

    def set_flag(self, flag):
        self._flags.add(BuilderFlag(flag))

    def clear_flag(self, flag):
        self._flags.discard(BuilderFlag(flag))

    def get_flag(self, flag):
        return BuilderFlag(flag) in self._flags

    def add_optimization_profile(self, profile):
        if not isinstance(profile, IOptimizationProfile) or not profile._shapes:
            return -1
        self._profiles.append(profile)
        return len(self._profiles) - 1


class Builder:
    """Builds serialized engines from parsed networks."""

    def __init__(self, logger):
        if not isinstance(logger, ILogger):
            raise TypeError(
                "__init__(): incompatible constructor arguments. The following "
                "argument types are supported:\n    1. tensorrt.tensorrt.Builder(logger: "
                "tensorrt.tensorrt.ILogger)"
            )
        self.logger = logger

    @property
    def platform_has_fast_fp16(self):
        return bool(getattr(sys.modules[__name__], "PLATFORM_HAS_FAST_FP16"))

    @property
    def platform_has_fast_int8(self):
        return bool(getattr(sys.modules[__name__], "PLATFORM_HAS_FAST_INT8"))

    @property
    def platform_has_tf32(self):
        return True

    @property
    def num_DLA_cores(self):
        return 0

    def create_network(self, flags=0):
        return INetworkDefinition(int(flags))

    def create_builder_config(self):
        return IBuilderConfig()

    def create_optimization_profile(self):
        return IOptimizationProfile()

    def is_network_supported(self, network, config):
        return network._model is not None and bool(network._outputs)

    def build_serialized_network(self, network, config):
        """Returns the serialized engine (IHostMemory), or None after logging why not."""
        where = "IBuilder::buildSerializedNetwork: "
        if network._model is None or not network._outputs:
            _error(
                self.logger, where + "Error Code 4: API Usage Error (Network must have at least one output)"
            )
            return None
        inputs = {t.name: tuple(t.shape) for t in network._inputs}
        dynamic = [n for n, s in inputs.items() if -1 in s]
        profiles = [p._shapes for p in config._profiles]
        if dynamic and not profiles:
            _error(
                self.logger,
                where + "Error Code 4: API Usage Error (Network has dynamic or "
                "shape inputs, but no optimization profile has been "
                "defined.)",
            )
            return None
        for index, profile in enumerate(profiles):
            for name in profile:
                if name not in inputs:
                    _error(
                        self.logger,
                        where + f"Error Code 4: API Usage Error (Optimization "
                        f"profile {index} names {name}, which is not a "
                        "network input.)",
                    )
                    return None
            for name, shape in inputs.items():
                if name not in profile:
                    if name in dynamic:
                        _error(
                            self.logger,
                            where + f"Error Code 4: API Usage Error (Optimization "
                            f"profile {index} is missing values for "
                            f"input tensor {name}.)",
                        )
                        return None
                    continue
                for which in profile[name]:
                    if len(which) != len(shape) or any(
                        want != -1 and want != got for want, got in zip(shape, which)
                    ):
                        _error(
                            self.logger,
                            where + f"Error Code 4: API Usage Error (Optimization "
                            f"profile {index} gives input {name} the "
                            f"shape {tuple(which)}, which conflicts with "
                            f"its dimensions {shape}.)",
                        )
                        return None

        flags = sorted(f.name for f in config._flags)
        model_bytes = _round_weights(network._model, _roundings(flags)[0]).SerializeToString()
        # a trial run stands in for TensorRT's tactic selection: it fails where the network cannot run
        trial = {n: (profiles[0][n][1] if n in dynamic else s) for n, s in inputs.items()}
        dtypes = {t.name: int(t.dtype) for t in network._inputs}
        out_names = [t.name for t in network._outputs]
        try:
            session = _make_session(model_bytes)
            results = session.run(out_names, _zeros_feed(trial, dtypes))
        except Exception as exc:
            _error(
                self.logger,
                where + f"Error Code 10: Internal Error (Could not build the network: {str(exc).strip()})",
            )
            return None
        if dynamic:
            out_shapes = {t.name: tuple(t.shape) for t in network._outputs}
        else:
            out_shapes = {n: tuple(r.shape) for n, r in zip(out_names, results)}

        tensors = [
            {
                "name": t.name,
                "mode": int(TensorIOMode.INPUT),
                "dtype": int(t.dtype),
                "shape": list(inputs[t.name]),
            }
            for t in network._inputs
        ]
        tensors += [
            {
                "name": t.name,
                "mode": int(TensorIOMode.OUTPUT),
                "dtype": int(t.dtype),
                "shape": list(out_shapes[t.name]),
            }
            for t in network._outputs
        ]
        tensors = _listing_order(tensors)
        meta = {
            "name": network.name,
            "tensors": tensors,
            "profiles": [{n: [list(s) for s in shapes] for n, shapes in p.items()} for p in profiles],
            "flags": flags,
            "workspace": config.get_memory_pool_limit(MemoryPoolType.WORKSPACE),
            "num_layers": network.num_layers,
        }
        return IHostMemory(_serialize(meta, model_bytes))


def _listing_order(tensors):
    """The engine's tensor table in the order ENGINE_IO_ORDER asks for."""
    order = getattr(sys.modules[__name__], "ENGINE_IO_ORDER")
    if order is None:
        return tensors
    names = [t["name"] for t in tensors]
    if order == "reversed":
        wanted = names[::-1]
    elif callable(order):
        wanted = list(order(list(names)))
    else:
        raise ValueError(f"ENGINE_IO_ORDER must be None, 'reversed' or a callable, not {order!r}")
    if sorted(wanted) != sorted(names):
        raise ValueError(f"ENGINE_IO_ORDER gave {wanted!r}, which is no order of the tensors {names!r}")
    by_name = {t["name"]: t for t in tensors}
    return [by_name[n] for n in wanted]


# ---------------------------------------------------------------- ONNX parser


class ParserError:
    """One error record of :class:`OnnxParser`."""

    def __init__(
        self, code, desc, func, node=-1, node_name="", node_operator="", file="ModelImporter.cpp", line=0
    ):
        self._code, self._desc, self._func = code, desc, func
        self._node, self._node_name, self._node_operator = node, node_name, node_operator
        self._file, self._line = file, line

    def code(self):
        return self._code

    def desc(self):
        return self._desc

    def func(self):
        return self._func

    def file(self):
        return self._file

    def line(self):
        return self._line

    def node(self):
        return self._node

    def node_name(self):
        return self._node_name

    def node_operator(self):
        return self._node_operator

    def local_function_stack(self):
        return []

    def __str__(self):
        text = f"({self._func}): {self._code.name}: {self._desc}"
        if self._node != -1:
            text = (
                f"In node {self._node} with name: {self._node_name} and operator: "
                f"{self._node_operator} " + text
            )
        return text

    def __repr__(self):
        return str(self)


class OnnxParser:
    """Fills a network definition from a serialized ONNX model."""

    def __init__(self, network, logger):
        if not isinstance(network, INetworkDefinition) or not isinstance(logger, ILogger):
            raise TypeError(
                "__init__(): incompatible constructor arguments. The following "
                "argument types are supported:\n    1. tensorrt.tensorrt.OnnxParser("
                "network: tensorrt.tensorrt.INetworkDefinition, logger: "
                "tensorrt.tensorrt.ILogger)"
            )
        self._network = network
        self._logger = logger
        self._errors = []

    @property
    def num_errors(self):
        return len(self._errors)

    def get_error(self, index):
        return self._errors[index] if 0 <= index < len(self._errors) else None

    def clear_errors(self):
        self._errors = []

    def _fail(self, error):
        self._errors.append(error)
        _error(self._logger, str(error))
        return False

    def parse_from_file(self, model):
        try:
            with open(model, "rb") as f:
                data = f.read()
        except OSError:
            return self._fail(
                ParserError(
                    ErrorCode.MODEL_DESERIALIZE_FAILED, f"Failed to open file: {model}", "parseFromFile"
                )
            )
        return self.parse(data, model)

    def parse(self, model, path=None):
        """Parses a serialized ONNX model into the network; True on success."""
        import onnx

        data = _as_bytes(model)
        proto = onnx.ModelProto()
        try:
            proto.ParseFromString(data)
            ok = bool(data) and proto.ir_version > 0 and proto.HasField("graph")
        except Exception:
            ok = False
        if not ok:
            return self._fail(
                ParserError(
                    ErrorCode.MODEL_DESERIALIZE_FAILED,
                    "Assertion failed: model.ParseFromArray(serialized_onnx_model, size): "
                    '"Failed to parse the ONNX model."',
                    "deserializeOnnxModel",
                )
            )
        if path is not None and _uses_external_data(proto):
            try:
                onnx.load_external_data_for_model(proto, os.path.dirname(os.path.abspath(path)))
            except Exception as exc:
                return self._fail(
                    ParserError(
                        ErrorCode.INVALID_VALUE, f"Failed to load external weights: {exc}", "parseGraph"
                    )
                )

        opset = next((o.version for o in proto.opset_import if o.domain in ("", "ai.onnx")), 0)
        local_functions = {(f.domain, f.name) for f in proto.functions}
        for index, node in enumerate(proto.graph.node):
            if (node.domain, node.op_type) in local_functions:
                continue
            if node.domain in ("", "ai.onnx"):
                try:
                    onnx.defs.get_schema(node.op_type, opset, "")
                    continue
                except Exception:
                    pass
            return self._fail(
                ParserError(
                    ErrorCode.INVALID_NODE,
                    'creator && "Plugin not found, are the plugin name, version, and namespace correct?"',
                    "checkFallbackPluginImporter",
                    index,
                    node.name,
                    node.op_type,
                )
            )

        initializers = {i.name for i in proto.graph.initializer}
        inputs = []
        for value in proto.graph.input:
            if value.name in initializers:
                continue
            tensor = self._declared_tensor(value, is_input=True)
            if tensor is None:
                return False
            inputs.append(tensor)
        try:
            _make_session(proto.SerializeToString())
        except Exception as exc:
            return self._fail(ParserError(ErrorCode.INVALID_GRAPH, str(exc).strip(), "parseGraph"))

        dims = _inferred_output_dims(proto)
        outputs = []
        for value in proto.graph.output:
            tensor = self._declared_tensor(value, is_input=False)
            if tensor is None:
                return False
            if dims.get(value.name) is not None:
                tensor.shape = Dims(dims[value.name])
            outputs.append(tensor)

        network = self._network
        network._model = proto
        network._inputs = inputs
        network._outputs = outputs
        if proto.graph.name:
            network.name = proto.graph.name
        return True

    def _declared_tensor(self, value, is_input):
        tensor_type = value.type.tensor_type
        dtype = _ONNX_TO_TRT.get(tensor_type.elem_type)
        func = "importInput" if is_input else "markOutput"
        if dtype is None:
            self._fail(
                ParserError(
                    ErrorCode.UNSUPPORTED_GRAPH,
                    f"Tensor {value.name} has an element type that TensorRT does "
                    f"not support (ONNX type {tensor_type.elem_type}).",
                    func,
                )
            )
            return None
        if is_input and not tensor_type.HasField("shape"):
            self._fail(
                ParserError(
                    ErrorCode.INVALID_GRAPH,
                    f"Assertion failed: Input {value.name} has no shape; the rank "
                    "of every network input must be known.",
                    func,
                )
            )
            return None
        shape = [d.dim_value if d.HasField("dim_value") else -1 for d in tensor_type.shape.dim]
        return ITensor(value.name, shape, dtype, is_input)


def _uses_external_data(proto):
    return any(t.data_location == 1 for t in proto.graph.initializer)
