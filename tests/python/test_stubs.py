"""The type stubs name everything the module exports, and each record's
constructor in the stubs takes exactly its fields, in order."""

import ast
import inspect
from pathlib import Path

import morvex_package as mp


def stub_tree():
    return ast.parse(Path(mp.__file__).with_name("__init__.pyi").read_text())


def test_stubs_cover_the_module():
    tree = stub_tree()
    defined = {node.name for node in tree.body if isinstance(node, (ast.ClassDef, ast.FunctionDef))}
    defined |= {node.target.id for node in tree.body if isinstance(node, ast.AnnAssign)}
    assert set(mp.__all__) <= defined
    lists = {type(getattr(cls(), name)).__name__ for cls in vars(mp).values()
             if inspect.isclass(cls) and hasattr(cls, "_fields") for name in cls._fields}
    assert {name for name in lists if name.endswith("List")} <= defined


def test_stub_constructors_take_the_fields():
    classes = {node.name: node for node in stub_tree().body if isinstance(node, ast.ClassDef)}
    records = [cls for cls in vars(mp).values() if inspect.isclass(cls) and hasattr(cls, "_fields")]
    assert len(records) == 20
    for cls in records:
        init = next(n for n in classes[cls.__name__].body if isinstance(n, ast.FunctionDef) and n.name == "__init__")
        assert tuple(arg.arg for arg in init.args.kwonlyargs) == cls._fields, cls.__name__
