"""Every function of the module and every method of its classes, looped on
daemon threads while the main thread ends: the process exits normally.

CPython 3.11 to 3.13 end a daemon thread that asks for the GIL once the
interpreter is finalising, wherever it asks: in the module's own code, in a
library call the module makes, or in Python code the module calls, such as
an argument's special method. The table is checked against a walk of the
module, so that a function added later has to be given a row (or a reason
to be left out). Each row loops its call with plain arguments and, where
the call takes any, with arguments whose special methods are Python code
that gives the GIL away, so that the thread is inside the call when it is
ended. A few calls also loop with objects whose finalisers give the GIL
away and which the module itself holds last, so that the thread is ended
inside one of the module's own reference drops. Several rows share one
child, each on a thread of its own.
"""

import inspect
import types

import pytest
import simctl

MODULE = "qelt_zad.lib.qelt_zad_wrapper"
MARKER = "main thread ends"

# Names the walk finds that no row loops.
SKIPPED = {
    "ZAD._getdata": "the acquisition worker's body: it runs on the thread GetData starts, "
    "so every GetData row loops it",
}

# Each row: (group, setup, plain call, call with Python special methods or
# None where the call takes no arguments). The setup runs once on the row's
# thread; `serial` is a device of the row's own, of the model its group
# names. Rows of one group share a child.
T, M, C = "Torva", "Merix", "Cassel"
RECORD = 'rec = w._ffi.new("ZAD_TORVA_CONFIGURATION *")\nr = w._ffi_struct_wrap(rec)'
VIEW = 'rec = w._ffi.new("ZAD_TORVA_CONFIGURATION *")\nv = w._array_view(rec.CommonGround, w._ffi.typeof(rec.CommonGround), "CommonGround")'
MEMBER = RECORD + '\nm = w._ffi_struct_member("SampleRate")'
SESSION = "d = w.ZAD(serial)"
HEADER = "header = simctl.header_path()"
U32 = 'u32 = w._ffi.typeof("uint32_t")'
U32S = 'u32s = w._ffi.typeof("uint32_t[4]")'

