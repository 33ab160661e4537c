"""The scan layout of a session: where a channel or extra value sits in a
scan (IndexAfter) and how many values a scan holds (N_ch_calc), counted
from the in-memory configuration and the devices' channel availability."""

import pytest


def defaults(d):
    pass


def channel_2_off(d):
    d.Channels[1].Acquire = 0


def counter_and_trigger(d):
    d.Counter = 1
    d.Trigger = 1


def trigger(d):
    d.Trigger = 1


def counter(d):
    d.Counter = 1


def counter_but_channel_1_off(d):
    d.Counter = 1
    d.Channels[0].Acquire = 0


def eight_channels(d):
    for channel in d.Channels[8:]:
        channel.Acquire = 0


def eight_channels_acceleration_counter(d):
    eight_channels(d)
    d.AccelerationData = 1
    d.Counter = 1


def eight_channels_counter_digital_validation(d):
    eight_channels(d)
    d.Counter = 1
    d.DigitalIOs = 1
    d.ValidationIndicator = 1


def second_counter(d):
    d.Configs[1].Counter = 1


def nothing_acquired(d):
    for channel in d.Channels:
        channel.Acquire = 0


SELECTIONS = [
    # One Torva, 16 channels acquired.
    ("TV-0001", defaults, "4", 4),
    ("TV-0001", defaults, 4, 4),
    ("TV-0001", defaults, "0", 10),  # the first channel number holding a 0
    ("TV-0001", defaults, "4TV-0001", 4),
    ("TV-0001", defaults, b"4", 16),  # the text "b'4'" selects nothing
    ("TV-0001", defaults, "DigitalIOs", 16),
    ("TV-0001", channel_2_off, "4", 3),
    ("TV-0001", channel_2_off, "2", 1),
    ("TV-0001", counter_and_trigger, "Counter", 16),
    ("TV-0001", counter_and_trigger, "Trigger", 17),
    ("TV-0001", counter_and_trigger, "DI", 17),
    ("TV-0001", trigger, "Counter", 17),
    # One Merix, 64 channels acquired.
    ("MX-0001", counter, "Counter", 1),
    ("MX-0001", counter_but_channel_1_off, "Counter", 63),
    ("MX-0001", defaults, "Counter", 64),
    ("MX-0001", trigger, "Trigger", 65),
    ("MX-0001", trigger, "DI", 65),
    ("MX-0001", trigger, "64", 64),
    ("MX-0001", defaults, "Trigger", 64),
    # One Cassel with 8 of its channels acquired.
    ("CS-0001", eight_channels_acceleration_counter, "AccelerationData", 11),
    ("CS-0001", eight_channels_acceleration_counter, "Data", 11),
    ("CS-0001", eight_channels_acceleration_counter, "Counter", 12),
    ("CS-0001", eight_channels_acceleration_counter, "BatteryLevel", 12),
    ("CS-0001", eight_channels_acceleration_counter, "8", 8),
    ("CS-0001", eight_channels_counter_digital_validation, "LinkQualityInformation", 9),
    ("CS-0001", eight_channels_counter_digital_validation, "DigitalIOs", 10),
    ("CS-0001", eight_channels_counter_digital_validation, "Trigger", 10),
    ("CS-0001", eight_channels_counter_digital_validation, "DI", 10),
    ("CS-0001", eight_channels_counter_digital_validation, "ValidationIndicator", 11),
    # Two devices: a device name after the selector picks one of them.
    ("TV-0001,TV-0002", defaults, "4", 4),
    ("TV-0001,TV-0002", defaults, "4TV-0001", 4),
    ("TV-0001,TV-0002", defaults, "4TV-0002", 20),
    ("TV-0001,TV-0002", defaults, "4TV", 4),
    ("TV-0001,TV-0002", defaults, "16TV-0002", 32),
    ("TV-0001,MX-0001", second_counter, "Counter", 17),
    ("TV-0001,MX-0001", second_counter, "CounterMX-0001", 17),
    ("TV-0001,MX-0001", defaults, "1MX", 17),
    # Channel 1 followed by the name 2B reads as 12.
    ("2B", defaults, "12", 1),
]


@pytest.mark.parametrize(
    "names,setup,selector,expected",
    SELECTIONS,
    ids=[f"{names}-{setup.__name__}-{selector!r}" for names, setup, selector, _ in SELECTIONS],
)
def test_index_after(initialised, more_devices, open_session, sim, names, setup, selector, expected):
    d = open_session(names)
    setup(d)
    assert d.IndexAfter(selector) == expected
    # Counted from memory: nothing is sent.
    assert "ZAD_SetConfiguration" not in sim.calls()


WIDTHS = [
    ("TV-0001", defaults, 16),
    ("TV-0001", counter_and_trigger, 17),  # the Torva counter adds no value
    ("MX-0001", counter, 64),
    ("MX-0001", trigger, 65),
    ("CS-0001", eight_channels_acceleration_counter, 12),
    ("CS-0001", eight_channels_counter_digital_validation, 11),
    ("TV-0001,MX-0001,CS-0001", defaults, 112),
    ("TV-0001", nothing_acquired, 0),
]


@pytest.mark.parametrize(
    "names,setup,width",
    WIDTHS,
    ids=[f"{names}-{setup.__name__}" for names, setup, _ in WIDTHS],
)
def test_width(initialised, open_session, names, setup, width):
    d = open_session(names)
    setup(d)
    assert d.IndexAfter() == d.IndexAfter("") == d.IndexAfter("no such value") == width
    assert d.N_ch_calc() == width and d.N_ch == width


def test_each_count_asks_for_the_availability(initialised, open_session, sim):
    d = open_session("TV-0001,MX-0001,CS-0001")
    sim.lib.ZADSIM_ClearLog()
    assert d.IndexAfter("1") == 1
    d.N_ch_calc()
    assert sim.calls() == ["ZAD_MERIX_GetAvailableChannels", "ZAD_CASSEL_GetAvailableChannels"] * 2


def test_width_kept_when_the_availability_fails(initialised, open_session, sim):
    d = open_session("MX-0001")
    assert d.N_ch_calc() == 64
    d.Channels[1].Acquire = 0
    sim.fail("ZAD_MERIX_GetAvailableChannels", message=b"board gone")
    with pytest.raises(initialised.ZADError, match="board gone"):
        d.N_ch_calc()
    assert d.N_ch == 64
