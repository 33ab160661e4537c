"""Finding the API header directory and reading one header into lines."""

import json
import os
import pathlib
import pwd

import pytest

HEADERS = [
    "ZADClientAPI.h",
    "ZADClientAPI_Merix.h",
    "ZADClientAPI_Cassel.h",
    "ZADClientAPI_Torva.h",
]
DOCS = ("Documents", "qelt", "MorlinkClientAPI", "C")
WIN_DOCS = "\\Documents\\qelt\\MorlinkClientAPI\\C"
FIXED_DIRS = [
    "/opt/homebrew/include/zad",
    "/usr/local/include/zad",
    "/usr/include/zad",
]


def put_headers(directory, names=HEADERS):
    directory = pathlib.Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    for name in names:
        (directory / name).write_text("/* header */\n")
    return str(directory)


def source_tree(module_file):
    return os.path.join(
        os.path.dirname(module_file), "..", "..", "..", "vendor", "zad-headers"
    )


@pytest.fixture
def layout(wrapper, monkeypatch, tmp_path):
    """Pin HOME, the module's file and MORLINK_DIR to places under tmp_path.

    Returns (home, module file, source-tree header dir); nothing there holds
    headers until a test puts them in.
    """
    home = tmp_path / "home"
    home.mkdir()
    module_file = str(tmp_path / "src" / "qelt_zad" / "lib" / "qelt_zad_wrapper.so")
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.delenv("MORLINK_DIR", raising=False)
    monkeypatch.delenv("USERPROFILE", raising=False)
    monkeypatch.setattr(wrapper, "__file__", module_file)
    monkeypatch.setattr(wrapper, "_SYSTEM", "Linux")
    return home, module_file, source_tree(module_file)


@pytest.fixture
def no_system_headers(wrapper):
    if any(wrapper._has_headers(d) for d in FIXED_DIRS):
        pytest.skip("this machine has ZAD headers installed in a system directory")


# --- _read_header ------------------------------------------------------------


@pytest.mark.parametrize(
    "data, lines",
    [
        (b"", []),
        (b"one", ["one"]),
        (b"a\nb\n", ["a\n", "b\n"]),
        (b"\n\n", ["\n", "\n"]),
        (b"a\r\nb\rc", ["a\n", "b\n", "c"]),
        (b"\r\r\n", ["\n", "\n"]),
        (b"a\n\rb", ["a\n", "\n", "b"]),
        (
            b"a\x0bb\x0cc\x1cd\x1de\x1ef",
            ["a\x0b", "b\x0c", "c\x1c", "d\x1d", "e\x1e", "f"],
        ),
        ("a\x85b\u2028c\u2029d".encode(), ["a\x85", "b\u2028", "c\u2029", "d"]),
        # Other control characters do not end a line.
        (b"a\x1fb\x00c\n", ["a\x1fb\x00c\n"]),
        (b"caf\xe9 au lait\n", ["caf\u00e9 au lait\n"]),
        (b"caf\xc3\xa9 au lait\n", ["caf\u00e9 au lait\n"]),
        # One bad byte turns the whole file to Latin-1, valid pairs included.
        (b"\xc3\xa9 \xe9\n", ["\u00c3\u00a9 \u00e9\n"]),
        (b"ab\x85cd\n", ["ab\x85", "cd\n"]),
        (b"x\xe9\r\ny", ["x\u00e9\n", "y"]),
        (b"\xef\xbb\xbf#define A 1\n", ["\ufeff#define A 1\n"]),
        # Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
        (b"\xc0\xaf\n", ["\u00c0\u00af\n"]),
        (b"\xed\xa0\x80\n", ["\u00ed\u00a0\u0080\n"]),
        (b"\xf4\x90\x80\x80\n", ["\u00f4\u0090\u0080\u0080\n"]),
    ],
)
def test_read_header_lines(wrapper, tmp_path, data, lines):
    path = tmp_path / "h.h"
    path.write_bytes(data)
    assert wrapper._read_header(str(path)) == lines


