// The names under which the records of one amplifier model also answer to
// the field names of the other models' records, and the short names of the
// trigger input, by record type name. Each alias names a field that its
// record type declares.
#include "marshal/definitions.hpp"
#include "runtime/python.hpp"

#include <initializer_list>
#include <utility>

namespace qz::marshal {
namespace {

using Aliases = std::initializer_list<std::pair<const char*, const char*>>;

py::dict aliases(Aliases entries) {
    py::dict row;
    for (const auto& [alias, field] : entries) {
        row[alias] = field;
    }
    return row;
}

} // namespace

void bind_name_maps(py::handle module) {
    py::dict maps;
    maps["ZAD_TORVA_CONFIGURATION"] = aliases({
        {"SamplingRate", "SampleRate"},
        {"Counter", "CounterEnabled"},
        {"Trigger", "TriggerEnabled"},
        {"DI", "TriggerEnabled"},
    });
    maps["ZAD_MERIX_CONFIGURATION"] = aliases({
        {"SampleRate", "SamplingRate"},
        {"Counter", "CounterEnabled"},
        {"TriggerEnabled", "TriggerLinesEnabled"},
        {"Trigger", "TriggerLinesEnabled"},
        {"DI", "TriggerLinesEnabled"},
    });
    maps["ZAD_CASSEL_CONFIGURATION"] = aliases({
        {"SampleRate", "SamplingRate"},
        {"Trigger", "DigitalIOs"},
        {"TriggerEnabled", "DigitalIOs"},
        {"DI", "DigitalIOs"},
    });
    maps["ZAD_TORVA_CHANNEL_CONFIGURATION"] = aliases({
        {"Enabled", "Acquire"},
        {"ReferenceChannel", "BipolarChannel"},
    });
    maps["ZAD_MERIX_CHANNEL_CONFIGURATION"] = aliases({
        {"Enabled", "Acquire"},
        {"BipolarChannel", "ReferenceChannel"},
    });
    maps["ZAD_CASSEL_CHANNEL_CONFIGURATION"] = aliases({
        {"Acquire", "Enabled"},
        {"ReferenceChannel", "BipolarChannel"},
    });
    maps["ZAD_TORVA_SCALING"] = aliases({{"Factor", "ScalingFactor"}});
    rt::bind(module, "name_maps", maps);
}

} // namespace qz::marshal
