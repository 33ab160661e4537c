"""Functions and classes defined from C++ behave as Python ones do."""

import builtins
import copy
import importlib.util
import inspect
import pickle
import pydoc
import types

import pytest

MODULE = "qelt_zad.lib.qelt_zad_wrapper"


def reference(qualname, params, defaults=None):
    """A Python function of the same signature, to compare error texts with."""
    namespace = {}
    exec(f"def stub({', '.join(params)}): pass", namespace)
    stub = namespace["stub"]
    stub.__qualname__ = qualname
    stub.__defaults__ = defaults
    return stub


def native(wrapper, qualname):
    obj = wrapper
    for part in qualname.split("."):
        obj = getattr(obj, part)
    return obj


SIGNATURES = {
    "_server_listening": (("host", "port", "timeout"), ("127.0.0.1", 50223, 0.25)),
    "_chk": (("zad_res",), None),
    "_require_library": ((), None),
    "_not_loaded": (("failures",), None),
    "_versioned_names": (("name",), None),
    "ZADError.__init__": (("self", "message"), (None,)),
}


@pytest.mark.parametrize("qualname", sorted(SIGNATURES))
def test_function_attributes(wrapper, qualname):
    func = native(wrapper, qualname)
    params, defaults = SIGNATURES[qualname]
    assert func.__name__ == qualname.rpartition(".")[2]
    assert func.__qualname__ == qualname
    assert func.__module__ == MODULE
    assert func.__doc__ is None
    assert func.__defaults__ == defaults
    assert func.__kwdefaults__ is None
    assert func.__globals__ is vars(wrapper)


@pytest.mark.parametrize("qualname", sorted(SIGNATURES))
def test_signature_is_that_of_the_python_function(wrapper, qualname):
    func = native(wrapper, qualname)
    params, defaults = SIGNATURES[qualname]
    expected = inspect.signature(reference(qualname, params, defaults))
    assert inspect.signature(func) == expected
    assert str(inspect.signature(func)) == str(expected)
    # The defaults are the function's own objects, not copies.
    own = func.__defaults__ or ()
    got = [p.default for p in inspect.signature(func).parameters.values()][len(params) - len(own) :]
    assert len(got) == len(own) and all(a is b for a, b in zip(got, own))


def test_signature_of_a_bound_method_and_help(wrapper):
    assert str(inspect.signature(wrapper.ZADError("x").__init__)) == "(message=None)"
    text = pydoc.render_doc(wrapper._server_listening, renderer=pydoc.plaintext)
    assert "_server_listening(host='127.0.0.1', port=50223, timeout=0.25)" in text
    text = pydoc.render_doc(wrapper.ZADError, renderer=pydoc.plaintext)
    assert "__init__(self, message=None)" in text


@pytest.mark.parametrize("qualname", sorted(SIGNATURES))
@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_functions_pickle_by_reference(wrapper, qualname, protocol):
    func = native(wrapper, qualname)
    assert pickle.loads(pickle.dumps(func, protocol)) is func


def test_copies_are_the_function_itself(wrapper):
    assert copy.copy(wrapper._chk) is wrapper._chk
    assert copy.deepcopy(wrapper._chk) is wrapper._chk


def test_function_of_another_module_instance_does_not_pickle(fresh):
    # As for a def: the name under the module in sys.modules is another object.
    with pytest.raises(pickle.PicklingError):
        pickle.dumps(fresh._chk)


def test_globals_are_read_at_every_call(fresh, monkeypatch):
    assert fresh._versioned_names("a.so") == ["a.so", "a.so.1"]
    monkeypatch.setattr(fresh, "_ZAD_SOVERSION", "7")
    assert fresh._versioned_names("a.so") == ["a.so", "a.so.7"]
    # A module global shadows the builtin of the same name.
    printed = []
    monkeypatch.setattr(fresh, "print", printed.append, raising=False)
    assert fresh._initialize_failed("why") is False
    assert printed == ["qelt_zad_wrapper: why"]
    monkeypatch.delattr(fresh, "_ZAD_SOVERSION")
    with pytest.raises(NameError, match="^name '_ZAD_SOVERSION' is not defined$"):
        fresh._versioned_names("a.so")
    # Without the module global, the builtins as they are at that call.
    monkeypatch.delattr(fresh, "print")
    builtin_printed = []
    monkeypatch.setattr(builtins, "print", builtin_printed.append)
    assert fresh._initialize_failed("again") is False
    assert builtin_printed == ["qelt_zad_wrapper: again"]
    assert printed == ["qelt_zad_wrapper: why"]


BAD_CALLS = [
    ("_server_listening", (1, 2, 3, 4), {}),
    ("_server_listening", (), {"hots": 1}),
    ("_server_listening", (1,), {"host": 2}),
    ("_server_listening", (), {"port": 1, "prot": 2}),
    ("_chk", (), {}),
    ("_chk", (1, 2), {}),
    ("_chk", (), {"zad_res": None, "extra": 1}),
    ("_require_library", (1,), {}),
    ("_require_library", (), {"x": 1}),
    ("_not_loaded", (), {"failure": []}),
    ("ZADError.__init__", (), {}),
    ("ZADError.__init__", (1, 2, 3), {}),
    ("ZADError.__init__", (1,), {"mesage": "typo"}),
]


@pytest.mark.parametrize("qualname,args,kwargs", BAD_CALLS)
def test_argument_errors_are_worded_as_for_python_functions(wrapper, qualname, args, kwargs):
    params, defaults = SIGNATURES[qualname]
    with pytest.raises(TypeError) as expected:
        reference(qualname, params, defaults)(*args, **kwargs)
    with pytest.raises(TypeError) as got:
        native(wrapper, qualname)(*args, **kwargs)
    assert str(got.value) == str(expected.value)


