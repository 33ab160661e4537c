"""The header reader: platform macros, conditions, branch selection,
extraction of macros, code and enumerations, and the declaration bundle."""

import re
import sys
from datetime import timedelta

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

WINDOWS = [("__STDC__", "1"), ("_WIN32", "1"), ("_MSC_VER", "1900")]
DARWIN = [("__STDC__", "1"), ("__GNUC__", "4"), ("__APPLE__", "1")]
LINUX = [("__STDC__", "1"), ("__GNUC__", "4"), ("__linux__", "1")]

# Generation slows down on a loaded machine; that is not the reader's fault.
# The deadline is there for an input that sends the reader into a runaway
# computation: an ordinary one takes milliseconds, and still well under a
# second in the sanitizer pass on two busy cores.
FUZZ = settings(
    max_examples=300,
    deadline=timedelta(seconds=20),
    derandomize=True,
    suppress_health_check=[HealthCheck.too_slow],
)

# Our own copy of the directive pattern, so the fuzz check does not trust
# the module's compiled one.
COND_LINE = re.compile(r"^\s*#\s*(if|ifdef|ifndef|elif|else|endif)\b\s*(.*)$")


@pytest.fixture(
    params=[
        sys.int_info.str_digits_check_threshold,
        999,
        sys.int_info.default_max_str_digits,
        0,
    ]
)
def int_str_limit(request):
    """The interpreter's int/str digit limit, set for the test's duration."""
    before = sys.get_int_max_str_digits()
    sys.set_int_max_str_digits(request.param)
    try:
        yield request.param
    finally:
        sys.set_int_max_str_digits(before)


def write(tmp_path, name, text):
    path = tmp_path / name
    path.write_bytes(text.encode("utf-8"))
    return str(path)


# --- _platform_macros ---------------------------------------------------------


@pytest.mark.parametrize(
    "system, expected",
    [
        ("Windows", WINDOWS),
        ("Darwin", DARWIN),
        ("Linux", LINUX),
        ("FreeBSD", LINUX),
        # the name is compared case-sensitively
        ("windows", LINUX),
        ("darwin", LINUX),
        ("Windows ", LINUX),
    ],
)
def test_platform_macros_tables(wrapper, system, expected):
    table = wrapper._platform_macros(system)
    assert type(table) is dict
    assert list(table.items()) == expected


@pytest.mark.parametrize("host", ["Windows", "Darwin", "Linux"])
@pytest.mark.parametrize("call", [(), (None,), ("",)], ids=["noarg", "None", "empty"])
def test_platform_macros_default_is_host(wrapper, monkeypatch, host, call):
    monkeypatch.setattr(wrapper, "_SYSTEM", host)
    expected = {"Windows": WINDOWS, "Darwin": DARWIN, "Linux": LINUX}[host]
    assert list(wrapper._platform_macros(*call).items()) == expected


def test_platform_macros_by_name(wrapper):
    assert list(wrapper._platform_macros(system="Darwin").items()) == DARWIN


def test_platform_macros_new_dict_each_call(wrapper):
    first = wrapper._platform_macros("Linux")
    first["EXTRA"] = "1"
    del first["__linux__"]
    second = wrapper._platform_macros("Linux")
    assert second is not first
    assert list(second.items()) == LINUX


# --- _eval_cond: the predefined tables ------------------------------------------


@pytest.mark.parametrize(
    "expr, on_windows, on_darwin, on_linux",
    [
        ("defined(_WIN32)", True, False, False),
        ("defined _WIN32 && _MSC_VER >= 1900", True, False, False),
        ("!defined(__APPLE__)", True, False, True),
        ("defined(__linux__) || defined(__APPLE__)", False, True, True),
        ("_WIN32 || __linux__", True, False, True),
        ("__GNUC__ >= 4", False, True, True),
        ("_MSC_VER > 1800", True, False, False),
        ("defined(__APPLE__) && !defined(_WIN32)", False, True, False),
        ("__STDC__", True, True, True),
    ],
)
def test_eval_cond_platforms(wrapper, expr, on_windows, on_darwin, on_linux):
    got = [
        wrapper._eval_cond(expr, wrapper._platform_macros(system))
        for system in ("Windows", "Darwin", "Linux")
    ]
    assert got == [on_windows, on_darwin, on_linux]


# --- _eval_cond: the rewriting and the evaluator ----------------------------------

BIG = "18446744073709551616"  # 2**64


