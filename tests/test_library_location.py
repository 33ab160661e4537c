"""Where the client library is looked for, and the text when none loads."""

import os
import sysconfig

import pytest

SYSTEM_LINUX = ["/usr/local/lib", "/usr/lib", "/usr/lib64", "/opt/zad/lib"]
SYSTEM_DARWIN = ["/opt/homebrew/lib", "/usr/local/lib", "/usr/lib"]

NOT_FOUND = (
    "ZAD library not found; tried %s. "
    "Install ZAD, or set ZAD_LIBRARY to its name or full path."
)
EXISTS = (
    "ZAD library %s exists but could not be loaded: %s. "
    "Set ZAD_LIBRARY to the name or full path of one that loads."
)


@pytest.fixture
def host(wrapper, monkeypatch, tmp_path):
    """A Linux host with no daemon anywhere and no multiarch name.

    The machine's own unit files, PATH and build configuration must not leak
    into the answers, so every input is pinned and tests override what they
    need.
    """
    empty_bin = tmp_path / "empty-bin"
    empty_bin.mkdir()
    monkeypatch.setenv("PATH", str(empty_bin))
    monkeypatch.setattr(wrapper, "_SYSTEM", "Linux")
    monkeypatch.setattr(wrapper, "_ZADD_UNITS", [])

    state = {"multiarch": None}
    real_get = sysconfig.get_config_var

    def get_config_var(name):
        if name == "MULTIARCH":
            return state["multiarch"]
        return real_get(name)

    monkeypatch.setattr(sysconfig, "get_config_var", get_config_var)

    class Host:
        root = tmp_path

        @staticmethod
        def multiarch(value):
            state["multiarch"] = value

        @staticmethod
        def units(*texts):
            """Write unit files and point the module at them, in order."""
            paths = []
            for i, text in enumerate(texts):
                path = tmp_path / f"unit{i}.service"
                path.write_bytes(text if isinstance(text, bytes) else text.encode())
                paths.append(str(path))
            monkeypatch.setattr(wrapper, "_ZADD_UNITS", paths)
            return paths

        @staticmethod
        def on_path(directory):
            """Put an executable zadd into directory and that directory on PATH."""
            directory.mkdir(parents=True, exist_ok=True)
            exe = directory / "zadd"
            exe.write_text("#!/bin/sh\n")
            exe.chmod(0o755)
            monkeypatch.setenv("PATH", str(directory))
            return str(exe)

    return Host


# --- _zadd_executables -------------------------------------------------------


@pytest.mark.parametrize(
    "text, expected",
    [
        ("ExecStart=-/usr/bin/zadd --foreground\n", ["/usr/bin/zadd"]),
        ("ExecStart=!!/srv/acq/bin/zadd\n", ["/srv/acq/bin/zadd"]),
        ("ExecStart=@+:-!/x/bin/zadd zadd-name\n", ["/x/bin/zadd"]),
        ("  ExecStart  =  /usr/bin/zadd\n", ["/usr/bin/zadd"]),
        ("\tExecStart\t=/usr/bin/zadd\n", ["/usr/bin/zadd"]),
        ("ExecStartPre=/bin/true\n", []),
        ("ExecStart=\n", []),
        ("ExecStart=   \n", []),
        ("ExecStart\n", []),
        ("#ExecStart=/usr/bin/zadd\n", []),
        ("execstart=/usr/bin/zadd\n", []),
        ("[Service]\nType=simple\nExecStart=/a/bin/zadd\n", ["/a/bin/zadd"]),
        ('ExecStart="/opt/my dir/bin/zadd" -f\n', ["/opt/my dir/bin/zadd"]),
        ("ExecStart=/opt/a\\ b/bin/zadd\n", ["/opt/a b/bin/zadd"]),
        # Only the first "=" separates key and value.
        ("ExecStart=/opt/k=v/bin/zadd\n", ["/opt/k=v/bin/zadd"]),
        # No comment handling inside the value.
        ("ExecStart=#/a/bin/zadd\n", ["#/a/bin/zadd"]),
        # A word made only of prefix characters still counts.
        ("ExecStart=--\n", [""]),
        ("ExecStart='/bad/bin/zadd\nExecStart=/good/bin/zadd\n", ["/good/bin/zadd"]),
        ("ExecStart=/bad/bin/zadd\\\nExecStart=/good/bin/zadd\n", ["/good/bin/zadd"]),
        ("ExecStart=/a/bin/zadd\r\nExecStart=/b/bin/zadd\r\n", ["/a/bin/zadd", "/b/bin/zadd"]),
        # Every str.splitlines boundary separates lines, not only LF.
        ("Description=x\x0cExecStart=/a/bin/zadd", ["/a/bin/zadd"]),
        ("Description=x\u2028ExecStart=/a/bin/zadd", ["/a/bin/zadd"]),
        (b"Description=\xff\xfe\nExecStart=/a/bin/zadd\n", ["/a/bin/zadd"]),
        (b"ExecStart=/opt/\xe9/bin/zadd\n", ["/opt/\ufffd/bin/zadd"]),
        ("ExecStart=zadd\n", ["zadd"]),
    ],
)
def test_unit_lines(wrapper, host, text, expected):
    host.units(text)
    assert wrapper._zadd_executables() == expected


