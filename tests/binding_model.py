"""A reference model of the binding rules, conversions and checks: what
each call must be refused with, if anything."""

from __future__ import annotations

from dataclasses import dataclass

from lines import at
from reliability_support import HEAD
from support import module_entries

ANNOTATED = {
    "recall_faiss": {"user_content": "str", "topk": "int", "with_score": "bool"},
    "save_list2faiss": {
        "output_fields": "list",
        "save_dir": "str",
        "labels": "dict",
        "texts": "list",
        "metadatas": "list",
        "batch": "int",
    },
    "save2faiss": {
        "datas": "list",
        "input_fieldnames": "list",
        "output_fields": "list",
        "src_data_save_path": "str",
        "save_dir": "str",
        "batch": "int",
        "is_save_each_field": "bool",
    },
}
BUILTIN = {"str": str, "int": int, "list": list, "dict": dict}
NONE_ADMITTED = {("save_list2faiss", p) for p in ("labels", "texts", "metadatas")}
CONVERSION_LINE = {("save_list2faiss", "batch"): at("save_list2faiss", "batch")}


@dataclass
class Refusal:
    """What the binding and checks must raise: type, exact message (or the
    prefix of one that ends in the subclass note) and the entry line."""

    type: type
    message: str
    line: int | None
    note: bool = False
    raised: BaseException | None = None


def type_name(value) -> str:
    """The name the C API reports for the type of `value` (its tp_name)."""
    cls = type(value)
    if cls.__flags__ & (1 << 9) or cls.__module__ == "builtins":
        return cls.__name__
    return f"{cls.__module__}.{cls.__qualname__}"


def offers_number(value) -> bool:
    cls = type(value)
    return any(
        getattr(cls, slot, None) is not None for slot in ("__int__", "__index__", "__float__")
    )


def expected_refusal(fn, args: tuple, kwargs: dict) -> Refusal | None:
    """None when `fn(*args, **kwargs)` passes binding, conversions and checks;
    otherwise what the module must raise."""
    name = fn.__name__
    params = fn.__code__.co_varnames[: fn.__code__.co_argcount]
    defaults = fn.__defaults__ or ()
    total, required = len(params), len(params) - len(defaults)
    head = HEAD[name]

    def count(too_many: bool, given: int) -> Refusal:
        if not defaults:
            word, expected = "exactly", required
        else:
            word, expected = ("at most", total) if too_many else ("at least", required)
        plural = "" if expected == 1 else "s"
        return Refusal(
            TypeError,
            f"{name}() takes {word} {expected} positional argument{plural} ({given} given)",
            head,
        )

    if len(args) > total:
        return count(True, len(args))
    bound = dict(zip(params, args))
    for keyword, value in kwargs.items():
        if keyword not in params:
            return Refusal(
                TypeError, f"{name}() got an unexpected keyword argument '{keyword}'", head
            )
        if params.index(keyword) < len(args):
            return Refusal(
                TypeError, f"{name}() got multiple values for keyword argument '{keyword}'", head
            )
        bound[keyword] = value
    for i in range(len(args), total):
        if params[i] not in bound:
            if i < required:
                return count(False, i if kwargs else len(args))
            bound[params[i]] = defaults[i - required]
    annotations = ANNOTATED.get(name, {})
    for param, annotation in annotations.items():
        value = bound[param]
        line = CONVERSION_LINE.get((name, param), head)
        if annotation == "int" and type(value) is not int:
            if not offers_number(value):
                return Refusal(
                    TypeError,
                    f"Argument '{param}' has incorrect type (expected int, got {type_name(value)})",
                    line,
                )
            try:
                bound[param] = int(value)
            except BaseException as exc:  # the module must raise the same
                return Refusal(type(exc), str(exc), line, raised=exc)
        elif annotation == "bool" and value is not None and type(value) is not bool:
            try:
                bool(value)
            except BaseException as exc:
                return Refusal(type(exc), str(exc), line, raised=exc)
    for param, annotation in annotations.items():
        if annotation == "bool":
            continue
        value, wanted = bound[param], BUILTIN[annotation]
        if type(value) is wanted or (value is None and (name, param) in NONE_ADMITTED):
            continue
        message = (
            f"Argument '{param}' has incorrect type (expected {annotation}, got {type_name(value)})"
        )
        return Refusal(TypeError, message, None, note=isinstance(value, wanted))
    return None


def check_refusal(refusal: Refusal, exc: BaseException, name: str):
    assert type(exc) is refusal.type, (exc, refusal)
    if refusal.note:
        assert str(exc).startswith(refusal.message + ". "), (str(exc), refusal.message)
        assert "PEP 484" in str(exc) and "LORVANE_ADMIT_SUBCLASSES" in str(exc)
    else:
        assert str(exc) == refusal.message, (str(exc), refusal.message)
    expected = [] if refusal.line is None else [(name, refusal.line)]
    assert module_entries(exc) == expected, (module_entries(exc), expected)
