"""Both modules import PyTorch (and their other libraries) while they load: without one they do not load, and
no half-made module stays behind. This file runs on interpreters without PyTorch too."""

import importlib
import sys
import types

import pytest


@pytest.mark.parametrize(
    "module, library",
    [
        ("brimlet.io.picsave", "torch"),
        ("brimlet.io.picsave", "OpenEXR"),
        ("brimlet.io.picsave", "Imath"),
        ("brimlet.io.picview", "torch"),
        ("brimlet.io.picview", "cv2"),
        ("brimlet.io.picview", "nvidia.nvimgcodec"),
    ],
)
def test_missing_library_fails_the_import(monkeypatch, module, library):
    if library != "torch":
        try:
            import torch  # noqa: F401
        except ImportError:  # without PyTorch the import would stop there, before the library under test
            monkeypatch.setitem(sys.modules, "torch", types.ModuleType("torch"))
    monkeypatch.delitem(sys.modules, module, raising=False)
    monkeypatch.setitem(sys.modules, library, None)  # as if it were not installed
    parent, _, leaf = library.rpartition(".")
    if parent in sys.modules:  # `from parent import leaf` finds a loaded submodule as an attribute
        monkeypatch.delattr(sys.modules[parent], leaf, raising=False)
    with pytest.raises(ImportError) as info:
        importlib.import_module(module)
    assert info.value.name == library  # the library under test, not one that failed before it
    assert module not in sys.modules