def test_nothing_installed(wrapper, host):
    assert wrapper._zadd_executables() == []
    assert wrapper._installed_library_dirs() == []
    assert wrapper._library_dirs() == SYSTEM_LINUX


def test_unreadable_unit_files_skipped(wrapper, host, monkeypatch, tmp_path):
    good = host.units("ExecStart=/good/bin/zadd\n")[0]
    a_dir = tmp_path / "unit-dir.service"
    a_dir.mkdir()
    missing = str(tmp_path / "missing.service")
    monkeypatch.setattr(wrapper, "_ZADD_UNITS", [missing, str(a_dir), good])
    assert wrapper._zadd_executables() == ["/good/bin/zadd"]


def test_units_in_order_then_path(wrapper, host, tmp_path):
    host.units("ExecStart=/first/bin/zadd\n", "ExecStart=/second/bin/zadd\n")
    exe = host.on_path(tmp_path / "pathbin")
    assert wrapper._zadd_executables() == ["/first/bin/zadd", "/second/bin/zadd", exe]


def test_unit_constant_read_at_each_call(wrapper, host, monkeypatch):
    host.units("ExecStart=/a/bin/zadd\n")
    assert wrapper._zadd_executables() == ["/a/bin/zadd"]
    monkeypatch.setattr(wrapper, "_ZADD_UNITS", [])
    assert wrapper._zadd_executables() == []


def test_same_daemon_everywhere(wrapper, host, tmp_path):
    inst = os.path.realpath(tmp_path) + "/inst"
    exe = host.on_path(tmp_path / "inst" / "bin")
    host.units(f"ExecStart={exe}\n", f"ExecStart={exe} -f\n")
    assert wrapper._zadd_executables() == [exe, exe, exe]
    assert wrapper._installed_library_dirs() == [inst + "/lib"] * 3
    assert wrapper._library_dirs() == [inst + "/lib"] + SYSTEM_LINUX


# --- _installed_library_dirs -------------------------------------------------


def _symlinked_exe(root):
    target = root / "srv" / "acq" / "bin"
    target.mkdir(parents=True)
    (target / "zadd").write_text("")
    (root / "usr" / "sbin").mkdir(parents=True)
    os.symlink(target / "zadd", root / "usr" / "sbin" / "zadd")
    return str(root / "usr" / "sbin" / "zadd")


def _relative_symlink_exe(root):
    target = root / "opt" / "acq" / "sbin"
    target.mkdir(parents=True)
    (target / "zadd").write_text("")
    (root / "bin").mkdir()
    os.symlink("../opt/acq/sbin/zadd", root / "bin" / "zadd")
    return str(root / "bin" / "zadd")


def _symlinked_dir_exe(root):
    target = root / "srv" / "acq" / "bin"
    target.mkdir(parents=True)
    (target / "zadd").write_text("")
    os.symlink(target, root / "link")
    return str(root / "link" / "zadd")


def _dangling_exe(root):
    (root / "usr" / "bin").mkdir(parents=True)
    os.symlink(root / "srv" / "acq" / "bin" / "zadd", root / "usr" / "bin" / "zadd")
    return str(root / "usr" / "bin" / "zadd")


@pytest.mark.parametrize(
    "make, prefix",
    [
        (_symlinked_exe, "srv/acq"),
        (_relative_symlink_exe, "opt/acq"),
        (_symlinked_dir_exe, "srv/acq"),
        (_dangling_exe, "srv/acq"),
    ],
)
def test_symlinks_resolved_to_prefix_lib(wrapper, host, tmp_path, make, prefix):
    root = tmp_path / "fs"
    root.mkdir()
    host.units(f"ExecStart={make(root)}\n")
    real_root = os.path.realpath(root)
    assert wrapper._installed_library_dirs() == [f"{real_root}/{prefix}/lib"]