@pytest.mark.parametrize(
    "expr, expected",
    [
        # nothing to evaluate, or only a comment: a failure, so true
        ("", True),
        ("   ", True),
        ("/* note */", True),
        ("// note", True),
        # comments go before evaluation; block comments first
        ("/* note */ 0", False),
        ("0 // note", False),
        ("1 /* // */ && 0", False),
        ("0 /* a */ || /* b */ 0", False),
        # a comment left open turns into names, then zeros that do not parse
        ("defined(FOO) /*", True),
        ("0 /* still open", True),
        ("0 \\", True),
        # integer suffixes go; a suffix after a hex letter stays and fails
        ("10UL > 5", True),
        ("10UL > 50", False),
        ("0x10UL == 16", True),
        ("0x10ul == 17", False),
        ("0x1FUL", True),
        # literals: C octal, other prefixes and non-integers fail
        ("010", True),
        ("010 == 8", True),
        ("00", False),
        ("000 + 0", False),
        ("0x0", False),
        ("0X0", False),
        ("0b0", True),
        ("0o0", True),
        ("0_0", True),
        ("0.0", True),
        ("0e0", True),
        ("1X == 0", True),
        # division is real and floored remainder follows the divisor
        ("1 / 2", True),
        ("6 / 4 == 1", False),
        ("1 / 3 * 3 == 1", True),
        ("-7 / 2 < -3", True),
        ("7 / 0", True),
        ("0 / 0", True),
        ("5 % 0", True),
        ("0 % 5", False),
        ("-7 % 3 == 2", True),
        ("-7 % 3 == -1", False),
        ("7 % -3 == -2", True),
        ("7 % -3 == 1", False),
        ("(7 / 2 % 2) * 2 == 3", True),
        ("(-1 / 2) % 1 * 2 == 1", True),
        # bit operators refuse real operands, even whole ones
        ("(6 / 3) & 0", True),
        ("(6 / 3) << 1 == 0", True),
        ("~(4 / 2) == 0", True),
        # comparisons are exact between integers and reals
        ("(1 << 53) + 1 > (1 << 53) / 1", True),
        ("(1 << 53) + 1 == ((1 << 53) + 1) / 1", False),
        # too large for a double: a failure, not infinity
        ("(1 << 2000) / 1 == 0", True),
        ("(1 << 2000) + 1 / 2 == 0", True),
        # and/or yield an operand, not 0 or 1
        ("(2 && 3) == 3", True),
        ("(2 && 3) == 1", False),
        ("(0 || 5) == 5", True),
        ("(0 || 5) == 1", False),
        ("(0 && 7) == 0", True),
        # ! binds more loosely than comparison and arithmetic
        ("!2 == 1", True),
        ("!0 + 1", False),
        ("!0 == 0", False),
        ("1 == !0", True),
        ("1 + !0", True),
        ("(!0) + 1 == 2", True),
        ("(!0) + 1 == 1", False),
        ("!!0", False),
        ("!!7", True),
        # != survives the rewriting of !
        ("2 != 2", False),
        ("!1 != 0", False),
        # comparisons chain, with short-circuit
        ("3 > 2 > 1", True),
        ("1 < 3 < 2", False),
        ("0 == 0 == 0", True),
        ("2 == 2 == 1", False),
        ("1 > 2 > 1 / 0", False),
        # & ^ | bind more tightly than comparisons
        ("1 & 2 == 2", False),
        ("4 | 1 == 1", False),
        ("3 ^ 3 == 3", False),
        ("2 & 1 == 1", False),
        # the skipped part of && and || is not evaluated ...
        ("0 && 1/0", False),
        ("0 && 1 % 0", False),
        ("0 && (1 << -1)", False),
        ("1 || 1/0", True),
        ("1 || 1 << -1", True),
        # ... but it is parsed
        ("0 && (1 +)", True),
        ("0 && 1 2", True),
        # unbounded integers
        ("1 << 64", True),
        ("(1 << 64) == 0", False),
        ("(1 << 63) < 0", False),
        (f"{BIG} == 0", False),
        ("0xFFFFFFFFFFFFFFFF + 1 == 0", False),
        ("-(-9223372036854775808) > 0", True),
        ("-1 >> 1 == -1", True),
        ("-5 >> 1 == -3", True),
        ("~0 == -1", True),
        ("1 << -1", True),
        ("1 >> -1", True),
        # unary signs nest
        ("- - 0", False),
        ("-+-~0 == -1", True),
        # whatever the evaluator does not know is a failure
        ("1 ? 0 : 0", True),
        ("0 , 0", True),
        ("0 = 0", True),
        ("0 ** 1", True),
        ("0 # 0", True),
        ("0 $", True),
        ("0 if 1 else 0", True),
        ("1 and 0", True),
        ("0 or 0", True),
        ("not 1", True),
        ("'0'", True),
        ("X.y", True),
        ("0.FOO", True),
        ("FOO(1)", True),
        ("0\x00", True),
        ("0\r", True),
        ("0\v", True),
        # blanks, tabs and form feeds are separators
        ("\t0\f", False),
        ("1\t==\f0", False),
        # defined with odd spacing, and not inside a longer word
        ("defined ( _WIN32 )", False),
        ("defined\t_WIN32", False),
        ("undefined(_WIN32)", True),
        # unknown names stand for zero
        ("NOT_DEFINED", False),
        ("NOT_DEFINED == 0", True),
    ],
)
def test_eval_cond_cases(wrapper, expr, expected):
    assert wrapper._eval_cond(expr, {}) is expected


@pytest.mark.parametrize(
    "macros, expr, expected",
    [
        ({"FOO": "0"}, "defined(FOO)", True),
        ({"FOO": "0"}, "FOO", False),
        ({"FOO": "0"}, "defined FOO && FOO", False),
        ({"FOO": "0"}, "!defined FOO", False),
        ({"FOO": "0"}, "defined(BAR)", False),
        ({"NEG": "-1"}, "NEG < 0", True),
        ({"NEG": "-1"}, "NEG == 1", False),
        ({"POS": "+3"}, "POS == 3", True),
        ({"PAD": "  5  "}, "PAD == 5", True),
        ({"PAD": "  5  "}, "PAD == 0", False),
        # a value that is not a plain decimal integer stands for 0
        ({"HEX": "0x10"}, "HEX == 16", False),
        ({"HEX": "0x10"}, "HEX", False),
        ({"SFX": "1UL"}, "SFX", False),
        ({"PAR": "(1)"}, "PAR", False),
        ({"EXP": "1+1"}, "EXP", False),
        ({"CMT": "1 // one"}, "CMT", False),
        ({"A": "B", "B": "1"}, "A", False),
        ({"A": "B", "B": "1"}, "A == 1", False),
        # a leading zero survives the lookup and then fails
        ({"OCT": "010"}, "OCT == 8", True),
        ({"OCT": "010"}, "OCT - OCT", True),
        # the lookup takes digits of any script; the evaluator only ASCII ones
        ({"ZERO": "\u0660"}, "ZERO", True),
        # a function-like use of a defined name
        ({"FOO": "1"}, "FOO(1)", True),
        # a name after a dot is not looked up
        ({"y": "0"}, "X.y", True),
    ],
)
def test_eval_cond_macro_values(wrapper, macros, expr, expected):
    before = dict(macros)
    assert wrapper._eval_cond(expr, macros) is expected
    assert macros == before


def test_eval_cond_by_name(wrapper):
    assert wrapper._eval_cond(expr="0", macros={}) is False
    assert wrapper._eval_cond(macros={"A": "2"}, expr="A == 2") is True


@pytest.mark.parametrize(
    "args, kwargs",
    [((), {}), (("1",), {}), (("1", {}, 1), {}), (("1",), {"table": {}})],
)
def test_eval_cond_wrong_arguments(wrapper, args, kwargs):
    with pytest.raises(TypeError):
        wrapper._eval_cond(*args, **kwargs)


# --- _eval_cond: the evaluator's bounds -------------------------------------------


@pytest.mark.parametrize(
    "expr, expected",
    [
        # beyond the size bound: a failure, and quickly
        ("(1 << 100000) == 0", True),
        ("(1 << 100000000000) == 0", True),
        ("((1 << 10000000) >> 10000000) == 0", True),
        # within it: exact
        ("((1 << 60000) == 0)", False),
        ("((1 << 60000) >> 60000) == 1", True),
        ("((1 << 60000) >> 60000) == 2", False),
    ],
)
def test_eval_cond_large_shifts(wrapper, expr, expected):
    assert wrapper._eval_cond(expr, {}) is expected


def test_eval_cond_moderate_nesting_is_exact(wrapper):
    assert wrapper._eval_cond("(" * 50 + "0" + ")" * 50, {}) is False
    assert wrapper._eval_cond("!" * 50 + "0", {}) is False
    assert wrapper._eval_cond("-" * 51 + "1 < 0", {}) is True


@pytest.mark.parametrize("depth", [1000, 100000])
def test_eval_cond_deep_nesting_survives(wrapper, depth):
    assert wrapper._eval_cond("(" * depth + "1" + ")" * depth, {}) is True
    # whether the bound is reached or not, the answer is a plain bool
    assert type(wrapper._eval_cond("(" * depth + "0" + ")" * depth, {})) is bool