ROWS = {
    # The library's own state: Uninitialize ends every other row's calls.
    "Initialize": ("library", "", "w.Uninitialize(); w.Initialize(zad_dll=lib)",
                   "w.Uninitialize(); w.Initialize(zad_dll=Str(lib))"),
    "Uninitialize": ("library", "", "w.Uninitialize(); w.Initialize(zad_dll=lib)", None),
    "_initialize_failed": ("library", "", "w._initialize_failed('why'); w.Initialize(zad_dll=lib)",
                           "w._initialize_failed(Str('why')); w.Initialize(zad_dll=lib)"),
    "_require_library": ("library", "", "w._require_library()", None),
    "_frozen_api": ("library", "", "w._frozen_api()", None),
    # Library location, headers and declarations.
    "_server_listening": ("lookup", "", "w._server_listening(port=1, timeout=0.01)",
                          "w._server_listening(Str('127.0.0.1'), Index(1), Float(0.01))"),
    "_zad_running": ("lookup", "", "w._zad_running()", None),
    "_zadd_executables": ("lookup", "", "w._zadd_executables()", None),
    "_installed_library_dirs": ("lookup", "", "w._installed_library_dirs()", None),
    "_library_dirs": ("lookup", "", "w._library_dirs()", None),
    "_versioned_names": ("lookup", "", "w._versioned_names('libx.so')", "w._versioned_names(Str('libx.so'))"),
    "_library_candidates": ("lookup", "", "w._library_candidates('libZADServer.so')",
                            "w._library_candidates(Str('libZADServer.so'))"),
    "_has_headers": ("lookup", HEADER, "w._has_headers(os.path.dirname(header))",
                     "w._has_headers(Path(os.path.dirname(header)))"),
    "_read_header": ("lookup", HEADER, "w._read_header(header)", "w._read_header(Path(header))"),
    "_header_dirs": ("lookup", "", "w._header_dirs()", None),
    "_morlink_dir": ("lookup", "", "w._morlink_dir()", None),
    "_not_loaded": ("lookup", "", "w._not_loaded([('a', None)])", "w._not_loaded(Seq([(Str('a'), None)]))"),
    "_platform_macros": ("headers", "", "w._platform_macros('Linux')", "w._platform_macros(Str('Linux'))"),
    "_eval_cond": ("headers", "", "w._eval_cond('defined(X) && Y > 1', {'X': '1', 'Y': '2'})",
                   "w._eval_cond(Str('defined(X) && Y > 1'), Dict({'X': Str('1'), 'Y': Str('2')}))"),
    "_select_platform_branches": ("headers", "", "w._select_platform_branches(['#ifdef _WIN32\\n', 'a\\n', '#endif\\n'], 'Linux')",
                                  "w._select_platform_branches(Seq([Str('#ifdef _WIN32\\n'), Str('a\\n'), Str('#endif\\n')]), Str('Linux'))"),
    "_cdefines": ("headers", "", "w._cdefines(['#define X 1\\n'])", "w._cdefines(Seq([Str('#define X 1\\n')]))"),
    "_ccode": ("headers", "", "w._ccode(['int f(int x);\\n', 'X;\\n'], {'X': '1'})",
               "w._ccode(Seq([Str('int f(int x);\\n'), Str('X;\\n')]), Dict({Str('X'): Str('1')}))"),
    "_enum_names": ("headers", "", "w._enum_names(['typedef enum { A, B } E;\\n'])",
                    "w._enum_names(Seq([Str('typedef enum { A, B } E;\\n')]))"),
    "_parse_headers": ("headers", HEADER, "w._parse_headers([header], 'Linux')",
                       "w._parse_headers(Seq([Str(header)]), Str('Linux'))"),
    "ZADError.__init__": ("headers", "", "w.ZADError('failed')", "w.ZADError(Str('failed'))"),
    "_chk": ("headers", "", "w._chk(0)", "w._chk(Int(0))"),
    "_short": ("headers", "", "w._short('x' * 200, 10)", "w._short(Duck(), Int(10))"),
    # Endpoints and the device list.
    "_encoded": ("devices", "", "w._encoded('127.0.0.1')", "w._encoded(Str('127.0.0.1'))"),
    "_this_ip": ("devices", "", "w._this_ip('127.0.0.1')", "w._this_ip(Str('127.0.0.1'))"),
    "_server_client": ("devices", "", "w._server_client('127.0.0.1')", "w._server_client(Str('127.0.0.1'))"),
    "ConnectedDevices.__init__": ("devices", "", "w.ConnectedDevices()", "w.ConnectedDevices(Str('127.0.0.1'))"),
    "ConnectedDevices.find": ("devices", "c = w.ConnectedDevices()", "c.find(2)",
                              "c.find(Int(2), exclude_serials=Seq([Str('none')]))"),
    "ConnectedDevices.__del__": ("devices", "", "w.ConnectedDevices().__del__()", None),
    # Records, wrappers and array views.
    "_struct_from_dict": ("records", "", "w._struct_from_dict('ZAD_TORVA_SCALING', {'Offset': [1.0, 2.0]})",
                          "w._struct_from_dict(Str('ZAD_TORVA_SCALING'), Dict({Str('Offset'): Seq([Float(1.0), Float(2.0)])}))"),
    "_struct_ctype": ("records", RECORD, "w._struct_ctype(rec)", "w._struct_ctype(Duck())"),
    "_field_ctype": ("records", RECORD, "w._field_ctype(rec, 'SampleRate')", "w._field_ctype(rec, Str('SampleRate'))"),
    "_is_integer_ctype": ("records", U32, "w._is_integer_ctype(u32)", "w._is_integer_ctype(Proxy(u32))"),
    "_coerced_scalar": ("records", U32, "w._coerced_scalar(5, u32, 'w')", "w._coerced_scalar(Index(5), u32, Str('w'))"),
    "_coerced_sequence": ("records", U32S, "w._coerced_sequence([1, 2, 3, 4], u32s, 'w')",
                          "w._coerced_sequence(Seq([Index(1), Int(2), Int(3), Int(4)]), u32s, Str('w'))"),
    "_array_view.__init__": ("records", VIEW, "w._array_view(rec.CommonGround, v._ctype, 'CommonGround')",
                             "w._array_view(Duck(), Duck(), Duck())"),
    "_array_view.__len__": ("records", VIEW, "len(v)", None),
    "_array_view.__iter__": ("records", VIEW, "list(v)", None),
    "_array_view._index": ("records", VIEW, "v._index(1)", "v._index(Int(1))"),
    "_array_view.__getitem__": ("records", VIEW, "v[1]; v[1:3]", "v[Int(1)]; v[Int(1):Int(3)]"),
    "_array_view.__setitem__": ("records", VIEW, "v[1] = 1; v[0:2] = [1, 0]", "v[Int(1)] = Index(1); v[Int(0):Int(2)] = Seq([Int(1), Index(0)])"),
    "_array_view.copy": ("records", VIEW, "v.copy()", None),
    "_array_view.__eq__": ("records", VIEW, "v == [0, 0, 0, 0]", "v == Seq([Int(0), Int(0), Int(0), Int(0)])"),
    "_array_view.__repr__": ("records", VIEW, "repr(v)", None),
    "_ffi_struct_member.__init__": ("records", "", "w._ffi_struct_member('SampleRate')",
                                    "w._ffi_struct_member(Str('SampleRate'))"),
    "_ffi_struct_member._where": ("records", MEMBER, "m._where(r)", "m._where(Proxy(r))"),
    "_ffi_struct_member.__get__": ("records", MEMBER, "m.__get__(r)", "w._ffi_struct_member(Str('SampleRate')).__get__(r)"),
    "_ffi_struct_member.__set__": ("records", MEMBER, "m.__set__(r, 256)", "m.__set__(r, Index(256))"),
    "_ffi_struct_member._to_python": ("records", MEMBER, "m._to_python(r)", "m._to_python(Proxy(r))"),
    "_ffi_struct_wrap.__init__": ("records", RECORD, "w._ffi_struct_wrap(rec)",
                                  "w._ffi_struct_wrap(rec, Dict({Str('Rate'): Str('SampleRate')}))"),
    "_ffi_struct_wrap.__getattribute__": ("records", RECORD, "r.SampleRate; r.Channels",
                                          "getattr(r, Str('SampleRate'))"),
    "_ffi_struct_wrap.__setattr__": ("records", RECORD, "r.SampleRate = 256; r.CommonGround = [1, 1, 1, 1]",
                                     "setattr(r, Str('SampleRate'), Index(256)); r.CommonGround = Seq([Int(1)] * 4)"),
    "_ffi_struct_wrap.__delattr__": ("records", RECORD, "r.extra = 1; del r.extra",
                                     "setattr(r, Str('extra'), 1); delattr(r, Str('extra'))"),
    "_ffi_struct_wrap.__str__": ("records", RECORD + "\nr2 = w._ffi_struct_wrap(rec)\nr2.__dict__[Str('odd')] = Duck()",
                                 "str(r)", "str(r2)"),
    "_ffi_struct_wrap.__repr__": ("records", RECORD + "\nr2 = w._ffi_struct_wrap(rec)\nr2.__dict__[Str('odd')] = Duck()",
                                  "repr(r)", "repr(r2)"),
    "_ffi_struct_wrap._to_python": ("records", RECORD + "\nr2 = w._ffi_struct_wrap(rec)\nr2.__dict__[Str('odd')] = Duck()",
                                    "r._to_python()", "r2._to_python()"),
    # Sessions, each on a device of its own.
    "_config_wrap.__init__": (T, SESSION + "\nentry = d._configuration[0]", "w._config_wrap(entry)",
                              "w._config_wrap(Proxy(entry))"),
    "ZAD.NULL": (T, "", "w.ZAD.NULL()", None),
    "ZAD.__init__": (T, "", "w.ZAD(serial)",
                     "w.ZAD(Str(serial), exclude_serials=Seq([Str('none')]), open_exclusively=Int(1), server_ip=Str('127.0.0.1'))"),
    "ZAD.Close": (T, "", "w.ZAD(serial).Close()", None),
    "ZAD.__del__": (T, "", "w.ZAD(serial).__del__()", None),
    "ZAD.__str__": (T, SESSION, "str(d)", None),
    "ZAD.SetConfiguration": (T, SESSION, "d.SetConfiguration()", None),
    "ZAD.GetConfiguration": (T, SESSION, "d.GetConfiguration()", None),
    "ZAD.GetDataInfo": (T, SESSION, "d.GetDataInfo(10)", "d.GetDataInfo(Index(10))"),
    "ZAD.N_ch_calc": (T, SESSION, "d.N_ch_calc()", None),
    "ZAD.NumberOfScans_calc": (T, SESSION, "d.NumberOfScans_calc()", None),
    "ZAD.IndexAfter": (T, SESSION, "d.IndexAfter('2')", "d.IndexAfter(Str('2'))"),
    "ZAD._release_waiter": (T, SESSION + "\nd.done = None", "d._release_waiter()", None),
    "ZAD.GetAvailableChannels": (T, SESSION, "d.GetAvailableChannels()", "d.GetAvailableChannels(Flag(False))"),
    "ZAD.GetAvailableDigitalIOs": (T, SESSION, "d.GetAvailableDigitalIOs()", None),
    "ZAD.GetAsyncDigitalIOs": (T, SESSION, "d.GetAsyncDigitalIOs()", None),
    "ZAD.SetAsyncDigitalOutputs": (T, SESSION + "\nios = d.GetAsyncDigitalIOs()",
                                   "d.SetAsyncDigitalOutputs(ios)", "d.SetAsyncDigitalOutputs(Seq(ios))"),
    "ZAD.GetDeviceInformation": (T, SESSION, "d.GetDeviceInformation()", None),
    "ZAD.GetImpedance": (M, SESSION, "d.GetImpedance()", "d.GetImpedance(active=Flag(True)); d.GetImpedance(Seq([Int(1)] * 256))"),
    "ZAD.GetImpedanceEx": (T, SESSION, "d.GetImpedanceEx()", "d.GetImpedanceEx(Index(1), Flag(True), Flag(False))"),
    "ZAD.GetScaling": (T, SESSION, "d.GetScaling()", None),
    "ZAD.Calibrate": (T, SESSION, "d.Calibrate()", None),
    "ZAD.SetScaling": (T, SESSION + "\nscaling = d.GetScaling()", "d.SetScaling(scaling)", "d.SetScaling(Seq(scaling))"),
    "ZAD.ResetScaling": (T, SESSION, "d.ResetScaling()", None),
    "ZAD.GetNetworkChannel": (C, SESSION, "d.GetNetworkChannel()", None),
    "ZAD.SetNetworkChannel": (C, SESSION + "\nchannel = d.GetNetworkChannel()",
                              "d.SetNetworkChannel(channel)", "d.SetNetworkChannel(Seq(Int(c) for c in channel))"),
    "ZAD.GetFactoryScaling": (T, SESSION, "d.GetFactoryScaling()", None),
    "ZAD.GetSupportedSamplingRates": (T, SESSION, "d.GetSupportedSamplingRates()", None),
    "ZAD.GetBandpassFilters": (T, SESSION, "d.GetBandpassFilters()", None),
    "ZAD.GetNotchFilters": (T, SESSION, "d.GetNotchFilters()", None),
    "ZAD.GetSupportedSensitivities": (M, SESSION, "d.GetSupportedSensitivities()", None),
    "ZAD.GetSupportedNetworkChannels": (C, SESSION, "d.GetSupportedNetworkChannels()", None),
    "ZAD.GetSupportedInputSources": (C, SESSION, "d.GetSupportedInputSources()", None),
    "ZAD.GetChannelNames": (M, SESSION, "d.GetChannelNames()", None),
    "ZAD.GetData": (T, SESSION, "d.GetData(8)", "d.GetData(Int(8), more=More())"),
}