@pytest.mark.parametrize(
    "line, expected",
    [
        ("ExecStart=zadd", []),
        ("ExecStart=bin/zadd", []),
        ("ExecStart=--", []),
        ("ExecStart=/nonexistent-zad/bin/zadd", ["/nonexistent-zad/lib"]),
        ("ExecStart=/nonexistent-zad/a/../sbin/zadd", ["/nonexistent-zad/lib"]),
        ("ExecStart=/zadd", ["/lib"]),
    ],
)
def test_installed_dirs_from_unit_words(wrapper, host, line, expected):
    host.units(line + "\n")
    assert wrapper._installed_library_dirs() == expected


def test_usr_prefix_takes_first_place(wrapper, host):
    if os.path.realpath("/usr/bin") != "/usr/bin":
        pytest.skip("/usr/bin is itself a link on this machine")
    host.units("ExecStart=/usr/bin/zadd\n")
    assert wrapper._installed_library_dirs() == ["/usr/lib"]
    assert wrapper._library_dirs() == [
        "/usr/lib",
        "/usr/local/lib",
        "/usr/lib64",
        "/opt/zad/lib",
    ]


# --- _library_dirs -----------------------------------------------------------


@pytest.mark.parametrize(
    "system, multiarch, expected",
    [
        ("Linux", None, SYSTEM_LINUX),
        ("Linux", "", SYSTEM_LINUX),
        (
            "Linux",
            "x86_64-linux-gnu",
            ["/usr/local/lib", "/usr/lib", "/usr/lib/x86_64-linux-gnu", "/usr/lib64", "/opt/zad/lib"],
        ),
        # Paths are compared as text, so "/usr/lib/." is not "/usr/lib".
        ("Linux", ".", ["/usr/local/lib", "/usr/lib", "/usr/lib/.", "/usr/lib64", "/opt/zad/lib"]),
        (
            "FreeBSD",
            "amd64",
            ["/usr/local/lib", "/usr/lib", "/usr/lib/amd64", "/usr/lib64", "/opt/zad/lib"],
        ),
        ("linux", None, SYSTEM_LINUX),
        ("Darwin", None, SYSTEM_DARWIN),
        ("Darwin", "aarch64-darwin", SYSTEM_DARWIN),
        ("Windows", "x86_64-linux-gnu", []),
    ],
)
def test_library_dirs_per_system(wrapper, host, monkeypatch, system, multiarch, expected):
    monkeypatch.setattr(wrapper, "_SYSTEM", system)
    host.multiarch(multiarch)
    assert wrapper._library_dirs() == expected


@pytest.mark.parametrize("system", ["Linux", "Darwin"])
def test_installation_dirs_come_first(wrapper, host, monkeypatch, system):
    monkeypatch.setattr(wrapper, "_SYSTEM", system)
    host.units("ExecStart=/nonexistent-zad/bin/zadd\n", "ExecStart=/other-zad/sbin/zadd\n")
    base = SYSTEM_DARWIN if system == "Darwin" else SYSTEM_LINUX
    assert wrapper._library_dirs() == ["/nonexistent-zad/lib", "/other-zad/lib"] + base


def test_windows_skips_installation_search(wrapper, host, monkeypatch, tmp_path):
    monkeypatch.setattr(wrapper, "_SYSTEM", "Windows")
    host.units("ExecStart=/nonexistent-zad/bin/zadd\n")
    host.on_path(tmp_path / "inst" / "bin")
    assert wrapper._library_dirs() == []


@pytest.mark.parametrize(
    "prefix, tail",
    [
        ("/srv/zad", ["/srv/zad/lib"]),
        ("/srv/zad/", ["/srv/zad/lib"]),
        # Duplicates of earlier entries are dropped, the first keeping its place.
        ("/usr", []),
        ("/usr/local", []),
    ],
)
def test_portable_prefix_read_at_each_call(wrapper, host, monkeypatch, prefix, tail):
    monkeypatch.setattr(wrapper, "_ZAD_PORTABLE_PREFIX", prefix)
    assert wrapper._library_dirs() == ["/usr/local/lib", "/usr/lib", "/usr/lib64"] + tail


# --- _versioned_names --------------------------------------------------------