def test_read_header_accepts_path_objects(wrapper, tmp_path):
    path = tmp_path / "h.h"
    path.write_bytes(b"#define A 1\n")
    assert wrapper._read_header(path) == ["#define A 1\n"]
    assert wrapper._read_header(path=os.fsencode(path)) == ["#define A 1\n"]


@pytest.mark.parametrize(
    "make, error",
    [
        (lambda p: p / "missing.h", FileNotFoundError),
        (lambda p: p, IsADirectoryError),
    ],
)
def test_read_header_os_errors_pass_through(wrapper, tmp_path, make, error):
    with pytest.raises(error):
        wrapper._read_header(str(make(tmp_path)))


# --- _has_headers ------------------------------------------------------------


def _all(d):
    put_headers(d)


def _three(d):
    put_headers(d, HEADERS[:3])


def _one_is_dir(d):
    put_headers(d, HEADERS[:3])
    (d / HEADERS[3]).mkdir()


def _symlinked(d):
    put_headers(d.parent / "real")
    d.mkdir()
    for name in HEADERS:
        os.symlink(d.parent / "real" / name, d / name)


def _one_dangling(d):
    put_headers(d, HEADERS[1:])
    os.symlink(d.parent / "gone.h", d / HEADERS[0])


def _missing(d):
    pass


@pytest.mark.parametrize(
    "make, expected",
    [
        (_all, True),
        (_three, False),
        (_one_is_dir, False),
        (_symlinked, True),
        (_one_dangling, False),
        (_missing, False),
    ],
)
def test_has_headers(wrapper, tmp_path, make, expected):
    d = tmp_path / "inc"
    make(d)
    assert wrapper._has_headers(str(d)) is expected
    assert wrapper._has_headers(directory=str(d)) is expected


def test_has_headers_reads_names_at_each_call(wrapper, tmp_path, monkeypatch):
    put_headers(tmp_path, ["only.h"])
    assert wrapper._has_headers(str(tmp_path)) is False
    monkeypatch.setattr(wrapper, "_ZAD_HEADER_FILES", ["only.h"])
    assert wrapper._has_headers(str(tmp_path)) is True


# --- _header_dirs ------------------------------------------------------------


@pytest.mark.parametrize("system", ["Linux", "FreeBSD", "windows"])
@pytest.mark.parametrize("home", ["/home/u", "/home/u/"])
def test_header_dirs_other_systems(wrapper, layout, monkeypatch, system, home):
    _, _, src = layout
    monkeypatch.setattr(wrapper, "_SYSTEM", system)
    monkeypatch.setenv("HOME", home)
    assert wrapper._header_dirs() == [
        "/usr/local/include/zad",
        "/usr/include/zad",
        "/home/u/Documents/qelt/MorlinkClientAPI/C",
        src,
    ]


def test_header_dirs_darwin(wrapper, layout, monkeypatch):
    home, _, src = layout
    monkeypatch.setattr(wrapper, "_SYSTEM", "Darwin")
    assert wrapper._header_dirs() == [
        "/opt/homebrew/include/zad",
        "/usr/local/include/zad",
        "/usr/include/zad",
        os.path.join(str(home), *DOCS),
        src,
    ]


@pytest.mark.parametrize(
    "userprofile, first",
    [
        ("C:\\Users\\ana", "C:\\Users\\ana" + WIN_DOCS),
        ("/home/ana", "/home/ana" + WIN_DOCS),
        ("", WIN_DOCS),
        (None, "%USERPROFILE%" + WIN_DOCS),
    ],
)
def test_header_dirs_windows(wrapper, layout, monkeypatch, userprofile, first):
    _, _, src = layout
    monkeypatch.setattr(wrapper, "_SYSTEM", "Windows")
    if userprofile is not None:
        monkeypatch.setenv("USERPROFILE", userprofile)
    assert wrapper._header_dirs() == [first, src]


