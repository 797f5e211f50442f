"""The installed package as a user meets it: the type stubs of the quorvel
module against the module itself, the types quorvel_chains ships, the build
information and the version report."""
import ast
import importlib.metadata
import importlib.util
import io
import os
import re
import subprocess
import sys

import numpy as np
import pytest

import quorvel
import quorvel_chains
from quorvel_chains import _versions

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CLASSES = ["RWMH", "MALA", "HMC", "NUTS"]
# The stub makes the gradient required where the module only refuses its
# absence at run time (its signature shows None so that leaving it out gets
# a clear TypeError): a type checker then catches the mistake.
REQUIRED_IN_STUB = {(cls, "sample", "grad_log_density") for cls in ["MALA", "HMC", "NUTS"]}
REQUIRED = object()


def installed_stub_paths():
    site = os.path.dirname(importlib.util.find_spec("quorvel").origin)
    return [os.path.join(site, "quorvel.pyi"), os.path.join(site, "quorvel-stubs", "__init__.pyi")]


@pytest.fixture(scope="module")
def stub():
    paths = installed_stub_paths()
    texts = []
    for path in paths:
        assert os.path.isfile(path), "not installed: %s" % path
        with open(path, encoding="utf-8") as f:
            texts.append(f.read())
    assert texts[0] == texts[1], "the two installed copies of the stub differ"
    tree = ast.parse(texts[0])
    return {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}


def split_top_level(text):
    """Splits at commas outside brackets and quotes."""
    parts, depth, quote, current = [], 0, None, ""
    for ch in text:
        if quote:
            quote = None if ch == quote else quote
        elif ch in "\"'":
            quote = ch
        elif ch in "([{":
            depth += 1
        elif ch in ")]}":
            depth -= 1
        elif ch == "," and depth == 0:
            parts.append(current.strip())
            current = ""
            continue
        current += ch
    if current.strip():
        parts.append(current.strip())
    return parts


def runtime_parameters(function):
    """(name, default) of each parameter but self, from the signature that
    pybind11 writes as the first line of the docstring."""
    first = function.__doc__.strip().splitlines()[0]
    inner = first[first.index("(") + 1:first.rindex(")")]
    params = []
    for part in split_top_level(inner)[1:]:
        name = part.split(":", 1)[0].strip()
        default = REQUIRED
        match = re.search(r"\s=\s(.+)$", part)
        if match:
            default = ast.literal_eval(match.group(1))
        params.append((name, default))
    return params


def stub_functions(cls_node, name):
    return [n for n in cls_node.body if isinstance(n, ast.FunctionDef) and n.name == name]


def stub_parameters(function):
    args = function.args.args[1:]
    defaults = [REQUIRED] * (len(args) - len(function.args.defaults)) + [
        ast.literal_eval(d) for d in function.args.defaults]
    return [(a.arg, d) for a, d in zip(args, defaults)]


def stub_properties(cls_node):
    """name -> whether the stub gives it a setter."""
    props = {}
    for node in cls_node.body:
        if not isinstance(node, ast.FunctionDef):
            continue
        for deco in node.decorator_list:
            if isinstance(deco, ast.Name) and deco.id == "property":
                props.setdefault(node.name, False)
            elif isinstance(deco, ast.Attribute) and deco.attr == "setter":
                props[node.name] = True
    return props


@pytest.mark.parametrize("cls", CLASSES)
@pytest.mark.parametrize("method", ["__init__", "sample"])
def test_stub_signature_matches_the_module(stub, cls, method):
    runtime = runtime_parameters(getattr(getattr(quorvel, cls), method))
    (function,) = stub_functions(stub[cls], method)
    expected = [(name, REQUIRED if (cls, method, name) in REQUIRED_IN_STUB else default)
                for name, default in runtime]
    assert stub_parameters(function) == expected


@pytest.mark.parametrize("cls", CLASSES)
def test_stub_properties_match_the_module(stub, cls):
    runtime = {name: attr.fset is not None for name, attr in vars(getattr(quorvel, cls)).items()
               if isinstance(attr, property)}
    assert stub_properties(stub[cls]) == runtime