@pytest.mark.parametrize(
    "name, expected",
    [
        ("libZADClientAPI.so", ["libZADClientAPI.so", "libZADClientAPI.so.1"]),
        ("libZADClientAPI.dylib", ["libZADClientAPI.dylib", "libZADClientAPI.1.dylib"]),
        ("ZADClientAPI.dll", ["ZADClientAPI.dll"]),
        ("libZADClientAPI.SO", ["libZADClientAPI.SO"]),
        ("libZADClientAPI.Dylib", ["libZADClientAPI.Dylib"]),
        (".so", [".so", ".so.1"]),
        (".dylib", [".dylib", ".1.dylib"]),
        ("libZADClientAPI.so.1", ["libZADClientAPI.so.1"]),
        ("libZADClientAPI.1.dylib", ["libZADClientAPI.1.dylib", "libZADClientAPI.1.1.dylib"]),
        ("libso", ["libso"]),
        ("", [""]),
        ("/opt/zad/lib/libZADClientAPI.so", ["/opt/zad/lib/libZADClientAPI.so", "/opt/zad/lib/libZADClientAPI.so.1"]),
    ],
)
def test_versioned_names(wrapper, name, expected):
    assert wrapper._versioned_names(name) == expected


def test_version_read_at_each_call(wrapper, monkeypatch):
    monkeypatch.setattr(wrapper, "_ZAD_SOVERSION", "2.5")
    assert wrapper._versioned_names("libx.so") == ["libx.so", "libx.so.2.5"]
    assert wrapper._versioned_names("libx.dylib") == ["libx.dylib", "libx.2.5.dylib"]


# --- _library_candidates -----------------------------------------------------


def _in_dirs(dirs, names):
    return [os.path.join(d, n) for d in dirs for n in names]


@pytest.mark.parametrize(
    "system, name, expected",
    [
        (
            "Linux",
            "libZADClientAPI.so",
            ["libZADClientAPI.so", "libZADClientAPI.so.1"]
            + _in_dirs(SYSTEM_LINUX, ["libZADClientAPI.so", "libZADClientAPI.so.1"]),
        ),
        (
            "Darwin",
            "libZADClientAPI.dylib",
            ["libZADClientAPI.dylib", "libZADClientAPI.1.dylib"]
            + _in_dirs(SYSTEM_DARWIN, ["libZADClientAPI.dylib", "libZADClientAPI.1.dylib"]),
        ),
        ("Linux", "", ["", "/usr/local/lib/", "/usr/lib/", "/usr/lib64/", "/opt/zad/lib/"]),
        ("Darwin", "", ["", "/opt/homebrew/lib/", "/usr/local/lib/", "/usr/lib/"]),
        ("Linux", "ZADClientAPI.dll", ["ZADClientAPI.dll"] + _in_dirs(SYSTEM_LINUX, ["ZADClientAPI.dll"])),
        ("Windows", "ZADClientAPI.dll", ["ZADClientAPI.dll"]),
        ("Windows", "", [""]),
        ("Windows", "libZADClientAPI.so", ["libZADClientAPI.so", "libZADClientAPI.so.1"]),
        ("Linux", "/opt/zad/lib/libZADClientAPI.so", ["/opt/zad/lib/libZADClientAPI.so"]),
        ("Linux", "./libZADClientAPI.so", ["./libZADClientAPI.so"]),
        ("Darwin", "sub/libZADClientAPI.dylib", ["sub/libZADClientAPI.dylib"]),
        ("Windows", "./ZADClientAPI.dll", ["./ZADClientAPI.dll"]),
    ],
)
def test_library_candidates(wrapper, host, monkeypatch, system, name, expected):
    monkeypatch.setattr(wrapper, "_SYSTEM", system)
    assert wrapper._library_candidates(name) == expected


def test_candidates_with_installation_and_multiarch(wrapper, host):
    host.units("ExecStart=/nonexistent-zad/bin/zadd\n")
    host.multiarch("x86_64-linux-gnu")
    names = ["libZADClientAPI.so", "libZADClientAPI.so.1"]
    dirs = [
        "/nonexistent-zad/lib",
        "/usr/local/lib",
        "/usr/lib",
        "/usr/lib/x86_64-linux-gnu",
        "/usr/lib64",
        "/opt/zad/lib",
    ]
    assert wrapper._library_candidates("libZADClientAPI.so") == names + _in_dirs(dirs, names)


def test_path_name_skips_directory_search(wrapper, host, monkeypatch):
    # A name with a directory must not trigger the daemon search at all.
    host.units("ExecStart=/nonexistent-zad/bin/zadd\n")
    calls = []
    monkeypatch.setattr(
        wrapper.shutil, "which", lambda *a, **k: calls.append(a) or None
    )
    assert wrapper._library_candidates("/x/libZADClientAPI.so") == ["/x/libZADClientAPI.so"]
    assert calls == []