def test_header_dirs_windows_expands_nothing_else(wrapper, layout, monkeypatch):
    # Only the documents entry is expanded; $HOME-style references are not.
    monkeypatch.setattr(wrapper, "_SYSTEM", "Windows")
    monkeypatch.setenv("USERPROFILE", "$HOME")
    assert wrapper._header_dirs()[0] == "$HOME" + WIN_DOCS


def test_header_dirs_home_unset_uses_user_database(wrapper, layout, monkeypatch):
    try:
        home = pwd.getpwuid(os.getuid()).pw_dir
    except KeyError:
        pytest.skip("current user has no entry in the user database")
    monkeypatch.delenv("HOME")
    assert wrapper._header_dirs()[2] == os.path.join(home, *DOCS)


@pytest.mark.parametrize(
    "module_file, module_dir",
    [
        ("pkg/./x/../lib/qelt_zad_wrapper.so", "pkg/lib"),
        ("qelt_zad_wrapper.so", ""),
    ],
)
def test_source_tree_entry_from_relative_file(
    wrapper, layout, monkeypatch, tmp_path, module_file, module_dir
):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(wrapper, "__file__", module_file)
    parent = os.path.join(os.getcwd(), module_dir) if module_dir else os.getcwd()
    expected = os.path.join(parent, "..", "..", "..", "vendor", "zad-headers")
    assert wrapper._header_dirs()[-1] == expected


def test_source_tree_entry_keeps_dotdot(wrapper, layout, monkeypatch):
    monkeypatch.setattr(wrapper, "__file__", "/a/b/src/qelt_zad/lib/m.so")
    assert wrapper._header_dirs()[-1] == "/a/b/src/qelt_zad/lib/../../../vendor/zad-headers"


def test_header_dirs_new_list_each_call(wrapper, layout):
    first = wrapper._header_dirs()
    first.append("junk")
    assert "junk" not in wrapper._header_dirs()


# --- _morlink_dir ------------------------------------------------------------


@pytest.mark.parametrize(
    "own, sub, want_sub",
    [
        (HEADERS, None, False),
        (None, HEADERS, True),
        ([], HEADERS, True),
        (HEADERS, HEADERS, False),
        (HEADERS[:3], HEADERS, True),
        (HEADERS[:3], HEADERS[1:], False),
        ([], [], False),
        (None, None, False),
    ],
)
def test_morlink_dir_from_environment(
    wrapper, layout, monkeypatch, tmp_path, own, sub, want_sub
):
    _, _, src = layout
    # Headers in a default directory must not be looked at once MORLINK_DIR is set.
    put_headers(src)
    env_dir = tmp_path / "env"
    if own is not None:
        put_headers(env_dir, own)
    if sub is not None:
        put_headers(env_dir / "zad", sub)
    monkeypatch.setenv("MORLINK_DIR", str(env_dir))
    expected = os.path.join(str(env_dir), "zad") if want_sub else str(env_dir)
    assert wrapper._morlink_dir() == expected


def test_morlink_dir_header_name_is_a_directory(wrapper, layout, monkeypatch, tmp_path):
    env_dir = tmp_path / "env"
    put_headers(env_dir, HEADERS[:3])
    (env_dir / HEADERS[3]).mkdir()
    monkeypatch.setenv("MORLINK_DIR", str(env_dir))
    assert wrapper._morlink_dir() == str(env_dir)
    put_headers(env_dir / "zad")
    assert wrapper._morlink_dir() == str(env_dir / "zad")


@pytest.mark.parametrize(
    "value, make, expected",
    [
        # Joined without doubling the separator.
        ("env/", "env/zad", "env/zad"),
        # Relative values stay relative.
        ("rel", "rel/zad", "rel/zad"),
        ("rel", None, "rel"),
        # No "~" or variable expansion.
        ("~/hdrs", None, "~/hdrs"),
        ("$HOME/hdrs", None, "$HOME/hdrs"),
    ],
)
def test_morlink_dir_value_taken_as_written(
    wrapper, layout, monkeypatch, tmp_path, value, make, expected
):
    home, _, _ = layout
    put_headers(home / "hdrs")
    monkeypatch.chdir(tmp_path)
    if make:
        put_headers(tmp_path / make)
    monkeypatch.setenv("MORLINK_DIR", value)
    assert wrapper._morlink_dir() == expected


