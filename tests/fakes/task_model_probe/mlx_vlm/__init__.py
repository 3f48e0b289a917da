"""Wraps the real CPU mlx_vlm and records, one JSON line per row in TQ_PROBE_LOG, the rendered
chat text, the template flags and the token ids the trunk was given. TQ_PROBE_IDS=n makes the
tokenizer answer the ids 0..n-1; TQ_PROBE_CLOCK="a,b,c,..." replaces time.perf_counter."""
import importlib.util
import json
import os
import time

_here = os.path.dirname(os.path.realpath(__file__))
_real_init = os.path.join(_here, "..", "..", "..", "..", "resources", "task-model-runtime", "lib", "mlx_vlm", "__init__.py")
_spec = importlib.util.spec_from_file_location("_real_mlx_vlm", _real_init)
_real = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_real)

_log = os.environ.get("TQ_PROBE_LOG")
_record = {}

if os.environ.get("TQ_PROBE_CLOCK"):
    _ticks = iter(float(t) for t in os.environ["TQ_PROBE_CLOCK"].split(","))
    time.perf_counter = lambda: next(_ticks)


def _write():
    if _log:
        with open(_log, "a", encoding="utf-8") as f:
            f.write(json.dumps(_record) + "\n")


class _Tokenizer:
    def __init__(self, inner):
        self._inner = inner

    def apply_chat_template(self, messages, **kwargs):
        _record.clear()
        _record["messages"] = messages
        _record["flags"] = {k: kwargs.get(k) for k in ("tokenize", "add_generation_prompt", "enable_thinking")}
        text = self._inner.apply_chat_template(messages, **kwargs)
        _record["rendered"] = text
        return text

    def encode(self, text, add_special_tokens=True):
        _record["add_special_tokens"] = add_special_tokens
        if os.environ.get("TQ_PROBE_IDS"):
            return list(range(int(os.environ["TQ_PROBE_IDS"])))
        return self._inner.encode(text, add_special_tokens=add_special_tokens)


class _Trunk:
    def __init__(self, inner):
        self._inner = inner

    def __call__(self, ids):
        _record["ids"] = [int(i) for i in list(ids[0])]
        _write()
        return self._inner(ids)


def load(path, **kwargs):
    model, processor = _real.load(path, **kwargs)
    model.language_model.model = _Trunk(model.language_model.model)
    processor.tokenizer = _Tokenizer(processor.tokenizer)
    return model, processor
