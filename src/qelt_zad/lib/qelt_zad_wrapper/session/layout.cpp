// The scan layout: where a channel or extra value sits in a scan, and how
// many values a scan holds.
#include "session/session.hpp"

#include <array>

namespace qz::session {
namespace {

// The selector and the device whose values are being counted.
class Selector {
  public:
    explicit Selector(py::object text) : text_(std::move(text)) {}

    void on_device(py::object name) { device_ = std::move(name); }

    // Whether the value named `name` is the one selected: the selector lies
    // within the name, or the name followed by the device's name starts
    // with it. An empty selector selects nothing.
    bool matches(py::handle name) const {
        if (!rt::truthy(text_)) {
            return false;
        }
        int within = PySequence_Contains(name.ptr(), text_.ptr());
        if (within < 0) {
            throw py::error_already_set();
        }
        if (within) {
            return true;
        }
        py::object qualified = rt::owned(PyNumber_Add(name.ptr(), device_.ptr()));
        return rt::truthy(rt::call_method(qualified, "startswith"_n, text_));
    }
    bool matches(const char* name) const { return matches(py::str(name)); }

  private:
    py::object text_;
    py::object device_;
};

// Walks one device's channels: each available and acquired one counts;
// the count after a channel is the answer when its number is selected.
bool count_channels(const Selector& selector, py::handle entry, Py_ssize_t channels,
                    Py_ssize_t& count) {
    for (Py_ssize_t i = 0; i < channels; ++i) {
        if (rt::truthy(item(entry, i))) {
            ++count;
        }
        if (selector.matches(py::str(std::to_string(i + 1)))) {
            return true;
        }
    }
    return false;
}

// The trigger value of a Merix or Torva, selected as Trigger or DI.
bool count_trigger(const Selector& selector, py::handle config, Py_ssize_t& count) {
    if (rt::truthy(rt::getattr(config, "Trigger"_n))) {
        ++count;
    }
    return selector.matches("Trigger") || selector.matches("DI");
}

struct Extra {
    const rt::Name* flag;
    Py_ssize_t width;
};

// The values a Cassel adds after its channels, in scan order.
bool count_cassel_extras(const Selector& selector, py::handle config, Py_ssize_t& count) {
    const std::array<Extra, 6> extras = {{
        {&"AccelerationData"_n, 3},
        {&"Counter"_n, 1},
        {&"LinkQualityInformation"_n, 1},
        {&"BatteryLevel"_n, 1},
        {&"DigitalIOs"_n, 1},
        {&"ValidationIndicator"_n, 1},
    }};
    for (const Extra& extra : extras) {
        if (rt::truthy(rt::getattr(config, *extra.flag))) {
            count += extra.width;
        }
        if (extra.flag == &"DigitalIOs"_n) {
            if (selector.matches("DigitalIOs") || selector.matches("Trigger") ||
                selector.matches("DI")) {
                return true;
            }
        } else if (selector.matches(py::handle(extra.flag->str))) {
            return true;
        }
    }
    return false;
}

} // namespace

constexpr int index_after_line = __LINE__ + 1;
py::object zad::index_after(const Call<"self", "chname">& f) {
    py::handle self = f.arg<"self">();
    py::object text;
    try {
        text = py::str(f.arg<"chname">());
    } catch (py::error_already_set&) {
        text = py::reinterpret_borrow<py::object>(f.arg<"chname">());
    }
    Selector selector(text);
    py::object available = rt::call_method(self, "GetAvailableChannels"_n);
    Py_ssize_t count = 0;
    py::object devices = rt::getattr(self, "ConfigCount"_n);
    Py_ssize_t device_count = PyNumber_AsSsize_t(devices.ptr(), PyExc_OverflowError);
    if (device_count == -1 && PyErr_Occurred()) {
        throw py::error_already_set();
    }
    for (Py_ssize_t d = 0; d < device_count; ++d) {
        selector.on_device(rt::call_method(item(rt::getattr(self, "Serials"_n), d), "decode"_n));
        py::object entry = item(available, d);
        Py_ssize_t channels = length(entry);
        py::object config = item(rt::getattr(self, "Configs"_n), d);
        py::object model = rt::getattr(config, "DeviceType"_n);
        if (equal(model, rt::getattr(f.global("C"_n), "DEVICE_TYPE_CASSEL"_n))) {
            if (count_channels(selector, entry, channels, count) ||
                count_cassel_extras(selector, config, count)) {
                return py::int_(count);
            }
        } else if (equal(model, rt::getattr(f.global("C"_n), "DEVICE_TYPE_MERIX"_n))) {
            // The Merix counter is the value of channel 1.
            if (rt::truthy(rt::getattr(config, "Counter"_n)) && selector.matches("Counter") &&
                rt::truthy(item(entry, 0))) {
                return py::int_(count + 1);
            }
            if (count_channels(selector, entry, channels, count) ||
                count_trigger(selector, config, count)) {
                return py::int_(count);
            }
        } else if (equal(model, rt::getattr(f.global("C"_n), "DEVICE_TYPE_TORVA"_n))) {
            if (count_channels(selector, entry, channels, count)) {
                return py::int_(count);
            }
            // The Torva counter adds no value: it sits before the trigger.
            if (rt::truthy(rt::getattr(config, "Counter"_n)) && selector.matches("Counter")) {
                return py::int_(count);
            }
            if (count_trigger(selector, config, count)) {
                return py::int_(count);
            }
        }
    }
    return py::int_(count);
}

constexpr int n_ch_calc_line = __LINE__ + 1;
py::object zad::n_ch_calc(const Call<"self">& f) {
    py::handle self = f.arg<"self">();
    set_attr(self, "N_ch"_n, rt::call_method(self, "IndexAfter"_n));
    py::object width = rt::getattr(self, "N_ch"_n);
    return rt::truthy(width) ? width : py::int_(0);
}

const Documentation index_after_doc = {
    "ZAD.IndexAfter", index_after_line,
    R"(The zero-based index one position after the one-based channel `chname`
in a scan: the number of values of a scan up to and including that channel.

`chname` can also be 'Counter' or 'Trigger' ('DI'), and on a Cassel also
'AccelerationData', 'LinkQualityInformation', 'BatteryLevel', 'DigitalIOs'
or 'ValidationIndicator'. Without `chname` it gives the number of values
of the whole scan, the count of configured channels. With several devices
in one session, a channel followed by a device name, as in 1TR-2008.07.01,
names that device's channel.

>>> d = ZAD("M")
>>> d.IndexAfter("4" + d.Name) == d.IndexAfter(4) == 4
True
>>> all(d.IndexAfter(name) >= 0 for name in ("Counter", "Trigger", "DI"))
True
>>> d.IndexAfter() == d.IndexAfter("") == d.N_ch_calc()
True
>>> d.Close()
)"};

const Documentation n_ch_calc_doc = {
    "ZAD.N_ch_calc", n_ch_calc_line,
    R"(The number of configured channels, the number of values one scan holds;
`N_ch` holds it after the first call.

`N_electrodes` is the number of electrodes of all devices of the
connection; depending on the configuration `N_ch` can be equal to it,
smaller or larger.

>>> d = ZAD("M")
>>> d.N_ch_calc() == d.N_ch
True
>>> d.Close()
)"};

} // namespace qz::session