# Rows whose call with Python special methods runs in a group of its own:
# GetData's rebinds the module's `Thread` for the whole child, where it
# loops on several threads, as one alone is seldom ended inside the call.
OWN_GROUPS = {"ZAD.GetData": "acquisition"}

# Calls that loop, on the setup of their row and in a group of their own,
# with objects whose finalisers give the GIL away and whose last reference
# the module drops: (group, call). An argument's items (the one-shot
# iterator lets go of them, so the list the module makes of them holds
# them last), and the values that `more` returns to GetData.
FINALISED = {
    "_cdefines": ("dropped arguments", "w._cdefines(iter([Line('#define X 1\\n'), Line('#define Y 2\\n')]))"),
    "ZAD.GetData": ("dropped results", "d.GetData(8, more=Verdicts())"),
}
COPIES = {"acquisition": 4, "dropped arguments": 4, "dropped results": 4}

# What the child knows besides the module: the arguments whose special
# methods are Python code, each of which gives the GIL away first, and the
# objects whose finalisers give it away.
HELPERS = '''
lib = simctl.library_path()
sim.ZADSIM_SetPacing(0)
# What the rows print (a failed Initialize says why) stays off the line the
# parent reads.
sys.stdout = io.StringIO()
# Many threads share the GIL: each takes its turn sooner.
sys.setswitchinterval(0.0002)

def away():
    time.sleep(0)

class Int(int):
    def __eq__(self, other):
        away()
        return int(self) == other
    def __hash__(self):
        away()
        return int.__hash__(self)

    def __lt__(self, other):
        away()
        return int(self) < other
    def __le__(self, other):
        away()
        return int(self) <= other
    def __gt__(self, other):
        away()
        return int(self) > other
    def __ge__(self, other):
        away()
        return int(self) >= other

class Float(float):
    def __eq__(self, other):
        away()
        return float(self) == other
    __hash__ = float.__hash__

class Index:
    def __init__(self, value):
        self.value = value
    def __index__(self):
        away()
        return self.value
    __int__ = __index__

class Str(str):
    def __eq__(self, other):
        away()
        return str.__eq__(self, other)
    def __hash__(self):
        away()
        return str.__hash__(self)
    def encode(self, *args):
        away()
        return str.encode(self, *args)

class Path:
    def __init__(self, path):
        self.path = path
    def __fspath__(self):
        away()
        return self.path

class Flag:
    def __init__(self, value):
        self.value = value
    def __bool__(self):
        away()
        return self.value

class Seq(list):
    def __iter__(self):
        away()
        return list.__iter__(self)
    def __len__(self):
        away()
        return list.__len__(self)
    def __getitem__(self, index):
        away()
        return list.__getitem__(self, index)
    def __contains__(self, item):
        away()
        return list.__contains__(self, item)

class Dict(dict):
    def __getitem__(self, key):
        away()
        return dict.__getitem__(self, key)
    def __contains__(self, key):
        away()
        return dict.__contains__(self, key)
    def __iter__(self):
        away()
        return dict.__iter__(self)
    def get(self, key, default=None):
        away()
        return dict.get(self, key, default)
    def keys(self):
        away()
        return dict.keys(self)
    def items(self):
        away()
        return dict.items(self)

class Duck:
    def __getattr__(self, name):
        away()
        raise AttributeError(name)
    def __eq__(self, other):
        away()
        return False
    def __hash__(self):
        away()
        return 1
    def __repr__(self):
        away()
        return "Duck"
    __str__ = __repr__

class Proxy:
    def __init__(self, target):
        object.__setattr__(self, "target", target)
    def __getattr__(self, name):
        away()
        return getattr(self.target, name)

class More:
    def __init__(self):
        self.calls = 0
    def __call__(self, samples):
        away()
        self.calls += 1
        return self.calls % 3 != 0

class Line(str):
    def __del__(self):
        away()

class Verdict:
    def __init__(self, value):
        self.value = value
    def __bool__(self):
        return self.value
    def __del__(self):
        away()

class Verdicts:
    """A `more` whose answers are Verdicts, dropped by the module alone."""
    def __init__(self):
        self.calls = 0
    def __call__(self, samples):
        self.calls += 1
        # Long runs: the thread is ended inside the exchange with `more`
        # rather than while the acquisition starts or stops.
        return Verdict(self.calls % 20 != 0)
'''

