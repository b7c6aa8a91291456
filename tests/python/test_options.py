# SPDX-License-Identifier: MIT
"""velmora's keywords against velmora-batch's table of options (experiment/Options.cpp):
every keyword the table names is a parameter of run() or of Result's chart writers, in
the code, in the type stubs and in run()'s docstring, and no parameter of theirs is
missing from the table; each keyword reaches its option (a bad value is refused with
the option's own message)."""

import ast
import inspect

import pytest

import velmora
from conftest import SOURCE
from velmora import _velmora

TABLE = [entry for entry in _velmora.options() if entry["keyword"]]
# Python's own: what to keep and show, not options of velmora-batch.
OWN = {"rows", "progress", "path", "self"}
CHARTS = ["to_svg", "to_html", "table"]


def parameters(function):
    return [name for name in inspect.signature(function).parameters if name not in OWN]


def stub_parameters():
    """The parameters of run() and of Result's chart writers in __init__.pyi."""
    tree = ast.parse((SOURCE / "python" / "velmora" / "__init__.pyi").read_text())
    found = {}
    for node in ast.walk(tree):
        if isinstance(node, ast.FunctionDef):
            args = node.args.args + node.args.kwonlyargs
            found.setdefault(node.name, [a.arg for a in args if a.arg not in OWN])
    return found


def keywords_of(where):
    """Every keyword `where` (function name -> parameters) takes, with the functions."""
    taken = {}
    for function in ["run", *CHARTS]:
        for name in where[function]:
            taken.setdefault(name, []).append(function)
    return taken


@pytest.mark.parametrize("source", ["code", "stubs"])
def test_keywords_are_the_tables(source):
    if source == "code":
        where = {"run": parameters(velmora.run), **{f: parameters(getattr(velmora.Result, f)) for f in CHARTS}}
    else:
        where = stub_parameters()
    taken = keywords_of(where)
    table = {entry["keyword"] for entry in TABLE}
    assert sorted(table - set(taken)) == [], f"the table's keywords that {source} lacks"
    assert sorted(set(taken) - table) == [], f"keywords of {source} the table lacks"
    # The settings are run()'s; the chart options every chart writer's.
    for entry in TABLE:
        expected = ["run"] if entry["settings"] and entry["keyword"] not in ("chart_value", "chart_diff") else None
        if expected:
            assert taken[entry["keyword"]] == expected, entry


def test_the_docstring_describes_every_keyword_of_run():
    doc = inspect.getdoc(velmora.run)
    described = {line.split()[0].rstrip(",") for line in doc.splitlines() if line and not line[0].isspace()}
    # "task_index, task_count" stands on one line.
    described |= {word.rstrip(",") for line in doc.splitlines() if line.startswith("task_index") for word in line.split()}
    assert sorted(set(parameters(velmora.run)) - described) == []


# Each keyword of run() reaches its own option: a value its reader refuses is refused
# with the option's name (a flag takes no value to refuse).
@pytest.mark.parametrize(
    "entry",
    [e for e in TABLE if e["keyword"] in parameters(velmora.run) and not e["flag"]],
    ids=lambda e: e["keyword"],
)
def test_each_keyword_reaches_its_option(entry):
    bad = {"threads": -1, "population": "C=26"}.get(entry["keyword"], "x!")
    with pytest.raises(ValueError, match="^" + entry["name"] + ":"):
        velmora.run(**{"games": 10, entry["keyword"]: bad}, progress=False)
