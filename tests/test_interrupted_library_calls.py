"""Ctrl-C while a library call that makes or releases something is held:
opening a session, closing it (by hand or from the finaliser), reading the
configuration again, and querying the device list. Whatever the interrupt
cut short, closing what the program and the registry hold afterwards
leaves no connection open, no list alive beyond the earlier configuration
lists a session keeps, and no free refused; the device opens again; and
the KeyboardInterrupt reaches the program, also where it arrived while a
finaliser ran."""

import json

import pytest
import simctl

# What a child that holds a library call uses: the simulator's counters, and
# a Ctrl-C pressed once `function` is held, then the call let go.
HELD_HELPERS = """
def counters():
    cell = ffi.new("ZADSIM_COUNTERS *")
    sim.ZADSIM_GetCounters(cell)
    return {name: getattr(cell[0], name) for name in ("liveAllocations", "refusedFrees", "openConnections")}


def press_while_held():
    deadline = time.monotonic() + simctl.WAIT_LIMIT
    while sim.ZADSIM_BlockedCount(function.encode()) < 1:
        if time.monotonic() > deadline:
            report["held"] = False
            break
        time.sleep(0.001)
    signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)
    time.sleep(0.2)
    sim.ZADSIM_ReleaseCall(function.encode())


def count_after_and_again():
    # The counters once everything is let go, and again after the device
    # opened and closed once more.
    gc.collect()
    report["after"] = counters()
    w.ZAD("M").Close()
    gc.collect()
    report["again"] = counters()


def drop_while_pressed():
    # Lets go of what `held` names while `function` is held and Ctrl-C is
    # pressed: the finalisers run there, and a pending interrupt is raised
    # in the sleep at the latest.
    global held
    sim.ZADSIM_BlockCall(function.encode())
    presser = threading.Thread(target=press_while_held)
    presser.start()
    try:
        held = None
        time.sleep(0.01)
    except KeyboardInterrupt:
        report["interrupted"] = True
    presser.join(simctl.WAIT_LIMIT)
    report["unraisable"] = [repr(u.exc_value) for u in unraisable]
"""

HELD_CALL = simctl.child_prelude("gc", "json", "signal", "threading", "time", time_limit=simctl.CHILD_LIMIT) + """
scenario, function = PARAMETERS
unraisable = []
sys.unraisablehook = unraisable.append

""" + HELD_HELPERS + """


held = []  # what the program holds
report = {"held": True, "interrupted": False}
if scenario in ("Close", "finaliser", "GetConfiguration"):
    held.append(w.ZAD("M"))
if scenario == "finaliser":
    del w.OpenDevices[held[0].Name]
sim.ZADSIM_BlockCall(function.encode())
presser = threading.Thread(target=press_while_held)
presser.start()
try:
    if scenario == "open":
        held.append(w.ZAD("M"))
    elif scenario == "Close":
        held[0].Close()
    elif scenario == "finaliser":
        held.pop()
    elif scenario == "GetConfiguration":
        held[0].GetConfiguration()
    elif scenario == "ConnectedDevices":
        held.append(w.ConnectedDevices())
        held.pop()
    # A pending interrupt is raised here at the latest.
    time.sleep(0.01)
except KeyboardInterrupt:
    report["interrupted"] = True
presser.join(simctl.WAIT_LIMIT)
report["unraisable"] = [repr(u.exc_value) for u in unraisable]
def close_all():
    for session in held + list(w.OpenDevices.values()):
        if isinstance(session, w.ZAD):
            session.Close()
    held.clear()


close_all()
count_after_and_again()
print(json.dumps(report))
"""

# (scenario, held call)
HELD = [
    ("open", "ZAD_GetConnectedDevices"),
    ("open", "ZAD_Connect"),
    ("open", "ZAD_GetConfiguration"),
    ("open", "ZAD_MERIX_GetAvailableChannels"),
    ("open", "ZAD_FreeConnectedDevicesList"),
    ("Close", "ZAD_Disconnect"),
    ("Close", "ZAD_FreeConfigurationList"),
    ("finaliser", "ZAD_Disconnect"),
    ("finaliser", "ZAD_FreeConfigurationList"),
    ("GetConfiguration", "ZAD_GetConfiguration"),
    ("ConnectedDevices", "ZAD_GetConnectedDevices"),
    ("ConnectedDevices", "ZAD_FreeConnectedDevicesList"),
]


@pytest.mark.parametrize("scenario,function", HELD, ids=[f"{s}-{f}" for s, f in HELD])
def test_interrupt_during_a_held_call(run_python, scenario, function):
    result = run_python(HELD_CALL.replace("PARAMETERS", repr((scenario, function))))
    assert result.returncode == 0, result.stdout[-2000:] + result.stderr[-4000:]
    report = json.loads(result.stdout.splitlines()[-1])
    assert report["held"]
    assert report["interrupted"]
    assert report["unraisable"] == []
    # GetConfiguration keeps the list it replaces allocated.
    kept = 1 if scenario == "GetConfiguration" else 0
    for moment in ("after", "again"):
        assert report[moment] == {"liveAllocations": kept, "refusedFrees": 0, "openConnections": 0}, moment


