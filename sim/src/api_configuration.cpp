// Reading, changing and freeing the session's device configurations.
#include "call.hpp"
#include "configuration.hpp"
#include "events.hpp"

#include <cstring>

using namespace zadsim;

namespace {

// The sampling rate a caller's model record asks for; each model keeps it
// in a field of its own.
std::uint32_t record_rate(Model model, const void* record) {
    // The cast follows model, so record must really be of that model's type. ZAD_SetConfiguration
    // calls this only after the entry's device type, its pointer and its contents have passed
    // their checks.
    switch (model) {
    case Model::Torva:
        return static_cast<const ZAD_TORVA_CONFIGURATION*>(record)->SampleRate;
    case Model::Merix:
        return static_cast<const ZAD_MERIX_CONFIGURATION*>(record)->SamplingRate;
    case Model::Cassel:
        return static_cast<const ZAD_CASSEL_CONFIGURATION*>(record)->SamplingRate;
    }
    // Reached only by a value outside the three models. The switch has no default label, so a
    // compiler that warns about unhandled enumerators can point out a newly added model.
    return 0;
}

// No scalar type needs a stricter alignment than this, so a record made of ordinary fields can
// begin at any multiple of it, whichever the model.
constexpr std::size_t record_alignment = alignof(std::max_align_t);

// Rounds up to the next multiple of record_alignment. With an alignment of 16, 17 becomes (17 +
// 15) / 16 * 16 = 32, while 16 and 0 stay as they are.
std::size_t aligned(std::size_t bytes) {
    return (bytes + record_alignment - 1) / record_alignment * record_alignment;
}

} // namespace