# The rebinding of the group whose GetData starts a Thread subclass.
ACQUISITION_HELPERS = '''
class Thread(w.Thread):
    def __init__(self, *args, **kwargs):
        # Long enough that the row's thread is mostly in here.
        time.sleep(0.002)
        super().__init__(*args, **kwargs)
w.Thread = Thread
'''

# Each row's thread: the setup once, then its call without end. The main
# thread ends once every row's call has returned without an error at least
# once (a row that only ever fails is a row with wrong arguments; rows of
# the library group fail now and then as they uninitialise each other).
RUNNER = '''
succeeded = set()
last_error = {}
unset = {}

def run(label, serial, setup, call):
    space = {"w": w, "simctl": simctl, "os": os, "serial": serial, "lib": lib, **helpers}
    try:
        exec(setup, space)
    except Exception as error:
        unset[label] = repr(error)
        return
    code = compile(call, label, "exec")
    while True:
        try:
            exec(code, space)
            succeeded.add(label)
        except Exception as error:
            last_error[label] = repr(error)

helpers = {name: value for name, value in globals().items() if isinstance(value, type) or name == "away"}
for number, (label, model, setup, call) in enumerate(rows):
    serial = None
    if model:
        serial = f"R{number}"
        assert sim.ZADSIM_AddDevice(serial.encode(), model, 0, ffi.NULL, 0) == 0
    threading.Thread(target=run, args=(label, serial, setup, call), daemon=True).start()

deadline = time.monotonic() + simctl.CHILD_LIMIT
while len(succeeded) < len(rows):
    if unset:
        sys.exit(f"rows whose setup failed: {unset}")
    if time.monotonic() > deadline:
        waiting = {label: last_error.get(label) for label, *_ in rows if label not in succeeded}
        sys.exit(f"rows that never succeeded (their last error): {waiting}")
    time.sleep(0.01)
print({MARKER!r}, file=sys.__stdout__, flush=True)
'''