@pytest.mark.parametrize(
    "expr, expected",
    [
        ("!" * 100001 + "0", True),
        ("!" * 100000 + "0", False),
        ("!" * 100001 + "1", False),
        ("-" * 100000 + "1 == 1", True),
        ("-" * 100001 + "1 == -1", True),
        ("-" * 100000 + "1", True),
        ("+" * 100000 + "0", False),
        ("~" * 5001 + "0 == -1", True),
        ("~" * 5000 + "0", False),
        ("~" * 100000 + "7 == 7", True),
        # the innermost operator applies first: -~x is x + 1
        ("-~" * 50000 + "0 == 50000", True),
        ("~-" * 50000 + "0 == -50000", True),
        ("!" * 1000 + "-" * 1001 + "1", True),
        ("!" * 1001 + "(" + "-" * 1000 + "0)", True),
        # a long run still fails where one operator would
        ("~" * 100000 + "(1 / 2)", True),
        ("~" * 100000 + "(1 / 2) == 0", True),
        ("-" * 100000 + "!0", True),
    ],
)
def test_eval_cond_long_prefix_runs(wrapper, expr, expected):
    assert wrapper._eval_cond(expr, {}) is expected


# 2**65536 has 19729 decimal digits: 10**19728 is within the size bound,
# 10**19729 past it.
@pytest.mark.parametrize(
    "expr, expected",
    [
        ("0" * 4301, False),
        ("0" * 100000 + " == 0", True),
        ("0" * 4301 + "1", True),
        ("9" * 1000 + " == " + hex(10**1000 - 1), True),
        ("9" * 1000 + " == " + hex(10**1000), False),
        ("1" * 5000 + " == " + hex((10**5000 - 1) // 9), True),
        ("1" * 5000 + " % 1000000007 == " + str((10**5000 - 1) // 9 % 1000000007), True),
        ("1" + "0" * 19728 + " == " + hex(10**19728), True),
        ("1" + "0" * 19728 + " == 0", False),
        ("1" + "0" * 19729 + " == 0", True),
        ("1" + "0" * 100000 + " == 0", True),
    ],
)
def test_eval_cond_decimal_literals_ignore_int_str_limit(wrapper, int_str_limit, expr, expected):
    assert wrapper._eval_cond(expr, {}) is expected


def test_eval_cond_long_flat_sum(wrapper):
    total = "+".join(["1"] * 5000)
    assert wrapper._eval_cond(total + " == 5000", {}) is True
    assert wrapper._eval_cond(total + " == 4999", {}) is False
    assert wrapper._eval_cond(total + " - 5000", {}) is False
    assert wrapper._eval_cond(" && ".join(["1"] * 5000) + " && 0", {}) is False
    assert wrapper._eval_cond(" < ".join(str(i) for i in range(5000)), {}) is True
    assert wrapper._eval_cond(" < ".join(str(i) for i in range(5000)) + " < 0", {}) is False


# --- _eval_cond: properties -----------------------------------------------------

TOKENS = (
    "0 1 9 00 010 0x1F 0X 0x 1UL 99999999999999999999 << >> ( ) ! && || + - * "
    "/ % ~ & | ^ == != < > <= >= defined X _WIN32 . , ? : /* */ // \\ # = "
    "and or not"
).split()
DIGITS = st.text("0123456789", min_size=1, max_size=400)
EXPRS = st.lists(st.one_of(st.sampled_from(TOKENS), DIGITS), max_size=60).flatmap(
    lambda parts: st.sampled_from([" ", "", "\t"]).map(lambda sep: sep.join(parts))
)
MACROS = st.dictionaries(
    st.sampled_from(["X", "_WIN32", "FOO", "y"]),
    st.one_of(st.text(max_size=10), DIGITS, st.sampled_from(["-1", "0", "010"])),
    max_size=4,
)


@FUZZ
@given(expr=st.text(max_size=200), macros=MACROS)
def test_eval_cond_any_text_gives_bool(wrapper, expr, macros):
    assert type(wrapper._eval_cond(expr, macros)) is bool


@FUZZ
@given(expr=EXPRS, macros=MACROS)
def test_eval_cond_token_soup_gives_bool(wrapper, expr, macros):
    assert type(wrapper._eval_cond(expr, macros)) is bool


INTS = st.integers(min_value=-(10**30), max_value=10**30)
COMPARE = {
    "<": lambda a, b: a < b,
    ">": lambda a, b: a > b,
    "<=": lambda a, b: a <= b,
    ">=": lambda a, b: a >= b,
    "==": lambda a, b: a == b,
    "!=": lambda a, b: a != b,
}


@FUZZ
@given(a=INTS, b=INTS, op=st.sampled_from(sorted(COMPARE)))
def test_eval_cond_integer_arithmetic_is_exact(wrapper, a, b, op):
    # the integers are written with a unary minus where negative
    assert wrapper._eval_cond(f"{a} {op} {b}", {}) is COMPARE[op](a, b)
    assert wrapper._eval_cond(f"{a} + {b} == {a + b}", {}) is True
    assert wrapper._eval_cond(f"{a} * {b} - {a * b}", {}) is False
    if b:
        assert wrapper._eval_cond(f"{a} % {b} == {a % b}", {}) is True
    shift = abs(b) % 200
    assert wrapper._eval_cond(f"{a} >> {shift} == {a >> shift}", {}) is True
    assert wrapper._eval_cond(f"({a} ^ {b}) == {a ^ b}", {}) is True


# --- _select_platform_branches ----------------------------------------------------


def select(wrapper, text, system="Linux"):
    lines = [line + "\n" for line in text.split("\n")]
    kept = wrapper._select_platform_branches(lines, system)
    return [line[:-1] for line in kept]


@pytest.mark.parametrize(
    "text, kept",
    [
        # no directives: everything, defines included
        ("int a;\n#define X 1\n#include <x.h>\n", "int a;\n#define X 1\n#include <x.h>\n"),
        # a stray #endif, #else or #elif is dropped and changes nothing
        ("#endif\na\nb", "a\nb"),
        ("#else\na\n#elif 0\nb", "a\nb"),
        # include guard
        ("#ifndef GUARD\n#define GUARD\nbody\n#endif", "#define GUARD\nbody"),
        ("#if 0\na\n#else\nb\n#endif", "b"),
        ("#if 1\na\n#elif 1\nb\n#else\nc\n#endif", "a"),
        ("#if 0\na\n#elif 0\nb\n#elif 1\nc\n#elif 1\nd\n#else\ne\n#endif", "c"),
        ("#if 0\na\n#elif 0\nb\n#else\nc\n#endif", "c"),
        # a group nested in a dropped branch keeps nothing, its #else included
        ("#if 0\n#if 1\na\n#else\nb\n#endif\nc\n#else\nd\n#endif\ne", "d\ne"),
        ("#if 1\n#if 0\na\n#endif\nb\n#endif", "b"),
        ("#ifdef NOPE\n#ifndef NOPE\na\n#elif 1\nb\n#endif\n#endif\nc", "c"),
        # nothing after an #else is kept, by #elif or by a second #else
        ("#if 0\na\n#else\nb\n#elif 1\nc\n#endif", "b"),
        ("#if 0\na\n#else\nb\n#else\nc\n#endif", "b"),
        ("#if 1\na\n#else\nb\n#else\nc\n#endif", "a"),
        # #ifdef/#ifndef without a name test the empty name
        ("#ifdef\na\n#endif", ""),
        ("#ifdef \na\n#else\nb\n#endif", "b"),
        ("#ifndef\na\n#endif", "a"),
        # only the first word after #ifdef counts
        ("#ifdef __linux__ junk\na\n#endif", "a"),
        ("#ifdef\t__linux__\na\n#endif", "a"),
        # defines and undefs of kept lines reach later conditions
        ("#define FOO\n#ifdef FOO\na\n#endif", "#define FOO\na"),
        ("#define FOO\n#if FOO == 1\na\n#endif", "#define FOO\na"),
        ("#define FOO   7  \n#if FOO == 7\na\n#endif", "#define FOO   7  \na"),
        ("#if FOO == 2\na\n#endif\n#define FOO 2\n#if FOO == 2\nb\n#endif", "#define FOO 2\nb"),
        ("#define FOO\n#undef FOO\n#ifdef FOO\na\n#endif", "#define FOO\n#undef FOO"),
        ("#undef __linux__\n#ifdef __linux__\na\n#endif", "#undef __linux__"),
        ("#undef NEVER\nx", "#undef NEVER\nx"),
        # a comment stays part of the stored value, so FOO stands for 0
        ("#define FOO 1 // one\n#if FOO\na\n#endif", "#define FOO 1 // one"),
        # defines and undefs in dropped branches are not recorded
        ("#if 0\n#define FOO\n#endif\n#ifdef FOO\na\n#endif", ""),
        ("#if 0\n#undef __linux__\n#endif\n#ifdef __linux__\na\n#endif", "a"),
        ("#ifdef _WIN32\n#define FOO\n#endif\n#ifndef FOO\na\n#endif", "a"),
        # a function-like define is kept and defines nothing
        ("#define F(x) x\n#ifdef F\na\n#endif", "#define F(x) x"),
        # directive words are case-sensitive and whole words
        ("#IF 0\na\n#ENDIF", "#IF 0\na\n#ENDIF"),
        ("#if 0\n#ENDIF\na\n#endif\nb", "b"),
        ("#elifdef X\n#ifx\n#include <x.h>\n#pragma once",
         "#elifdef X\n#ifx\n#include <x.h>\n#pragma once"),
        # white space around # and indentation
        ("  #  if 0\na\n  # endif\nb", "b"),
        ("\t#ifndef __linux__\na\n#endif", ""),
        # trailing comments stay in the condition and are handled there
        ("#if 0 // off\na\n#endif", ""),
        ("#if 1 /* on */\na\n#endif", "a"),
        # a condition that cannot be evaluated counts as true
        ("#if FOO(1)\na\n#endif", "a"),
        ("#if\na\n#endif", "a"),
        ("#if 0\na\n#elif\nb\n#endif", "b"),
        # open groups at the end are discarded without complaint
        ("#if 1\na\n#if 0\nb", "a"),
    ],
)
def test_select_platform_branches(wrapper, text, kept):
    if text.endswith("\n"):
        text, kept = text[:-1], kept[:-1]
    assert select(wrapper, text) == (kept.split("\n") if kept else [])


@pytest.mark.parametrize(
    "system, kept",
    [
        ("Windows", ["win\n", "msc\n"]),
        ("Linux", ["other\n", "linux\n"]),
        ("Darwin", ["other\n", "apple\n"]),
    ],
)
def test_select_platform_branches_by_system(wrapper, system, kept):
    lines = [
        "#ifdef _WIN32\n", "win\n", "#else\n", "other\n", "#endif\n",
        "#if defined(__APPLE__)\n", "apple\n",
        "#elif _MSC_VER >= 1900\n", "msc\n",
        "#elif __linux__\n", "linux\n", "#endif\n",
    ]
    assert wrapper._select_platform_branches(lines, system) == kept
    assert wrapper._select_platform_branches(lines=lines, system=system) == kept


def test_select_platform_branches_default_system(wrapper, monkeypatch):
    lines = ["#ifdef _WIN32\n", "win\n", "#else\n", "other\n", "#endif\n"]
    monkeypatch.setattr(wrapper, "_SYSTEM", "Windows")
    assert wrapper._select_platform_branches(lines) == ["win\n"]
    assert wrapper._select_platform_branches(lines, None) == ["win\n"]
    monkeypatch.setattr(wrapper, "_SYSTEM", "Linux")
    assert wrapper._select_platform_branches(lines) == ["other\n"]


def test_select_platform_branches_returns_the_same_objects(wrapper):
    # built at run time so that each is a distinct object
    lines = ["".join(["int a", str(i), ";  \t\n"]) for i in range(3)]
    lines.insert(1, "#if 1\n")
    lines.append("#endif")
    lines.append("".join(["last", " line"]))
    before = list(lines)
    result = wrapper._select_platform_branches(lines, "Linux")
    assert lines == before
    assert result is not lines
    assert [id(x) for x in result] == [id(lines[i]) for i in (0, 2, 3, 5)]
    assert result[-1] == "last line"


def test_select_platform_branches_takes_any_iterable(wrapper):
    lines = ["#if 0\n", "a\n", "#endif\n", "b\n"]
    assert wrapper._select_platform_branches(iter(lines), "Linux") == ["b\n"]
    assert wrapper._select_platform_branches((x for x in lines), "Linux") == ["b\n"]
    assert wrapper._select_platform_branches([], "Linux") == []


def test_select_platform_branches_elif_after_taken_not_evaluated(wrapper, monkeypatch):
    seen = []
    real = wrapper._eval_cond

    def recording(expr, macros):
        seen.append(expr)
        return real(expr, macros)

    monkeypatch.setattr(wrapper, "_eval_cond", recording)
    lines = [
        "#if 1\n", "a\n", "#elif 1 + 1\n", "b\n", "#elif 2 + 2\n", "c\n", "#endif\n",
        "#if 0\n", "d\n", "#elif 3 + 3\n", "e\n", "#elif 4 + 4\n", "f\n", "#endif\n",
    ]
    assert wrapper._select_platform_branches(lines, "Linux") == ["a\n", "e\n"]
    assert seen == ["1", "0", "3 + 3"]


def test_select_platform_branches_sees_macros_at_each_line(wrapper, monkeypatch):
    seen = []
    real = wrapper._eval_cond

    def recording(expr, macros):
        seen.append(dict(macros))
        return real(expr, macros)

    monkeypatch.setattr(wrapper, "_eval_cond", recording)
    lines = ["#if 1\n", "#define A  x y  \n", "#define B\n", "#undef __GNUC__\n",
             "#if 1\n", "#endif\n", "#endif\n"]
    wrapper._select_platform_branches(lines, "Linux")
    assert seen[0] == dict(LINUX)
    assert list(seen[1].items()) == [
        ("__STDC__", "1"), ("__linux__", "1"), ("A", "x y"), ("B", "1")]


def test_select_platform_branches_macros_not_kept_between_calls(wrapper):
    assert wrapper._select_platform_branches(["#define ONLY_HERE 1\n"], "Linux") == [
        "#define ONLY_HERE 1\n"]
    lines = ["#ifdef ONLY_HERE\n", "a\n", "#endif\n"]
    assert wrapper._select_platform_branches(lines, "Linux") == []


@pytest.mark.parametrize(
    "args, kwargs",
    [((), {}), (([], "Linux", 1), {}), (([],), {"platform": "Linux"})],
)
def test_select_platform_branches_wrong_arguments(wrapper, args, kwargs):
    with pytest.raises(TypeError):
        wrapper._select_platform_branches(*args, **kwargs)


DIRECTIVES = st.sampled_from([
    "#if 0", "#if 1", "#if", "#if FOO", "#if 1/0", "#if defined(_WIN32)",
    "#ifdef FOO", "#ifdef", "#ifndef FOO", "#ifndef", "#ifdef _WIN32",
    "#elif 0", "#elif 1", "#elif", "#else", "#endif", "  #  else", "#endif x",
    "#define FOO", "#define FOO 0", "#define FOO(x) 1", "#undef FOO",
    "#undef __linux__", "#IF 0", "#include <a.h>", "int a;", "",
])
LINES = st.lists(
    st.one_of(
        DIRECTIVES.map(lambda s: s + "\n"),
        DIRECTIVES,
        st.text(max_size=30),
        st.builds(lambda a, b: a + b, DIRECTIVES, st.text(max_size=10)),
    ),
    max_size=60,
)


@FUZZ
@given(lines=LINES, system=st.sampled_from([None, "Windows", "Darwin", "Linux", "x"]))
def test_select_platform_branches_gives_a_sublist(wrapper, lines, system):
    result = wrapper._select_platform_branches(lines, system)
    assert type(result) is list
    # an in-order sublist, element for element the input's own objects
    position = 0
    for line in result:
        while position < len(lines) and lines[position] is not line:
            position += 1
        assert position < len(lines)
        position += 1
    assert not any(COND_LINE.match(line) for line in result)
    if not any(COND_LINE.match(line) for line in lines):
        assert result == lines


# --- _cdefines -----------------------------------------------------------------


@pytest.mark.parametrize(
    "value, expected",
    [
        ("0xFFFFFFFF", "4294967295"),
        ("0XFFFFFFFF", "4294967295"),
        ("64 * 1024", "65536"),
        ("64*1024", "65536"),
        ("-1", "-1"),
        ("- - 1", "1"),
        ("--1", "1"),
        ("10 - -2", "12"),
        ("3 - 1 - 1", "1"),
        ("2 * -3", "-6"),
        ("2 - 3 * 4", "-10"),
        ("0", "0"),
        ("00", "0"),
        ("0000", "0"),
        ("0b101", "5"),
        ("0B11", "3"),
        ("0o17", "15"),
        ("0O7", "7"),
        ("123456789012345678901234567890", "123456789012345678901234567890"),
        ("1.5", "1.5"),
        (".5", "0.5"),
        ("5.", "5.0"),
        ("007.5", "7.5"),
        ("1.5 * 2", "3.0"),
        ("1 - 1.5", "-0.5"),
        ("0.1 * 3", "0.30000000000000004"),
        ("100000.0", "100000.0"),
        ("1E3", "1000.0"),
        ("1e-4", "0.0001"),
        ("1e-5", "1e-05"),
        ("1e15", "1000000000000000.0"),
        ("1e16", "1e+16"),
        ("1e400", "inf"),
        ("-1e400", "-inf"),
        ('"abc"', "abc"),
        ('"12"', "12"),
        ('""', ""),
        ('"a b"', "a b"),
        ('"a" "b"', "ab"),
        ('"a""b"  "c"', "abc"),
        # blanks after the last token are ignored
        ("5   ", "5"),
    ],
)
def test_cdefines_values(wrapper, value, expected):
    assert wrapper._cdefines(["#define X " + value + "\n"]) == {"X": expected}


@pytest.mark.parametrize(
    "line, expected",
    [
        # the value run stops at a comment slash, a tab or any other character
        ("#define X 5 // five\n", "5"),
        ("#define X 5/* five */\n", "5"),
        ("#define X 5   /* five */\n", "5"),
        ("#define X 5\t/* five */\n", "5"),
        ("#define X 5\t7\n", "5"),
        ("#define X 5)\n", "5"),
        ("#define X 1_000\n", "1"),
        ("#define X 1+2\n", "1"),
        # white space between name and value may be tabs
        ("#define X\t5\n", "5"),
        ("#define X \t 5\n", "5"),
        # anywhere on the line, a line comment included, and without an LF
        ("// #define X 5\n", "5"),
        ("int a; #define X 5\n", "5"),
        ("  #define X 5", "5"),
    ],
)
def test_cdefines_value_run(wrapper, line, expected):
    assert wrapper._cdefines([line]) == {"X": expected}


@pytest.mark.parametrize(
    "line",
    [
        "#define _X 1\n",
        "#define x 1\n",
        "#define xY 1\n",
        "# define X 1\n",
        "#  define X 1\n",
        "#DEFINE X 1\n",
        "#define X(a) 1\n",
        "#define X (1)\n",
        "#define X +1\n",
        "#define X _Y\n",
        "#define X \n",
        "#define X\n",
        "#define X",
        "#define X \t\n",
        "#undef X\n",
        "int X = 1;\n",
        "\n",
    ],
)
def test_cdefines_not_collected(wrapper, line):
    assert wrapper._cdefines([line]) == {}


def test_cdefines_order_and_redefinition(wrapper):
    lines = [
        "#define B 1\n", "int x;\n", "#define A_b9 2\n", "#define B 3\n", "#define C 4\n",
    ]
    result = wrapper._cdefines(lines)
    assert type(result) is dict
    assert list(result.items()) == [("B", "3"), ("A_b9", "2"), ("C", "4")]
    assert wrapper._cdefines(iter(lines)) == result
    assert wrapper._cdefines([]) == {}
    assert wrapper._cdefines(lns=lines) == result


@pytest.mark.parametrize(
    "value, error",
    [
        ("16u", SyntaxError),
        ("1.0f", SyntaxError),
        ("010", SyntaxError),
        ("08", SyntaxError),
        ("1 2", SyntaxError),
        ('1 "a"', SyntaxError),
        ("1..2", SyntaxError),
        ("2 *", SyntaxError),
        ("* 2", SyntaxError),
        ("1 -", SyntaxError),
        ("-", SyntaxError),
        ("1 * * 2", SyntaxError),
        ('"abc', SyntaxError),
        ('"a" "b', SyntaxError),
        ("0x", SyntaxError),
        ("0b2", SyntaxError),
        ("1e", SyntaxError),
        # the run stops at "+", leaving "1e"
        ("1e+5", SyntaxError),
        # two blanks before the LF: a run of blanks only
        (" ", SyntaxError),
        ("    ", SyntaxError),
        # inside a block comment that closes on the line: the run ends in " *"
        ("1 */", SyntaxError),
        ("FOO", NameError),
        ("FOO * 2", NameError),
        ("2 * FOO", NameError),
        ("e5", NameError),
        ("True", NameError),
        ("None", NameError),
        ("inf", NameError),
        ("nan", NameError),
        ("and", NameError),
        ('-"a"', TypeError),
        ("-" * 100000 + '"a"', TypeError),
        ('"a" * 2', TypeError),
        ('2 * "a"', TypeError),
        ('"a" - "b"', TypeError),
        ('"a" - 1', TypeError),
        ('1 - "a"', TypeError),
    ],
)
def test_cdefines_errors(wrapper, value, error):
    with pytest.raises(error):
        wrapper._cdefines(["#define OK 1\n", "#define X " + value + "\n"])


def test_cdefines_block_comment_on_one_line(wrapper):
    with pytest.raises(SyntaxError):
        wrapper._cdefines(["/* #define X 1 */\n"])


def test_cdefines_size_bound(wrapper):
    small = "7" * 1000
    assert wrapper._cdefines([f"#define X {small} * {small}\n"]) == {
        "X": str(int(small) ** 2)}
    big = "9" * 2000
    with pytest.raises(OverflowError):
        wrapper._cdefines([f"#define X {big} * {big}\n"])


@pytest.mark.parametrize(
    "value, expected",
    [
        ("0" * 3000, "0"),
        ("0" * 100000, "0"),
        ("0" * 5000 + " - 7", "-7"),
        ("9" * 1000, "9" * 1000),
        ("-" + "9" * 2000, "-" + "9" * 2000),
        ("1" * 1200 + " * 9", "9" * 1200),
        ("1" + "0" * 2000 + " - 1", "9" * 2000),
        # 10**2466 - 1 has 8192 bits, the most a value may have
        ("9" * 2466, "9" * 2466),
        ("1" * 2000 + " * 0", "0"),
    ],
)
def test_cdefines_decimal_ignores_int_str_limit(wrapper, int_str_limit, value, expected):
    assert wrapper._cdefines(["#define X " + value + "\n"]) == {"X": expected}


@pytest.mark.parametrize("value", ["9" * 2467, "1" + "0" * 100000, "0" * 5000 + " - " + "9" * 2467])
def test_cdefines_decimal_past_the_size_bound(wrapper, int_str_limit, value):
    with pytest.raises(OverflowError):
        wrapper._cdefines(["#define X " + value + "\n"])


@pytest.mark.parametrize(
    "value, expected",
    [
        ("-" * 100000 + "1", "1"),
        ("-" * 100001 + "1", "-1"),
        ("-" * 100001 + "1.5", "-1.5"),
        ("2 * " + "-" * 100001 + "3 - " + "-" * 100000 + "1", "-7"),
    ],
)
def test_cdefines_long_negation_runs(wrapper, value, expected):
    assert wrapper._cdefines(["#define X " + value + "\n"]) == {"X": expected}


# Within the size bounds of both evaluators, and of the default digit limit.
DECIMALS = st.integers(min_value=0, max_value=2**8192 - 1)


@FUZZ
@given(n=DECIMALS)
def test_decimal_literals_are_exact(wrapper, n):
    text = str(n)
    assert wrapper._eval_cond(f"{text} == {hex(n)}", {}) is True
    assert wrapper._eval_cond(f"{text} == {hex(n + 1)}", {}) is False
    assert wrapper._cdefines([f"#define X {text}\n", f"#define Y -{text}\n"]) == {
        "X": text, "Y": str(-n)}


VALUE_RUNS = st.one_of(
    st.text(max_size=40),
    st.text('0123456789abcdefxXoObBeE."-* ', max_size=40),
    st.lists(
        st.sampled_from(["0", "1", "9", "00", "010", "0x1F", "0b1", "0o7", "1.5",
                         "1e400", "1e", '"a"', '"', "-", "*", " ", "X", "u"])
        | st.text("0123456789", min_size=1, max_size=300),
        max_size=12,
    ).map(" ".join),
)


@FUZZ
@given(value=VALUE_RUNS)
def test_cdefines_any_value_run(wrapper, value):
    try:
        result = wrapper._cdefines(["#define X " + value + "\n"])
    except (SyntaxError, NameError, TypeError, OverflowError) as exc:
        assert type(exc) in (SyntaxError, NameError, TypeError, OverflowError)
    else:
        assert type(result) is dict
        # a value holding an LF can start a further definition
        assert all(type(k) is str and type(v) is str for k, v in result.items())


# --- _ccode ---------------------------------------------------------------------


@pytest.mark.parametrize(
    "line, kept",
    [
        ("#define X 1\n", False),
        ("   #include <a.h>\n", False),
        ("\t# pragma once\n", False),
        ("extern int a;\n", False),
        ("int externally;\n", False),
        ("/* see the extern note */\n", False),
        ('const char *s = "extern";\n', False),
        ("// comment\n", False),
        ("   // comment\n", False),
        ("}\n", False),
        ("  }  \t\n", False),
        ("}", False),
        ("} NAME;\n", True),
        ("};\n", True),
        ("{\n", True),
        ("\n", True),
        ("", True),
        ("/* block\n", True),
        (" * continued\n", True),
        ("int a; // trailing\n", True),
        ("int a; # not a directive\n", True),
        ("EXTERN int a;\n", True),
    ],
)
def test_ccode_drops_and_keeps(wrapper, line, kept):
    assert wrapper._ccode([line], {}) == ([line] if kept else [])


@pytest.mark.parametrize(
    "defs, line, expected",
    [
        ({"A": "B", "B": "1"}, "int x[A];\n", "int x[1];\n"),
        ({"B": "1", "A": "B"}, "int x[A];\n", "int x[B];\n"),
        ({"API": "X"}, "int MYAPI_FOO; /* API */\n", "int MYX_FOO; /* X */\n"),
        ({"ZADCLIENTAPI_API": ""}, "ZADCLIENTAPI_API int f(void);\n", " int f(void);\n"),
        ({"N": "4"}, "int a[N], b[N];", "int a[4], b[4];"),
        ({"AA": "A"}, "AAAA\n", "AA\n"),
        ({"N": "4"}, "int a;\n", "int a;\n"),
    ],
)
def test_ccode_replacement(wrapper, defs, line, expected):
    before = list(defs.items())
    assert wrapper._ccode([line], defs) == [expected]
    assert list(defs.items()) == before


def test_ccode_keeps_order_and_takes_iterables(wrapper):
    lines = ["#if X\n", "int a;\n", "extern int b;\n", "} T;\n", "// x\n", "int c;"]
    expected = ["int a;\n", "} T;\n", "int c;"]
    assert wrapper._ccode(lines, {}) == expected
    assert wrapper._ccode(iter(lines), {}) == expected
    assert wrapper._ccode(lns=lines, defs={}) == expected
    assert wrapper._ccode([], {"A": 1}) == []


@pytest.mark.parametrize("value", [1, None, b"x"])
def test_ccode_non_text_value(wrapper, value):
    with pytest.raises(TypeError):
        wrapper._ccode(["int A;\n"], {"A": value})


# --- _enum_names ----------------------------------------------------------------


@pytest.mark.parametrize(
    "lines, names",
    [
        (["typedef enum {\n", "  A,\n", "} E1;\n", "typedef enum {\n", "} E2 ;\n"],
         ["E1", "E2"]),
        # a closing line in the comma form is passed over
        (["typedef enum {\n", "} E1, *PE1;\n", "} E2;\n"], ["E2"]),
        (["typedef enum {\n", "} E1, *PE1;\n"], []),
        # an enumeration on one line is named by the next closing line
        (["typedef enum { A } E1;\n", "struct s {\n", "} S;\n"], ["S"]),
        (["typedef enum { A } E1;\n"], []),
        # two openers before one closer
        (["typedef enum {\n", "typedef enum {\n", "} E;\n"], ["E", "E"]),
        # the search starts on the opening line itself
        (["} X; // typedef enum\n"], ["X"]),
        # the test is a plain substring test
        (["/* typedef enum */\n", "}E;\n"], ["E"]),
        (["xtypedef enumy\n", "\t}\tE\t;\n"], ["E"]),
        (["typedef  enum {\n", "} E;\n"], []),
        (["TYPEDEF ENUM {\n", "} E;\n"], []),
        (["typedef struct {\n", "} S;\n"], []),
        # a closing line before the opener is not used
        (["} E0;\n", "typedef enum {\n", "} E1;\n"], ["E1"]),
        (["typedef enum {\n", "x } E;\n", "};\n"], []),
        ([], []),
    ],
)
def test_enum_names(wrapper, lines, names):
    assert wrapper._enum_names(lines) == names
    assert wrapper._enum_names(lns=tuple(lines)) == names


@pytest.mark.parametrize(
    "func, args, kwargs",
    [
        ("_cdefines", (), {}),
        ("_cdefines", ([], []), {}),
        ("_ccode", ([],), {}),
        ("_ccode", ([], {}, 1), {}),
        ("_ccode", ([],), {"table": {}}),
        ("_enum_names", (), {}),
        ("_enum_names", ([], []), {}),
        ("_platform_macros", ("Linux", 1), {}),
        ("_parse_headers", (), {}),
        ("_parse_headers", ([], None, 1), {}),
        ("_parse_headers", ([],), {"platform": "Linux"}),
    ],
)
def test_wrong_arguments(wrapper, func, args, kwargs):
    with pytest.raises(TypeError):
        getattr(wrapper, func)(*args, **kwargs)


# --- _parse_headers -------------------------------------------------------------


def test_parse_headers_no_files(wrapper):
    assert wrapper._parse_headers([]) == ("", {}, [])


def test_parse_headers_one_plain_file(wrapper, tmp_path):
    path = write(tmp_path, "a.h", "ZADCLIENTAPI_API int f(void);\n")
    text, defs, enums = wrapper._parse_headers([path])
    assert text == " int f(void);\n"
    assert list(defs.items()) == [("ZADCLIENTAPI_API", "")]
    assert enums == []


def test_parse_headers_export_macro_keeps_its_place(wrapper, tmp_path):
    given_value = write(
        tmp_path, "a.h", "#define A 1\n#define ZADCLIENTAPI_API 5\n#define B 2\n")
    assert list(wrapper._parse_headers([given_value])[1].items()) == [
        ("A", 1), ("ZADCLIENTAPI_API", ""), ("B", 2)]
    none_given = write(tmp_path, "b.h", "#define A 1\n#define B 2\n")
    assert list(wrapper._parse_headers([none_given])[1].items()) == [
        ("A", 1), ("B", 2), ("ZADCLIENTAPI_API", "")]


def test_parse_headers_redefinition(wrapper, tmp_path):
    first = write(tmp_path, "a.h", "#define V 1\n#define W 3\nint a[V], c[LATER];\n")
    second = write(tmp_path, "b.h", "#define LATER 9\n#define V 2\nint b[V], d[LATER];\n")
    text, defs, enums = wrapper._parse_headers([first, second])
    assert text == "int a[1], c[LATER];\n\nint b[2], d[9];\n"
    assert list(defs.items()) == [
        ("V", 2), ("W", 3), ("ZADCLIENTAPI_API", ""), ("LATER", 9)]
    # the other order changes lines and which macros reach which file
    text, defs, enums = wrapper._parse_headers([second, first])
    assert text == "int b[2], d[9];\n\nint a[1], c[9];\n"
    assert list(defs.items()) == [
        ("LATER", 9), ("V", 1), ("ZADCLIENTAPI_API", ""), ("W", 3)]


@pytest.mark.parametrize(
    "value, expected",
    [
        ("0xFFFFFFFF", 4294967295),
        ("-1", -1),
        ("64 * 1024", 65536),
        ("1.5", "1.5"),
        ("1e16", "1e+16"),
        ("1e400", "inf"),
        ('"12"', 12),
        ('" 7 "', 7),
        ('"-5"', -5),
        ('"010"', 10),
        ('"abc"', "abc"),
        ('"0x10"', "0x10"),
        ('"1.0"', "1.0"),
        ('""', ""),
    ],
)
def test_parse_headers_macro_values(wrapper, tmp_path, value, expected):
    path = write(tmp_path, "a.h", f"#define X {value}\n")
    defs = wrapper._parse_headers([path])[1]
    assert defs["X"] == expected
    assert type(defs["X"]) is type(expected)


@pytest.mark.parametrize(
    "line, out",
    [
        ("} ZAD_RESULT, *PZAD_RESULT;\n",
         ["} ZAD_RESULT;\n", "typedef ZAD_RESULT *PZAD_RESULT;"]),
        ("}ZAD_RESULT,*PZAD_RESULT;\n",
         ["}ZAD_RESULT;\n", "typedef ZAD_RESULT *PZAD_RESULT;"]),
        ("\t}\tT ,  *PT;\n", ["\t}\tT;\n", "typedef T *PT;"]),
        ("} T, *PT; // the pointer\n", ["} T; // the pointer\n", "typedef T *PT;"]),
        ("T, *PT;\n", ["T;\n", "typedef T *PT;"]),
        # every match on the line is rewritten, one typedef is added
        ("} T, *PT; U, *PU;\n", ["} T; U;\n", "typedef T *PT;"]),
        # not P followed by the type, or not the first word
        ("} T, *QT;\n", ["} T, *QT;\n"]),
        ("} T, *PU;\n", ["} T, *PU;\n"]),
        ("} T, *PTX;\n", ["} T, *PTX;\n"]),
        ("} XT, *PT;\n", ["} XT, *PT;\n"]),
        ("} T, * PT;\n", ["} T, * PT;\n"]),
        ("} T, *PT ;\n", ["} T, *PT ;\n"]),
        ("} A, T, *PT;\n", ["} A, T, *PT;\n"]),
        ("} T, *PT, *PPT;\n", ["} T, *PT, *PPT;\n"]),
        ("int T, *PT;\n", ["int T, *PT;\n"]),
    ],
)
def test_parse_headers_pointer_typedef_split(wrapper, tmp_path, line, out):
    path = write(tmp_path, "a.h", "typedef struct {\n" + line + "int f(void);\n")
    text = wrapper._parse_headers([path])[0]
    assert text == "\n".join(["typedef struct {\n", *out, "int f(void);\n"])


def test_parse_headers_text_layout(wrapper, tmp_path):
    first = write(tmp_path, "a.h", "int a;\n\nint b;")
    second = write(tmp_path, "b.h", "int c;\r\n/* d\r\n */\n")
    text = wrapper._parse_headers([first, second])[0]
    # each line keeps its LF and gains one from the join; the unterminated
    # last line of a file meets the next file's first line across one LF
    assert text == "int a;\n\n\n\nint b;\nint c;\n\n/* d\n\n */\n"


def test_parse_headers_enums_and_extraction(wrapper, tmp_path):
    first = write(tmp_path, "a.h", (
        "#ifndef A_H\n#define A_H\n"
        "typedef enum {\n  ONE = 1,\n} E1;\n"
        "extern int skipped;\n"
        "// a comment\n"
        "#endif\n"
    ))
    second = write(
        tmp_path, "b.h", "typedef enum { TWO } E2;\ntypedef struct {\n} S, *PS;\n} E3;\n")
    text, defs, enums = wrapper._parse_headers(iter([first, second]))
    assert enums == ["E1", "E3"]
    assert text == "\n".join([
        "typedef enum {\n", "  ONE = 1,\n", "} E1;\n",
        "typedef enum { TWO } E2;\n", "typedef struct {\n", "} S;\n", "typedef S *PS;",
        "} E3;\n",
    ])
    assert list(defs.items()) == [("ZADCLIENTAPI_API", "")]


@pytest.mark.parametrize(
    "system, text, value",
    [
        ("Windows", "int w;\n", 1),
        ("Linux", "int other;\n", 2),
        ("Darwin", "int other;\n", 2),
    ],
)
def test_parse_headers_system(wrapper, tmp_path, system, text, value):
    path = write(tmp_path, "a.h", (
        "#ifdef _WIN32\n#define V 1\nint w;\n#else\n#define V 2\nint other;\n#endif\n"))
    assert wrapper._parse_headers([path], system) == (
        text, {"V": value, "ZADCLIENTAPI_API": ""}, [])
    assert wrapper._parse_headers(header_files=[path], system=system)[0] == text


def test_parse_headers_macros_do_not_cross_files_for_conditions(wrapper, tmp_path):
    first = write(tmp_path, "a.h", "#define FEATURE 1\n")
    second = write(tmp_path, "b.h", "#ifdef FEATURE\nint f;\n#endif\nint g;\n")
    assert wrapper._parse_headers([first, second], "Linux")[0] == "int g;\n"


def test_parse_headers_default_system(wrapper, tmp_path, monkeypatch):
    path = write(tmp_path, "a.h", "#ifdef _WIN32\nint w;\n#endif\n")
    monkeypatch.setattr(wrapper, "_SYSTEM", "Windows")
    assert wrapper._parse_headers([path])[0] == "int w;\n"
    monkeypatch.setattr(wrapper, "_SYSTEM", "Linux")
    assert wrapper._parse_headers([path])[0] == ""


def test_parse_headers_accepts_paths(wrapper, tmp_path):
    write(tmp_path, "a.h", "int a;\n")
    assert wrapper._parse_headers([tmp_path / "a.h"])[0] == "int a;\n"


def test_parse_headers_leaves_module_state(wrapper, tmp_path):
    path = write(tmp_path, "a.h", "#define NEW_ONE 1\ntypedef enum {\n} EN;\n")
    before = (dict(wrapper._ndefs), list(wrapper._enums), list(wrapper._api))
    wrapper._parse_headers([path])
    assert (dict(wrapper._ndefs), list(wrapper._enums), list(wrapper._api)) == before


def test_parse_headers_missing_file(wrapper, tmp_path):
    good = write(tmp_path, "a.h", "int a;\n")
    with pytest.raises(FileNotFoundError):
        wrapper._parse_headers([good, str(tmp_path / "missing.h")])
    with pytest.raises(FileNotFoundError):
        wrapper._parse_headers([str(tmp_path / "missing.h"), good])


@pytest.mark.parametrize(
    "value, error",
    [
        ("16u", SyntaxError),
        ("010", SyntaxError),
        ("OTHER", NameError),
        ('-"a"', TypeError),
        ("-" * 100000 + '"a"', TypeError),
    ],
)
def test_parse_headers_bad_macro_value(wrapper, tmp_path, value, error):
    good = write(tmp_path, "a.h", "#define OK 1\n")
    bad = write(tmp_path, "b.h", f"#define X {value}\n")
    with pytest.raises(error):
        wrapper._parse_headers([good, bad])


def test_parse_headers_bad_value_in_dropped_branch(wrapper, tmp_path):
    path = write(tmp_path, "a.h", "#ifdef _WIN32\n#define X 16u\n#endif\n")
    assert wrapper._parse_headers([path], "Linux") == ("", {"ZADCLIENTAPI_API": ""}, [])
    with pytest.raises(SyntaxError):
        wrapper._parse_headers([path], "Windows")
