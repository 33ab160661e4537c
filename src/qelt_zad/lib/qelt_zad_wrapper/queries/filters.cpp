// The band-pass and notch filters each device offers, as plain dicts that
// carry their position in the device's list: the index a channel
// configuration selects a filter by.
#include "session/session.hpp"

#include <array>

namespace qz::session {
namespace {

// A model and its function listing one kind of filter.
struct FilterCall {
    // Both pointers are borrowed. They refer to the objects behind the `_n` literals, which must
    // outlive the table.
    const rt::Name* model;
    const rt::Name* function;
};

using FilterCalls = std::array<FilterCall, 3>;

// `x.update(d)`, or `x` where that gives nothing true.
py::object update(py::handle x, py::handle d) {
    // `dict.update` returns None, so for a plain dict the result is `x` itself, already changed in
    // place. Only an `update` that returns something true has its own result used instead.
    py::object value = rt::call_method(x, "update"_n, d);
    return rt::truthy(value) ? value : py::reinterpret_borrow<py::object>(x);
}

// The device's filters in the library's order, each a dict of its fields
// and then `index_key`, its position.
py::list filter_dicts(const rt::Frame& f, py::handle self, const Device& device,
                      const rt::Name& function, const rt::Name& index_key) {
    // The index is counted here and not read from the library, so it is right only while the list
    // is walked in the order received, with no entry skipped or sorted. The third filter gets
    // index 2.
    py::object filters = counted_list(f, self, device, function, "ZAD_FILTER_INFO");
    py::list dicts;
    Py_ssize_t i = 0;
    for (py::handle filter : filters) {
        py::object fields =
            rt::call_method(rt::call(f.global("_ffi_struct_wrap"_n), filter), "_to_python"_n);
        py::dict index;
        index[index_key] = py::int_(i);
        // The position is merged in after the record's own fields, so it would win over a field
        // with the same name.
        dicts.append(update(fields, index));
        ++i;
    }
    return dicts;
}

// Shared by both filter queries, which differ only in their table of calls and in the key for the
// index. A session with a Torva, an unknown model and a Cassel gives a list, None and a list, in
// that order.
py::object filters_of_each_device(const rt::Frame& f, py::handle self, const FilterCalls& calls,
                                  const rt::Name& index_key) {
    py::list result;
    for_each_device(f, self, [&](const Device& device) {
        for (const FilterCall& call : calls) {
            if (device.is(f, *call.model)) {
                result.append(filter_dicts(f, self, device, *call.function, index_key));
                // Leaves the lambda for this device only; the walk goes on with the next one.
                // Without it, the None below would be appended as well and shift all later
                // entries.
                return;
            }
        }
        // A device of no known model has no list to ask for; None keeps the
        // result in step with the session's devices.
        result.append(py::none());
    });
    return result;
}

} // namespace

// Holds the line on which the definition below starts, for the documentation entry further down.
// The two must stay directly next to each other: even a comment between them would make the number
// wrong.
constexpr int get_bandpass_filters_line = __LINE__ + 1;
py::object zad::get_bandpass_filters(const Call<"self">& f) {
    return filters_of_each_device(f, f.arg<"self">(),
                                  {{
                                      {&"DEVICE_TYPE_TORVA"_n, &"ZAD_TORVA_GetBandpassFilters"_n},
                                      {&"DEVICE_TYPE_MERIX"_n, &"ZAD_MERIX_GetBandpassFilters"_n},
                                      {&"DEVICE_TYPE_CASSEL"_n, &"ZAD_CASSEL_GetBandpassFilters"_n},
                                  }},
                                  "BandpassFilterIndex"_n);
}

// As with the band-pass constant, nothing may come between this and the definition it counts to.
constexpr int get_notch_filters_line = __LINE__ + 1;
py::object zad::get_notch_filters(const Call<"self">& f) {
    return filters_of_each_device(f, f.arg<"self">(),
                                  {{
                                      {&"DEVICE_TYPE_TORVA"_n, &"ZAD_TORVA_GetNotchFilters"_n},
                                      {&"DEVICE_TYPE_MERIX"_n, &"ZAD_MERIX_GetNotchFilters"_n},
                                      {&"DEVICE_TYPE_CASSEL"_n, &"ZAD_CASSEL_GetNotchFilters"_n},
                                  }},
                                  "NotchFilterIndex"_n);
}

// The raw string is kept character for character, line breaks and examples included, up to the
// closing bracket and quote. The example unpacks with `(filters,)`, which works only for a session
// with exactly one device.
const Documentation get_bandpass_filters_doc = {
    "ZAD.GetBandpassFilters", get_bandpass_filters_line,
    R"(The band-pass filters each device offers: a list with one entry per
device, in the session's device order, each a list of dicts with the keys
TypeId, Order, SamplingRate, LowerCutoffFrequency, UpperCutoffFrequency
and BandpassFilterIndex, the filter's position in its device's list.

A filter is valid for one sampling rate only. To filter a channel, pick
a filter whose SamplingRate is the rate configured for its device, write
its BandpassFilterIndex into the channel's BandpassFilterIndex (-1 filters
nothing) and send the configuration with SetConfiguration.

>>> d = ZAD("T")
>>> (filters,) = d.GetBandpassFilters()
>>> usable = [x for x in filters if x["SamplingRate"] == d.SamplingRate]
>>> d.Channels[0].BandpassFilterIndex = usable[0]["BandpassFilterIndex"]
>>> d.SetConfiguration()
>>> d.Close()
)"};

// The comparison in the example is strict on both sides: a filter from 48 to 52 is taken as the
// mains filter, one whose lower edge is exactly 50 is not.
const Documentation get_notch_filters_doc = {
    "ZAD.GetNotchFilters", get_notch_filters_line,
    R"(The notch filters each device offers: a list with one entry per device,
in the session's device order, each a list of dicts with the keys TypeId,
Order, SamplingRate, LowerCutoffFrequency, UpperCutoffFrequency and
NotchFilterIndex, the filter's position in its device's list.

A filter is valid for one sampling rate only. To filter a channel, pick
a filter whose SamplingRate is the rate configured for its device, write
its NotchFilterIndex into the channel's NotchFilterIndex (-1 filters
nothing) and send the configuration with SetConfiguration.

>>> d = ZAD("M")
>>> (filters,) = d.GetNotchFilters()
>>> mains = [x for x in filters if x["SamplingRate"] == d.SamplingRate
...          and x["LowerCutoffFrequency"] < 50 < x["UpperCutoffFrequency"]]
>>> for channel in d.Channels:
...     channel.NotchFilterIndex = mains[0]["NotchFilterIndex"]
>>> d.SetConfiguration()
>>> d.Close()
)"};

} // namespace qz::session
