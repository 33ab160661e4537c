// The session class: its members in class-body order, and the
// documentation its methods keep in the module's `__test__`.
#include "session/definitions.hpp"
#include "session/session.hpp"

namespace qz::session {

// Builds a function object for each member first, then the class from the finished list, and binds
// it in the module last, so an exception on the way leaves `ZAD` unbound. `SERVER_IP` and
// `_config_wrap` are looked up in the module's dictionary as this runs, so both must be there
// already; a missing one raises KeyError.
void define_session(py::handle module) {
    py::dict g = py::reinterpret_borrow<py::dict>(PyModule_GetDict(module.ptr()));
    // `Body` is a template argument that no parameter can deduce, hence the explicit `template
    // operator()` at each use. Defaults cover the last parameters: GetData takes self, scanCount
    // and more, so its one-element tuple makes `more` None. Without defaults, None is passed on,
    // not an empty tuple.
    auto member = [&]<auto Body>(const char* name, py::object defaults = py::none()) {
        std::string qualname = std::string("ZAD.") + name;
        // The buffer behind `qualname` ends with this lambda call, so its pointer is good only
        // during `make_function`; `name` is a string literal at each use and may stay in the pair.
        return std::pair<const char*, py::object>(
            name, rt::make_function<Body>(module, name, qualname.c_str(), std::move(defaults)));
    };
    // The names are also how the bodies reach each other: GetData looks up `_getdata` and
    // `N_ch_calc` on the session, and `__del__` calls `Close`. `_getdata` must stay paired with
    // `zad::getdata`, which GetData checks for before it relies on counted replies.
    rt::Members members = {
        member.template operator()<zad::null_pointer>("NULL"),
        // The default server address is the one SERVER_IP holds now.
        member.template operator()<zad::init>(
            "__init__", py::make_tuple(py::none(), py::none(), py::bool_(true), g["SERVER_IP"])),
        member.template operator()<zad::set_configuration>("SetConfiguration"),
        member.template operator()<zad::get_configuration>("GetConfiguration"),
        member.template operator()<zad::get_data_info>("GetDataInfo"),
        member.template operator()<zad::n_ch_calc>("N_ch_calc"),
        member.template operator()<zad::number_of_scans_calc>("NumberOfScans_calc"),
        member.template operator()<zad::index_after>("IndexAfter", py::make_tuple(py::str(""))),
        member.template operator()<zad::get_data>("GetData", py::make_tuple(py::none())),
        member.template operator()<zad::release_waiter>("_release_waiter"),
        member.template operator()<zad::getdata>("_getdata"),
        member.template operator()<zad::get_available_channels>("GetAvailableChannels",
                                                                py::make_tuple(py::bool_(true))),
        member.template operator()<zad::get_available_digital_ios>("GetAvailableDigitalIOs"),
        member.template operator()<zad::get_async_digital_ios>("GetAsyncDigitalIOs"),
        member.template operator()<zad::set_async_digital_outputs>("SetAsyncDigitalOutputs"),
        member.template operator()<zad::get_device_information>("GetDeviceInformation"),
        member.template operator()<zad::get_impedance>("GetImpedance", py::make_tuple(py::none())),
        member.template operator()<zad::get_impedance_ex>(
            "GetImpedanceEx", py::make_tuple(py::int_(0), py::bool_(false), py::bool_(true))),
        member.template operator()<zad::get_scaling>("GetScaling"),
        member.template operator()<zad::calibrate>("Calibrate"),
        member.template operator()<zad::set_scaling>("SetScaling"),
        member.template operator()<zad::reset_scaling>("ResetScaling"),
        member.template operator()<zad::get_network_channel>("GetNetworkChannel"),
        member.template operator()<zad::get_factory_scaling>("GetFactoryScaling"),
        member.template operator()<zad::get_supported_sampling_rates>("GetSupportedSamplingRates"),
        member.template operator()<zad::get_bandpass_filters>("GetBandpassFilters"),
        member.template operator()<zad::get_notch_filters>("GetNotchFilters"),
        member.template operator()<zad::get_supported_sensitivities>("GetSupportedSensitivities"),
        member.template operator()<zad::get_supported_network_channels>(
            "GetSupportedNetworkChannels"),
        member.template operator()<zad::get_supported_input_sources>("GetSupportedInputSources"),
        member.template operator()<zad::get_channel_names>("GetChannelNames"),
        member.template operator()<zad::set_network_channel>("SetNetworkChannel"),
        member.template operator()<zad::close>("Close"),
        member.template operator()<zad::finalise>("__del__"),
        member.template operator()<zad::text_form>("__str__"),
    };
    rt::bind(module, "ZAD",
             rt::make_class(module, "ZAD", "ZAD", py::make_tuple(g["_config_wrap"]), members));
}

// Collects the texts under `__test__`, the dictionary in which doctest looks for further examples,
// so the `>>>` lines in them can be run as tests. A new Documentation object takes part only once
// its address is in the list below.
void bind_documentation(py::handle module) {
    py::dict entries;
    for (const Documentation* doc :
         {&find_doc, &get_data_info_doc, &n_ch_calc_doc, &index_after_doc, &get_data_doc,
          &get_impedance_doc, &get_impedance_ex_doc, &get_bandpass_filters_doc,
          &get_notch_filters_doc}) {
        std::string key = std::string(doc->qualname) + " (line " + std::to_string(doc->line) + ")";
        entries[py::str(key)] = py::str(doc->text);
    }
    // Bound only once filled, so a text that fails to convert (`py::str` expects UTF-8) leaves no
    // partial dictionary in the module.
    rt::bind(module, "__test__", entries);
}

} // namespace qz::session