# --- _not_loaded -------------------------------------------------------------


def test_not_loaded_empty(wrapper):
    assert wrapper._not_loaded([]) == NOT_FOUND % ""
    assert wrapper._not_loaded(()) == (
        "ZAD library not found; tried . Install ZAD, or set ZAD_LIBRARY to its name or full path."
    )


def test_not_loaded_lists_all_candidates(wrapper, tmp_path):
    failures = [
        ("libZADClientAPI.so", OSError("a")),
        (str(tmp_path / "missing" / "libZADClientAPI.so"), OSError("b")),
        ("/usr/lib/libZADClientAPI.so.1", OSError("c")),
    ]
    assert wrapper._not_loaded(failures) == NOT_FOUND % ", ".join(c for c, _ in failures)


def test_not_loaded_second_of_three_exists(wrapper, tmp_path):
    first = str(tmp_path / "nope" / "libZADClientAPI.so")
    second = tmp_path / "libZADClientAPI.so"
    second.write_bytes(b"not an ELF file")
    third = tmp_path / "libZADClientAPI.so.1"
    third.write_bytes(b"")
    err = OSError(8, "invalid ELF header")
    failures = [(first, OSError("x")), [str(second), err], (str(third), OSError("z"))]
    assert wrapper._not_loaded(failures) == EXISTS % (second, "[Errno 8] invalid ELF header")
    assert wrapper._not_loaded(failures) == (
        f"ZAD library {second} exists but could not be loaded: [Errno 8] invalid ELF header. "
        "Set ZAD_LIBRARY to the name or full path of one that loads."
    )


def test_bare_names_never_tested_on_disk(wrapper, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "libZADClientAPI.so").write_bytes(b"")
    failures = [("libZADClientAPI.so", OSError("no"))]
    assert wrapper._not_loaded(failures) == NOT_FOUND % "libZADClientAPI.so"
    # The same file named with a directory in front does count.
    failures = [("./libZADClientAPI.so", OSError("no"))]
    assert wrapper._not_loaded(failures) == EXISTS % ("./libZADClientAPI.so", "no")


@pytest.mark.parametrize("kind", ["dir", "symlink", "dangling"])
def test_not_loaded_needs_regular_file(wrapper, tmp_path, kind):
    target = tmp_path / "real.so"
    path = tmp_path / "cand.so"
    if kind == "dir":
        path.mkdir()
    elif kind == "symlink":
        target.write_bytes(b"")
        os.symlink(target, path)
    else:
        os.symlink(target, path)
    failures = [(str(path), OSError("e"))]
    expected = EXISTS % (path, "e") if kind == "symlink" else NOT_FOUND % path
    assert wrapper._not_loaded(failures) == expected


@pytest.mark.parametrize(
    "failures",
    [
        [("libx.so",)],
        [("libx.so", OSError("e"), "extra")],
        [("liba.so", OSError("e")), ()],
    ],
)
def test_not_loaded_bad_pair(wrapper, failures):
    with pytest.raises(ValueError):
        wrapper._not_loaded(failures)


@pytest.mark.parametrize("candidate", [None, 5, b"/nonexistent-zad/libx.so", b"libx.so"])
def test_not_loaded_non_text_candidate(wrapper, candidate):
    with pytest.raises(TypeError):
        wrapper._not_loaded([("liba.so", OSError("a")), (candidate, OSError("b"))])


# --- calling conventions -----------------------------------------------------


@pytest.mark.parametrize(
    "func, kwargs",
    [
        ("_versioned_names", {"name": "libx.so"}),
        ("_library_candidates", {"name": "/x/libx.so"}),
        ("_not_loaded", {"failures": []}),
    ],
)
def test_keyword_arguments_accepted(wrapper, host, func, kwargs):
    positional = getattr(wrapper, func)(*kwargs.values())
    assert getattr(wrapper, func)(**kwargs) == positional


@pytest.mark.parametrize(
    "func, args, kwargs",
    [
        ("_zadd_executables", (1,), {}),
        ("_installed_library_dirs", (), {"x": 1}),
        ("_library_dirs", (None,), {}),
        ("_versioned_names", (), {}),
        ("_versioned_names", ("a", "b"), {}),
        ("_library_candidates", (), {"path": "x"}),
        ("_not_loaded", (), {}),
        ("_not_loaded", ([],), {"failures": []}),
    ],
)
def test_wrong_arguments(wrapper, host, func, args, kwargs):
    with pytest.raises(TypeError):
        getattr(wrapper, func)(*args, **kwargs)