def docstring_sections(doc):
    """Section title -> the entries it documents, in a cleaned numpy-style
    docstring: each entry's name unindented, its text indented below it."""
    sections, title, lines = {}, None, doc.splitlines()
    for i, line in enumerate(lines):
        if i + 1 < len(lines) and lines[i + 1].strip() and set(lines[i + 1].strip()) == {"-"}:
            title = line.strip()
            sections[title] = []
        elif title and line.strip() and not line[0].isspace() and set(line) != {"-"}:
            sections[title].append(line.strip())
    return sections


@pytest.mark.parametrize("cls", CLASSES)
def test_stub_documents_every_parameter_property_and_return(stub, cls):
    node = stub[cls]
    class_doc = ast.get_docstring(node)
    (init,) = stub_functions(node, "__init__")
    assert docstring_sections(class_doc)["Parameters"] == [n for n, _ in stub_parameters(init)]
    (sample,) = stub_functions(node, "sample")
    sections = docstring_sections(ast.get_docstring(sample))
    assert sections["Parameters"] == [n for n, _ in stub_parameters(sample)]
    assert sections["Returns"] and sections["Raises"]
    for name in stub_properties(node):
        getter = [f for f in stub_functions(node, name)
                  if any(isinstance(d, ast.Name) and d.id == "property" for d in f.decorator_list)]
        assert ast.get_docstring(getter[0]), "%s.%s has no docstring" % (cls, name)


def test_version_is_the_one_of_pyproject():
    with open(os.path.join(REPO, "pyproject.toml"), encoding="utf-8") as f:
        declared = re.search(r'^version = "([^"]+)"', f.read(), re.M).group(1)
    assert importlib.metadata.version("quorvel") == declared
    assert _versions.__version__ == declared
    assert quorvel_chains.__version__ == declared
    assert {"__version__", "show_versions"} <= set(quorvel_chains.__all__)
    build = _versions._build_info()
    assert build["version"] == declared, "the installed build is older than the source tree"


def test_build_used_the_pinned_eigen():
    # The draws depend on Eigen's version: every build must use 3.4.0.
    build = _versions._build_info()
    assert build["eigen_version"] == "3.4.0"
    assert "-ffp-contract=off" in build["fp_flags"].split()


@pytest.mark.parametrize("args, expected", [
    (["--version"], r"^eigen +: 3\.4\.0 \("),
    ([], r"--version"),
])
def test_command_line(args, expected):
    result = subprocess.run([sys.executable, "-m", "quorvel_chains"] + args,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            universal_newlines=True, check=True)
    assert re.search(expected, result.stdout, re.M), result.stdout
    assert result.stderr == ""


def report_from_command(capsys):
    result = subprocess.run([sys.executable, "-m", "quorvel_chains", "--version"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            universal_newlines=True, check=True)
    assert result.stderr == ""
    return result.stdout


def report_on_stdout(capsys):
    quorvel_chains.show_versions()
    return capsys.readouterr().out


def report_to_file(capsys):
    out = io.StringIO()
    quorvel_chains.show_versions(out)
    assert capsys.readouterr().out == ""
    return out.getvalue()


@pytest.mark.parametrize("report", [report_from_command, report_on_stdout, report_to_file])
def test_version_report(report, capsys):
    text = report(capsys)
    version = importlib.metadata.version("quorvel")
    assert text.startswith("quorvel_chains %s\n\n" % version), text
    expected = {
        "quorvel": re.escape(version),
        "numpy": re.escape(np.__version__),
        "arviz": re.escape(importlib.metadata.version("arviz")),
        "eigen": r"3\.4\.0 \(.+\)",
        # the compiler's name and version, from the build
        "compiler": r"\S+ \d+\.\d+.*",
    }
    for name, value in expected.items():
        assert re.search(r"^%s +: %s$" % (name, value), text, re.M), (name, text)


@pytest.mark.parametrize("name", ["py.typed", "_core.pyi"])
def test_quorvel_chains_ships_its_types(name):
    # Type checkers read quorvel_chains' inline types (py.typed) and, for
    # its compiled module, the stub beside it.
    assert os.path.isfile(os.path.join(os.path.dirname(quorvel_chains.__file__), name))
