"""The type stubs against the module: the same names at the top and in every
class, each record's constructor taking exactly its fields, in order, and
every function's parameters as inspect.signature, and so help(), shows them."""

import ast
import enum
import inspect
from pathlib import Path

import pytest

import morvex_package as mp


def stub_tree():
    return ast.parse(Path(mp.__file__).with_name("__init__.pyi").read_text())


# Names the stubs define for their own use, not the module's.
STUB_ALIASES = {"Buffer", "Source", "Target"}


def stub_names(body):
    names = set()
    for node in body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            names.add(node.name)
        elif isinstance(node, ast.AnnAssign):
            names.add(node.target.id)
        elif isinstance(node, ast.Assign):
            names |= {target.id for target in node.targets}
        elif isinstance(node, ast.Expr):
            continue
    return names


def public(names):
    return {name for name in names if not name.startswith("_")}


def test_stubs_and_module_name_the_same_things():
    tree = stub_tree()
    assert public(stub_names(tree.body)) - STUB_ALIASES == public(vars(mp)) - {"annotations"}
    assert set(mp.__all__) == public(vars(mp))


def module_classes():
    return {name: value for name, value in vars(mp).items() if inspect.isclass(value) and not name.startswith("_")}


def class_members(cls):
    """The public names a class of the module adds to its base."""
    if issubclass(cls, mp.PackageError):
        return set(cls._attributes)
    if issubclass(cls, enum.Enum):
        return set(cls.__members__)
    return public(set(dir(cls)) - set(dir(cls.__mro__[1])))


@pytest.mark.parametrize("name", sorted(module_classes()))
def test_each_class_has_the_members_its_stub_declares(name):
    stub = next(node for node in stub_tree().body if isinstance(node, ast.ClassDef) and node.name == name)
    assert public(stub_names(stub.body)) == class_members(module_classes()[name])


def stub_functions():
    """(owner, name, stub node) of every public function in the stubs; of
    overloads, the last."""
    found = {}
    for node in stub_tree().body:
        if isinstance(node, ast.FunctionDef):
            found[(None, node.name)] = node
        elif isinstance(node, ast.ClassDef):
            for item in node.body:
                if isinstance(item, ast.FunctionDef) and not item.name.startswith("_"):
                    if any(isinstance(d, ast.Name) and d.id == "property" or isinstance(d, ast.Attribute)
                           for d in item.decorator_list):
                        continue
                    found[(node.name, item.name)] = item
    return found


@pytest.mark.parametrize("owner, name", sorted(stub_functions(), key=str))
def test_signatures_agree_with_the_stubs(owner, name):
    node = stub_functions()[(owner, name)]
    function = getattr(mp, name) if owner is None else getattr(getattr(mp, owner), name)
    if owner in ("ProfileStepKind", "ProfileExchangeActivityKind", "CapnpErrorType"):
        return
    signature = inspect.signature(function)
    stub_parameters = [arg.arg for arg in node.args.args if arg.arg != "self"]
    parameters = [parameter for parameter in signature.parameters.values() if parameter.name != "self"]
    assert [parameter.name for parameter in parameters] == stub_parameters
    # Typed as the stubs type them: no parameter or result left as a bare object or handle.
    for annotation in [parameter.annotation for parameter in parameters] + [signature.return_annotation]:
        assert annotation is not inspect.Parameter.empty and annotation not in ("object", "handle")
    assert function.__doc__, f"{owner}.{name} has no docstring"


def test_stub_constructors_take_the_fields():
    classes = {node.name: node for node in stub_tree().body if isinstance(node, ast.ClassDef)}
    records = [cls for cls in vars(mp).values() if inspect.isclass(cls) and hasattr(cls, "_fields")
               and not issubclass(cls, tuple)]
    assert len(records) == 20
    for cls in records:
        init = next(n for n in classes[cls.__name__].body if isinstance(n, ast.FunctionDef) and n.name == "__init__")
        assert tuple(arg.arg for arg in init.args.kwonlyargs) == cls._fields, cls.__name__
        signature = inspect.signature(cls)
        assert tuple(signature.parameters) == cls._fields, cls.__name__
        assert all(p.kind is p.KEYWORD_ONLY for p in signature.parameters.values())


def test_help_shows_types_and_docs():
    text = pydoc_text(mp.Application)
    assert "Application(*, compiler_version: 'str' = '0.1.0', tiles: 'Iterable[TileImage]' = []" in text
    assert "read(source: 'Union[Buffer, str, os.PathLike[str], BinaryIO]') -> 'Application'" in text
    assert "write(self, file: 'Union[str, os.PathLike[str], BinaryIO, None]' = None) -> 'Optional[bytes]'" in text
    assert "str: Version text of the compiler; stored and read back as is." in text
    for cls in module_classes().values():
        assert ": handle" not in pydoc_text(cls), cls


def pydoc_text(thing):
    import pydoc
    return pydoc.render_doc(thing, renderer=pydoc.plaintext)