extern "C" {

ZADCLIENTAPI_API ZAD_RESULT ZAD_SetConfiguration(ZAD_HANDLE connectionHandle,
                                                 ZAD_CONFIGURATION_BASE* deviceConfigurations,
                                                 size_t deviceConfigurationsCount) {
    // All checks come first and all changes after them, so a problem with one device leaves every
    // device configured as before. Keep any new check ahead of the apply_record loop.
    return creator_call(
        Fn::ZAD_SetConfiguration,
        {connectionHandle, present(deviceConfigurations), deviceConfigurationsCount},
        connectionHandle, "only the session's creator may configure its devices",
        [&](Call& call, Connection& connection, Session& session) {
            if (!deviceConfigurations) {
                return call.fail(ZAD_ERROR_INVALID_PARAMETER,
                                 "deviceConfigurations must not be null");
            }
            if (session.acquiring) {
                return call.fail(ZAD_ERROR_INVALID_ACQUISITION_STATE,
                                 "the configuration cannot change while acquiring");
            }
            // Partial updates are not possible: the list needs one entry per device, and the loop
            // below matches entry i with device i only, so the order must be the session's too.
            if (deviceConfigurationsCount != session.devices.size()) {
                return call.fail(ZAD_ERROR_INVALID_CONFIGURATION,
                                 cat("the session has ", session.devices.size(), " devices, but ",
                                     deviceConfigurationsCount, " configurations were given"));
            }
            std::vector<const void*> records;
            for (std::size_t i = 0; i < session.devices.size(); ++i) {
                const Device& device = *session.devices[i];
                ZAD_CONFIGURATION_BASE base;
                // Only the base record is copied. The model record behind its Configuration
                // pointer is read in place until apply_record is done, so the caller must keep it
                // valid and unchanged during the call.
                std::memcpy(&base, &deviceConfigurations[i], sizeof base);
                const std::string name = bounded(base.DeviceInfo.Name, DEVICE_NAME_LENGTH_MAX);
                if (name != device.name) {
                    return call.fail(ZAD_ERROR_INVALID_CONFIGURATION,
                                     cat("configuration ", i, " names device ", printable(name),
                                         ", but device ", i, " of the session is ",
                                         printable(device.name)));
                }
                // Has to come before check_record and record_rate: the model record is an untyped
                // pointer, and this comparison is what ties its layout to the device's model. The
                // cast requires Model and ZAD_DEVICE_TYPE to use the same numbers.
                if (base.DeviceInfo.DeviceType != static_cast<ZAD_DEVICE_TYPE>(device.model)) {
                    return call.fail(ZAD_ERROR_INVALID_CONFIGURATION,
                                     cat("configuration ", i, " has device type ",
                                         static_cast<unsigned>(base.DeviceInfo.DeviceType),
                                         ", but device ", printable(device.name), " is a ",
                                         model_name(device.model)));
                }
                if (!base.Configuration) {
                    return call.fail(ZAD_ERROR_INVALID_CONFIGURATION,
                                     cat("configuration ", i, " has no model record"));
                }
                if (auto problem = check_record(device, base.Configuration)) {
                    return call.fail(problem->code, problem->message);
                }
                records.push_back(base.Configuration);
            }
            // Each rate is compared with that of device 0. For 500, 500 and 1000 Hz the third
            // device is refused, and the message names it together with the first.
            std::uint32_t first_rate = 0;
            for (std::size_t i = 0; i < records.size(); ++i) {
                const std::uint32_t rate = record_rate(session.devices[i]->model, records[i]);
                if (i == 0) {
                    first_rate = rate;
                } else if (rate != first_rate) {
                    return call.fail(
                        ZAD_ERROR_INCOMPATIBLE_CONFIGURATIONS,
                        cat("devices acquire together, so all need the same sampling rate: ",
                            printable(session.devices[0]->name), " has ", first_rate, " Hz, ",
                            printable(session.devices[i]->name), " has ", rate, " Hz"));
                }
            }
            // The first change to the session; nothing after this point returns a failure.
            for (std::size_t i = 0; i < records.size(); ++i) {
                apply_record(*session.devices[i], records[i]);
            }
            // Raised once for the session and only after the last device has its new record, so
            // that no one is told of a half-applied set.
            notify(call, &session, Event::ConfigurationChanged, connection.handle);
            return call.ok();
        });
}

ZADCLIENTAPI_API ZAD_RESULT ZAD_GetConfiguration(ZAD_HANDLE connectionHandle,
                                                 ZAD_CONFIGURATION_BASE** deviceConfigurations,
                                                 size_t* deviceConfigurationsCount) {
    return connection_call(
        Fn::ZAD_GetConfiguration,
        {connectionHandle, present(deviceConfigurations), on_entry(deviceConfigurationsCount)},
        connectionHandle, [&](Call& call, Connection& connection) {
            if (!deviceConfigurations || !deviceConfigurationsCount) {
                return call.fail(
                    ZAD_ERROR_INVALID_PARAMETER,
                    "deviceConfigurations and deviceConfigurationsCount must not be null");
            }
            const auto& devices = connection.session->devices;
            const std::size_t n = devices.size();
            // The model records follow the base records in the same block.
            std::vector<std::size_t> offsets;
            // This pass only works out the layout, rounding each part up so that the next one
            // starts aligned. Suppose an alignment of 16, base records of 40 bytes in total and
            // model records of 100 and 50 bytes: the offsets are 48 and 160, and the block takes
            // 224 bytes.
            std::size_t bytes = aligned(n * sizeof(ZAD_CONFIGURATION_BASE));
            for (const Device* device : devices) {
                offsets.push_back(bytes);
                bytes += aligned(record_size(device->model));
            }
            // Everything sits in one allocation, so the caller has one list to free and no model
            // record is freed by itself.
            auto* block = static_cast<unsigned char*>(
                call.lib.allocations.allocate(ListKind::Configurations, n, bytes));
            auto* bases = reinterpret_cast<ZAD_CONFIGURATION_BASE*>(block);
            for (std::size_t i = 0; i < n; ++i) {
                const Device& device = *devices[i];
                store_text(bases[i].DeviceInfo.Name, DEVICE_NAME_LENGTH_MAX, device.name);
                bases[i].DeviceInfo.DeviceType = static_cast<ZAD_DEVICE_TYPE>(device.model);
                // Points into the same block, so it is good only until the list is freed. The
                // record is a snapshot: later changes to the device do not show in it, and edits
                // to it reach the device only through ZAD_SetConfiguration.
                bases[i].Configuration = block + offsets[i];
                std::memcpy(block + offsets[i], record_of(device), record_size(device.model));
            }
            *deviceConfigurations = bases;
            *deviceConfigurationsCount = n;
            return call.ok();
        });
}

ZADCLIENTAPI_API ZAD_RESULT ZAD_FreeConfigurationList(ZAD_CONFIGURATION_BASE** deviceConfigurations,
                                                      size_t deviceConfigurationsCount) {
    // Names the same ListKind that ZAD_GetConfiguration allocated with. The count is passed again,
    // so the caller has to keep it along with the pointer.
    return free_list(Fn::ZAD_FreeConfigurationList, ListKind::Configurations, deviceConfigurations,
                     deviceConfigurationsCount, "deviceConfigurations", "configurations",
                     "configuration list");
}

} // extern "C"