MODELS = {T: 1, M: 2, C: 3}


def walk(module):
    """Qualified names of the module's functions and of its classes' methods."""
    function_type = type(module.Initialize)
    slot_type = type(object.__dict__["__getattribute__"])
    names = []
    for name, value in vars(module).items():
        if isinstance(value, function_type):
            names.append(name)
        elif isinstance(value, type) and value.__module__ == module.__name__:
            names += [
                f"{name}.{attr}"
                for attr, member in vars(value).items()
                if isinstance(member, (function_type, slot_type))
            ]
    return names


def child_rows(group):
    """(label, model number, setup, call) of each row of `group`."""
    rows = []
    for name, (row_group, setup, plain, hostile) in ROWS.items():
        model = MODELS.get(row_group, 0)
        home = row_group
        if home == group:
            rows.append((name, model, setup, plain))
        if hostile and OWN_GROUPS.get(name, home) == group:
            rows.append((name + " (Python special methods)", model, setup, hostile))
        if name in FINALISED and FINALISED[name][0] == group:
            rows.append((name + " (finalisers)", model, setup, FINALISED[name][1]))
    return [
        (f"{label} #{copy}" if copy else label, model, setup, call)
        for copy in range(COPIES.get(group, 1))
        for label, model, setup, call in rows
    ]