def test_arguments_by_position_or_by_name(wrapper):
    assert wrapper._versioned_names("a.so") == wrapper._versioned_names(name="a.so")
    # Keywords in any order, defaults filling the rest.
    assert wrapper._server_listening(port=1, host="127.0.0.1") is False
    assert wrapper._server_listening("127.0.0.1", timeout=0.1, port=1) is False


def test_functions_bind_as_methods(wrapper):
    error = wrapper.ZADError("first")
    bound = error.__init__
    assert isinstance(bound, types.MethodType)
    assert bound.__self__ is error
    assert bound.__func__ is wrapper.ZADError.__init__
    bound("second")
    assert error.args == ("second",)
    with pytest.raises(TypeError, match=r"ZADError\.__init__\(\) takes from 1 to 2"):
        bound("a", "b")


def test_function_without_parameters_on_a_class(wrapper):
    class Holder:
        dirs = wrapper._library_dirs

    assert Holder.dirs() == wrapper._library_dirs()
    with pytest.raises(TypeError) as got:
        Holder().dirs()
    assert str(got.value) == "_library_dirs() takes 0 positional arguments but 1 was given"


def test_classes_are_plain_python_classes(wrapper):
    cls = wrapper.ZADError
    assert type(cls) is type
    assert cls.__mro__ == (cls, Exception, BaseException, object)
    assert cls.__module__ == MODULE
    assert cls.__qualname__ == "ZADError"
    assert cls.__doc__ is None

    class ZADError(Exception):
        def __init__(self, message=None):
            Exception.__init__(self, message)

    # Newer compilers record where a class statement stood; no class body
    # of source text exists here.
    compiled_only = {"__firstlineno__", "__static_attributes__"}
    assert list(vars(cls)) == [n for n in vars(ZADError) if n not in compiled_only]


CLASSES = ["ZADError", "ConnectedDevices", "_array_view", "_ffi_struct_member", "_ffi_struct_wrap", "_config_wrap", "ZAD"]


def outcomes(obj):
    """What the interpreter says about `obj` in its own words."""
    said = []
    for probe in (
        lambda: obj.Sensitivity,
        lambda: hash(obj),
        lambda: obj < obj,
        lambda: obj(),
        lambda: obj.__class__.nothing,
    ):
        try:
            probe()
            said.append(None)
        except Exception as error:
            said.append((type(error), str(error)))
    return said


@pytest.mark.parametrize("name", CLASSES)
def test_the_interpreter_names_each_class_by_its_bare_name(wrapper, name):
    cls = getattr(wrapper, name)
    base = next(b for b in cls.__mro__[1:] if b.__module__ == "builtins")
    namespace = {"__module__": MODULE}
    if cls.__hash__ is None:
        namespace["__hash__"] = None
    same_name = type(name, (base,), namespace)
    assert outcomes(base.__new__(cls)) == outcomes(base.__new__(same_name))
    assert (cls.__name__, cls.__qualname__, cls.__module__) == (name, name, MODULE)
    assert repr(cls) == f"<class '{MODULE}.{name}'>" == repr(same_name)


def test_the_import_warns_nothing(run_python):
    done = run_python(
        """
        import warnings
        from qelt_zad.lib import qelt_zad_wrapper as w
        print(w._array_view.__module__, w._ffi_struct_wrap.__module__)
        """,
        options=["-W", "error"],
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == [MODULE, MODULE]
    assert done.stderr == ""


@pytest.mark.parametrize("args,expected_args,text", [(("boom",), ("boom",), "boom"), ((), (None,), "None")])
def test_zaderror_carries_one_argument(wrapper, args, expected_args, text):
    error = wrapper.ZADError(*args)
    assert error.args == expected_args
    assert str(error) == text
    assert isinstance(error, Exception)


def test_zaderror_survives_pickle(wrapper):
    error = wrapper.ZADError("device vanished")
    error.detail = 3
    copy = pickle.loads(pickle.dumps(error))
    assert type(copy) is wrapper.ZADError
    assert copy.args == ("device vanished",)
    assert copy.detail == 3


def test_functions_are_collected_with_their_module(run_python):
    # Functions refer to their module's globals and the module to them; the
    # cycle must not keep either alive once the module is dropped.
    result = run_python(
        """
        import gc, sys, weakref
        from qelt_zad.lib import qelt_zad_wrapper as w
        ref = weakref.ref(w._chk)
        del w
        for name in [n for n in sys.modules if n.startswith("qelt_zad")]:
            del sys.modules[name]
        gc.collect()
        print(ref() is None)
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "True"


def test_module_functions_call_each_other_through_the_globals(fresh, monkeypatch):
    monkeypatch.setattr(fresh, "_library_dirs", lambda: ["/x"])
    monkeypatch.setattr(fresh, "_versioned_names", lambda name: [name + ".9"])
    assert fresh._library_candidates("libq.so") == ["libq.so.9", "/x/libq.so.9"]


def test_a_function_of_another_module_instance_keeps_its_globals(fresh, monkeypatch):
    spec = importlib.util.find_spec(MODULE)
    other = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(other)
    other._ZAD_SOVERSION = "5"
    monkeypatch.setattr(fresh, "_library_dirs", lambda: [])
    monkeypatch.setattr(fresh, "_versioned_names", other._versioned_names)
    assert fresh._library_candidates("libq.so") == ["libq.so", "libq.so.5"]
