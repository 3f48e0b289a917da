"""Arrays on the CPU: numpy arrays stand for MLX arrays, with the calls the runner needs.

Only safetensors files are read: a package never makes this process unpickle or run anything.
"""
import json
import os
import struct

import numpy as np

float32 = np.float32
float16 = np.float16
int32 = np.int32
int64 = np.int64

_DTYPES = {
    "F32": np.float32,
    "F16": np.float16,
    "F64": np.float64,
    "I64": np.int64,
    "I32": np.int32,
    "I16": np.int16,
    "I8": np.int8,
    "U8": np.uint8,
}
_NAMES = {np.dtype(v): k for k, v in _DTYPES.items()}
# A header larger than this is not a weights file of ours.
_MAX_HEADER = 64 << 20


def array(values, dtype=None):
    return np.asarray(values, dtype=dtype)


def softmax(x, axis=-1):
    x = np.asarray(x, dtype=np.float64)
    shifted = x - np.max(x, axis=axis, keepdims=True)
    e = np.exp(shifted)
    return (e / np.sum(e, axis=axis, keepdims=True)).astype(np.float32)


def argsort(x, axis=-1):
    # Stable, so equal values keep index order.
    return np.argsort(np.asarray(x), axis=axis, kind="stable")


def eval(*arrays):
    return None


def load(path):
    """The tensors of a safetensors file as a dict of arrays."""
    path = os.fspath(path)
    if not path.endswith(".safetensors"):
        raise ValueError(f"[load] only safetensors files are supported: {path}")
    with open(path, "rb") as f:
        raw = f.read(8)
        if len(raw) != 8:
            raise ValueError(f"[load] truncated safetensors header: {path}")
        (size,) = struct.unpack("<Q", raw)
        if size > _MAX_HEADER:
            raise ValueError(f"[load] safetensors header too large: {path}")
        header = json.loads(f.read(size).decode("utf-8"))
        data = f.read()
    out = {}
    for name, info in header.items():
        if name == "__metadata__":
            continue
        dtype = _DTYPES.get(info.get("dtype"))
        if dtype is None:
            raise ValueError(f"[load] unsupported dtype {info.get('dtype')!r} for {name}")
        start, end = info["data_offsets"]
        shape = tuple(int(d) for d in info["shape"])
        count = int(np.prod(shape)) if shape else 1
        if not (0 <= start <= end <= len(data)) or end - start != count * np.dtype(dtype).itemsize:
            raise ValueError(f"[load] tensor {name} does not fit the file: {path}")
        out[name] = np.frombuffer(data[start:end], dtype=dtype).reshape(shape).copy()
    return out


def save_safetensors(path, arrays, metadata=None):
    header = {}
    chunks = []
    offset = 0
    for name in sorted(arrays):
        a = np.ascontiguousarray(arrays[name])
        dtype = _NAMES.get(a.dtype)
        if dtype is None:
            raise ValueError(f"[save_safetensors] unsupported dtype {a.dtype} for {name}")
        blob = a.tobytes()
        header[name] = {"dtype": dtype, "shape": list(a.shape), "data_offsets": [offset, offset + len(blob)]}
        chunks.append(blob)
        offset += len(blob)
    if metadata:
        header["__metadata__"] = {str(k): str(v) for k, v in metadata.items()}
    text = json.dumps(header, separators=(",", ":")).encode("utf-8")
    text += b" " * ((8 - len(text) % 8) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)))
        f.write(text)
        for blob in chunks:
            f.write(blob)