@pytest.mark.parametrize("value", [None, ""])
def test_morlink_dir_unset_or_empty_searches_defaults(
    wrapper, layout, no_system_headers, monkeypatch, value
):
    _, _, src = layout
    put_headers(src)
    if value is not None:
        monkeypatch.setenv("MORLINK_DIR", value)
    assert wrapper._morlink_dir() == src


@pytest.mark.parametrize("system", ["Linux", "Darwin"])
def test_morlink_dir_home_before_source_tree(
    wrapper, layout, no_system_headers, monkeypatch, system
):
    home, _, src = layout
    monkeypatch.setattr(wrapper, "_SYSTEM", system)
    put_headers(src)
    put_headers(home.joinpath(*DOCS))
    assert wrapper._morlink_dir() == os.path.join(str(home), *DOCS)


@pytest.mark.parametrize(
    "system, expected",
    [
        ("Linux", "/usr/local/include/zad"),
        ("SunOS", "/usr/local/include/zad"),
        ("Darwin", "/opt/homebrew/include/zad"),
    ],
)
def test_morlink_dir_nothing_found(
    wrapper, layout, no_system_headers, monkeypatch, system, expected
):
    monkeypatch.setattr(wrapper, "_SYSTEM", system)
    assert wrapper._morlink_dir() == expected


def test_morlink_dir_nothing_found_windows(wrapper, layout, monkeypatch, tmp_path):
    monkeypatch.setattr(wrapper, "_SYSTEM", "Windows")
    monkeypatch.setenv("USERPROFILE", str(tmp_path / "profile"))
    assert wrapper._morlink_dir() == str(tmp_path / "profile") + WIN_DOCS


def test_morlink_dir_windows_source_tree(wrapper, layout, monkeypatch, tmp_path):
    _, _, src = layout
    monkeypatch.setattr(wrapper, "_SYSTEM", "Windows")
    monkeypatch.setenv("USERPROFILE", str(tmp_path / "profile"))
    put_headers(src)
    assert wrapper._morlink_dir() == src


# --- MorlinkHeaders ----------------------------------------------------------


def test_morlink_headers_fixed_at_import(wrapper, monkeypatch, tmp_path):
    before = list(wrapper.MorlinkHeaders)
    env_dir = put_headers(tmp_path / "late")
    monkeypatch.setenv("MORLINK_DIR", env_dir)
    assert wrapper._morlink_dir() == env_dir
    assert wrapper.MorlinkHeaders == before
    assert [os.path.basename(p) for p in before] == HEADERS


@pytest.mark.parametrize("sub", ["", "zad"])
def test_morlink_headers_from_environment_at_import(run_python, tmp_path, sub):
    env_dir = tmp_path / "hdrs"
    put_headers(env_dir / sub if sub else env_dir)
    proc = run_python(
        """
        import json
        from qelt_zad.lib import qelt_zad_wrapper as w
        print(json.dumps(w.MorlinkHeaders))
        """,
        env={"MORLINK_DIR": str(env_dir)},
    )
    assert proc.returncode == 0, proc.stderr
    base = os.path.join(str(env_dir), sub) if sub else str(env_dir)
    assert json.loads(proc.stdout) == [os.path.join(base, n) for n in HEADERS]


# --- calling conventions -----------------------------------------------------


@pytest.mark.parametrize(
    "func, args, kwargs",
    [
        ("_has_headers", (), {}),
        ("_has_headers", ("a", "b"), {}),
        ("_has_headers", (), {"path": "a"}),
        ("_header_dirs", ("x",), {}),
        ("_morlink_dir", (), {"directory": "x"}),
        ("_read_header", (), {}),
        ("_read_header", ("a", "b"), {}),
    ],
)
def test_wrong_arguments(wrapper, layout, func, args, kwargs):
    with pytest.raises(TypeError):
        getattr(wrapper, func)(*args, **kwargs)