RANDOM_INTERRUPTS = simctl.child_prelude("gc", "json", "random", "signal", "threading", "time", time_limit=simctl.CHILD_LIMIT) + """
seed, rounds = PARAMETERS
random.seed(seed)
unraisable = []
sys.unraisablehook = unraisable.append


def counters():
    cell = ffi.new("ZADSIM_COUNTERS *")
    sim.ZADSIM_GetCounters(cell)
    return [cell[0].liveAllocations, cell[0].refusedFrees, cell[0].openConnections]


# KeyboardInterrupt is raised only inside the measured region.
measuring = False


def on_interrupt(signum, frame):
    if measuring:
        raise KeyboardInterrupt


signal.signal(signal.SIGINT, on_interrupt)

start = time.perf_counter()
for _ in range(5):
    w.ZAD("M").Close()
span = (time.perf_counter() - start) / 5

report = {"interrupted": 0, "failures": []}
for round_ in range(rounds):
    held = []
    sender = threading.Timer(random.random() * span * 1.5,
                             lambda: signal.pthread_kill(threading.main_thread().ident, signal.SIGINT))
    measuring = True
    try:
        sender.start()
        while True:
            held.append(w.ZAD("M"))
            held[-1].Close()
            held.clear()
    except KeyboardInterrupt:
        report["interrupted"] += 1
    finally:
        measuring = False
    sender.join(simctl.WAIT_LIMIT)
    for session in held + list(w.OpenDevices.values()):
        session.Close()
    held.clear()
    gc.collect()
    now = counters()
    if now != [0, 0, 0] or unraisable:
        report["failures"].append([round_, now, [repr(u.exc_value) for u in unraisable]])
        break
d = w.ZAD("M")
d.Close()
print(json.dumps(report))
"""


@pytest.mark.parametrize("seed", [1, 2])
def test_random_interrupts_in_open_and_close(run_python, seed):
    # Real-time pacing, as with a device.
    rounds = 150
    result = run_python(RANDOM_INTERRUPTS.replace("PARAMETERS", repr((seed, rounds))))
    assert result.returncode == 0, result.stdout[-2000:] + result.stderr[-4000:]
    report = json.loads(result.stdout.splitlines()[-1])
    assert report["failures"] == []
    assert report["interrupted"] == rounds


SECOND_INITIALIZE = simctl.child_prelude("gc", "json", "threading", "time", time_limit=simctl.CHILD_LIMIT) + """
unraisable = []
sys.unraisablehook = unraisable.append
function = "ZAD_FreeConnectedDevicesList"

""" + HELD_HELPERS + """


report = {"held": True, "interrupted": False}
# Registered, the session keeps the library initialised over Uninitialize;
# the next Initialize binds the same copy through a new library object and
# a new layer.
held = (w.ZAD("M"), w.ConnectedDevices())
w.Uninitialize()
assert sim.ZADSIM_IsInitialized()
assert w.Initialize(zad_dll=simctl.library_path())
# The list's finaliser runs first, then the session's.
drop_while_pressed()
for session in list(w.OpenDevices.values()):
    session.Close()
count_after_and_again()
print(json.dumps(report))
"""


def test_interrupt_while_finalisers_release_after_a_second_initialize(run_python):
    # What the session and the list hand back goes to the copy that made
    # them, bound again through new objects that have looked up nothing yet.
    result = run_python(SECOND_INITIALIZE)
    assert result.returncode == 0, result.stdout[-2000:] + result.stderr[-4000:]
    report = json.loads(result.stdout.splitlines()[-1])
    assert report["held"]
    assert report["interrupted"]
    assert report["unraisable"] == []
    for moment in ("after", "again"):
        assert report[moment] == {"liveAllocations": 0, "refusedFrees": 0, "openConnections": 0}, moment


REFUSED_IN_FINALISER = simctl.child_prelude("gc", "json", "threading", "time", time_limit=simctl.CHILD_LIMIT) + """
case = PARAMETERS
unraisable = []
sys.unraisablehook = unraisable.append

""" + HELD_HELPERS + """


report = {"held": True, "interrupted": False}
if case == "participant":
    # The creator ends the acquisition session for every connection: the
    # participant's disconnect is refused, every time.
    creator = w.ZAD("M", open_exclusively=False)
    held = w.ZAD(creator.Name, open_exclusively=False)
    creator.Close()
    function = "ZAD_Disconnect"
else:
    held = w.ZAD("M")
    function = case
    sim.ZADSIM_FailCall(function.encode(), b"", 1, 1, 1, b"refused", 7)
w.OpenDevices.pop(held.Name, None)
drop_while_pressed()
print(json.dumps(report))
"""


@pytest.mark.parametrize("case", ["participant", "ZAD_Disconnect", "ZAD_FreeConfigurationList"])
def test_interrupt_while_a_finaliser_release_call_is_refused(run_python, case):
    # The refusal's message is read without Python code, so the Ctrl-C that
    # came during the call stays pending until the finaliser is done.
    result = run_python(REFUSED_IN_FINALISER.replace("PARAMETERS", repr(case)))
    assert result.returncode == 0, result.stdout[-2000:] + result.stderr[-4000:]
    report = json.loads(result.stdout.splitlines()[-1])
    assert report == {"held": True, "interrupted": True, "unraisable": []}