# How many children each group runs: enough that the module without the
# mending crashed in at least one of them in every run we made; the
# acquisition group's crash is the rarest, and its child the cheapest.
GROUPS = {"library": 3, "lookup": 3, "headers": 3, "devices": 3, "records": 3, T: 3, M: 3, C: 3,
          "acquisition": 8, "dropped arguments": 3, "dropped results": 3}


def test_the_table_covers_the_module(wrapper):
    found = walk(wrapper)
    assert len(found) == len(set(found))
    assert sorted(set(found) - set(SKIPPED)) == sorted(ROWS)
    assert not set(SKIPPED) - set(found), "a skipped name the module no longer has"
    without = sorted(name for name, row in ROWS.items() if row[3] is None and takes_arguments(wrapper, name))
    assert not without, "calls that take arguments but have no row with Python special methods"
    assert not set(FINALISED) - set(ROWS)


def takes_arguments(module, name):
    """Whether the function or method `name` takes arguments besides self."""
    owner, _, attr = name.rpartition(".")
    value = getattr(module, owner).__dict__[attr] if owner else getattr(module, attr)
    if not isinstance(value, type(module.Initialize)):
        return True
    params = list(inspect.signature(value).parameters)
    return len(params) > (1 if owner and params and params[0] == "self" else 0)


@pytest.mark.parametrize(
    "group, repeat", [(group, repeat) for group, count in GROUPS.items() for repeat in range(count)]
)
def test_exit_while_daemon_threads_loop_every_call(run_python, group, repeat):
    prelude = simctl.child_prelude("io", "os", "threading", "time", initialize="assert")
    code = prelude + "\n" + HELPERS
    if group == "acquisition":
        code += ACQUISITION_HELPERS
    code += f"rows = {child_rows(group)!r}\n" + RUNNER.replace("{MARKER!r}", repr(MARKER))
    result = run_python(code, options=("-X", "faulthandler"))
    assert result.returncode == 0, f"exit {result.returncode}\n{result.stderr[-3000:]}"
    assert result.stdout.splitlines()[-1:] == [MARKER]
