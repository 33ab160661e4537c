"""One round of a session's whole life, shared by the long-run tests and
bench/bench_long_run.py: open, configure, acquire blocks with a callback,
query, close.

The devices are small ones added through the simulator's control API, so
a round stays short; the simulator should run as fast as it can (pacing 0)
so that acquisition does not wait for scans.
"""

# name, model, channels. The Cassel reports 256 Hz among its rates so that
# it can acquire together with the others in the mixed session.
DEVICES = [("LR-TV", 1, 8), ("LR-MX", 2, 8), ("LR-CS", 3, 8)]
SESSIONS = ["LR-TV", "LR-MX", "LR-CS", "LR-TV,LR-MX,LR-CS"]
COMMON_RATE = 256
SCANS = 8
BLOCKS = 3


def add_devices(sim_lib, ffi):
    """Adds the devices of DEVICES to the simulator (control API `sim_lib`)."""
    for name, model, channels in DEVICES:
        assert sim_lib.ZADSIM_AddDevice(name.encode(), model, channels, ffi.NULL, 0) == 0
    rates = ffi.new("uint32_t[]", [250, 500, COMMON_RATE])
    assert sim_lib.ZADSIM_SetSupportedSamplingRates(b"LR-CS", rates, ffi.NULL, 3) == 0


def one_round(w, names):
    """Opens a session on `names`, configures, acquires BLOCKS blocks of
    SCANS scans, reads a few queries and closes; returns the last block."""
    d = w.ZAD(names)
    try:
        for config in d.Configs:
            config.SamplingRate = COMMON_RATE
        d.NumberOfScans_calc()
        d.SetConfiguration()
        blocks = []

        def more(samples):
            blocks.append(samples.sum())
            return len(blocks) < BLOCKS

        last = d.GetData(SCANS, more)
        assert len(blocks) == BLOCKS and last.shape == (SCANS, d.N_ch)
        # Queries every model answers. GetConfiguration stays out: each call
        # takes a new list from the library, and Close hands back only the
        # newest.
        assert len(d.GetSupportedSamplingRates()) == d.ConfigCount
        assert len(d.GetDeviceInformation()) == d.ConfigCount
        assert len(d.GetAvailableChannels()) == d.ConfigCount
        d.GetBandpassFilters()
        d.GetScaling()
        d.GetDataInfo(SCANS)
        return last
    finally:
        d.Close()
