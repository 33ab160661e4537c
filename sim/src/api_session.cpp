// Library set-up, device listing, connections and roles.
#include "call.hpp"
#include "events.hpp"

#include <algorithm>

using namespace zadsim;

namespace {

// Formats an endpoint as address and port for error messages. The address goes through printable
// because its bytes come straight from the caller.
std::string endpoint_text(const ZAD_ENDPOINT& endpoint) {
    return cat(printable(bounded(endpoint.IpAddress, IP_ADDRESS_LENGTH_MAX)), ":", endpoint.Port);
}

// An empty result means the failure is already recorded in the call, so a caller returns
// call.result() at once and adds no message of its own. A found service is the index that
// Device::service is compared with.
std::optional<std::size_t> service_of(Call& call, const ZAD_ENDPOINT& destination) {
    auto service = find_service(call.lib, bounded(destination.IpAddress, IP_ADDRESS_LENGTH_MAX),
                                destination.Port);
    if (!service) {
        call.fail(ZAD_ERROR_INVALID_ENDPOINT,
                  cat("no device service answers at ", endpoint_text(destination)));
    }
    return service;
}

// A session's connections can outlive a Session object only here, so the
// handles are collected before the session goes.
void end_whole_session(Call& call, Session* session, ZAD_HANDLE leaving) {
    // Notification has to come first, because end_session takes the session apart and notify still
    // needs it.
    notify(call, session, Event::CreatorDied, leaving);
    end_session(call.lib, session);
}

constexpr std::size_t names_limit = 1024; // more names than any service could list

} // namespace

extern "C" {

ZADCLIENTAPI_API void ZAD_Initialize() {
    // There is no enter() here: it refuses calls while the library is uninitialised, which is the
    // very state this function ends.
    Call call(Fn::ZAD_Initialize, {});
    ++call.lib.counters.initializeCalls;
    // A flag, not a reference count: after two calls to ZAD_Initialize, a single ZAD_Uninitialize
    // leaves the library uninitialised.
    call.lib.initialised = true;
    call.ok();
}

ZADCLIENTAPI_API void ZAD_Uninitialize() {
    Call call(Fn::ZAD_Uninitialize, {});
    ++call.lib.counters.uninitializeCalls;
    // Since enter() is skipped here as well, a call without a matching ZAD_Initialize has to be
    // counted by hand. It still reports success.
    if (!call.lib.initialised) {
        ++call.lib.counters.callsOutsideInitialized;
    }
    call.lib.initialised = false;
    call.ok();
}

ZADCLIENTAPI_API ZAD_RESULT ZAD_GetConnectedDevices(ZAD_ENDPOINT destinationEndpoint,
                                                    ZAD_ENDPOINT localEndpoint,
                                                    ZAD_DEVICE_CONNECTION_INFO** connectedDevices,
                                                    size_t* connectedDevicesCount) {
    Call call(Fn::ZAD_GetConnectedDevices,
              {destinationEndpoint.Port, localEndpoint.Port, present(connectedDevices),
               on_entry(connectedDevicesCount)});
    // Runs before the argument checks, so an uninitialised library or a failure rule takes
    // precedence over a null pointer.
    if (!call.enter()) {
        return call.result();
    }
    if (!connectedDevices || !connectedDevicesCount) {
        return call.fail(ZAD_ERROR_INVALID_PARAMETER,
                         "connectedDevices and connectedDevicesCount must not be null");
    }
    const auto service = service_of(call, destinationEndpoint);
    if (!service) {
        return call.result();
    }
    std::vector<const Device*> listed;
    for (const auto& device : call.lib.devices) {
        // Devices of other services are left out, whether or not they are in a session.
        if (device->service == *service) {
            listed.push_back(device.get());
        }
    }
    // One entry per device; the device records follow the entries in the same block.
    const std::size_t n = listed.size();
    const std::size_t entries_bytes = n * sizeof(ZAD_DEVICE_CONNECTION_INFO);
    // A single block means a single pointer to free. With n = 2, the two entries come first and
    // the two device records start at 2 * sizeof(ZAD_DEVICE_CONNECTION_INFO). With no devices the
    // call still succeeds, with a count of 0.
    auto* block = static_cast<unsigned char*>(call.lib.allocations.allocate(
        ListKind::ConnectedDevices, n, entries_bytes + n * sizeof(ZAD_DEVICE_INFO)));
    auto* entries = reinterpret_cast<ZAD_DEVICE_CONNECTION_INFO*>(block);
    auto* infos = reinterpret_cast<ZAD_DEVICE_INFO*>(block + entries_bytes);
    for (std::size_t i = 0; i < n; ++i) {
        store_text(infos[i].Name, DEVICE_NAME_LENGTH_MAX, listed[i]->name);
        infos[i].DeviceType = static_cast<ZAD_DEVICE_TYPE>(listed[i]->model);
        entries[i].InUse = listed[i]->session != nullptr;
        entries[i].ConnectedDevicesLength = 1;
        // Points into the same block, so these records live just as long as the list itself.
        entries[i].ConnectedDevices = &infos[i];
    }
    *connectedDevices = entries;
    *connectedDevicesCount = n;
    return call.ok();
}

ZADCLIENTAPI_API ZAD_RESULT ZAD_FreeConnectedDevicesList(
    ZAD_DEVICE_CONNECTION_INFO** connectedDevices, size_t connectedDevicesCount) {
    // The list kind must be the one ZAD_GetConnectedDevices passes to allocate.
    return free_list(Fn::ZAD_FreeConnectedDevicesList, ListKind::ConnectedDevices, connectedDevices,
                     connectedDevicesCount, "connectedDevices", "entries",
                     "connected-devices list");
}

// Either joins the session that already holds exactly these devices or creates a new one. All
// checks come before the first change to shared state, so a refused call claims no device and
// issues no handle.
ZADCLIENTAPI_API ZAD_RESULT ZAD_Connect(ZAD_ENDPOINT destinationEndpoint,
                                        ZAD_ENDPOINT localEndpoint,
                                        char (*deviceNames)[DEVICE_NAME_LENGTH_MAX],
                                        size_t deviceNamesCount, BOOL openExclusively,
                                        ZAD_HANDLE* connectionHandle, BOOL* isCreator) {
    Call call(Fn::ZAD_Connect,
              {destinationEndpoint.Port, localEndpoint.Port, present(deviceNames), deviceNamesCount,
               openExclusively, present(connectionHandle), present(isCreator)});
    std::vector<std::string> names;
    // Names are read ahead of enter() because failure rules can be tied to a device. With a null
    // pointer or a count above the limit nothing is read; those cases get their own errors further
    // down, after enter().
    if (deviceNames && deviceNamesCount <= names_limit) {
        for (std::size_t i = 0; i < deviceNamesCount; ++i) {
            names.push_back(bounded(deviceNames[i], DEVICE_NAME_LENGTH_MAX));
        }
    }
    // The first name goes into the call log, while the whole list is matched against the failure
    // rules.
    if (!call.enter(names.empty() ? std::string_view{} : std::string_view(names.front()), names)) {
        return call.result();
    }
    if (!deviceNames || !connectionHandle || !isCreator) {
        return call.fail(ZAD_ERROR_INVALID_PARAMETER,
                         "deviceNames, connectionHandle and isCreator must not be null");
    }
    if (deviceNamesCount == 0 || deviceNamesCount > names_limit) {
        return call.fail(ZAD_ERROR_INVALID_DEVICE_LIST, cat("a session needs 1 to ", names_limit,
                                                            " devices, not ", deviceNamesCount));
    }
    const auto service = service_of(call, destinationEndpoint);
    if (!service) {
        return call.result();
    }
    std::vector<Device*> devices;
    // Keeps the caller's order, which matters for the comparison with an existing session below.
    for (const std::string& name : names) {
        Device* device = find_device(call.lib, name);
        if (!device || device->service != *service) {
            return call.fail(ZAD_ERROR_INVALID_DEVICE,
                             cat("device ", printable(name), " is not connected to ",
                                 endpoint_text(destinationEndpoint)));
        }
        if (std::find(devices.begin(), devices.end(), device) != devices.end()) {
            return call.fail(ZAD_ERROR_INVALID_DEVICE_LIST,
                             cat("device ", printable(name), " is listed twice"));
        }
        devices.push_back(device);
    }
    // Looking at the first device is enough: a session with an equal list must contain it.
    Session* session = devices.front()->session;
    bool creating = false;
    // Vector equality includes order and length. If a session holds A and B, a request for A and B
    // joins it, but A alone, or B and A, falls to the other branch and is refused as in use.
    if (session && session->devices == devices) {
        if (session->exclusive) {
            return call.fail(ZAD_ERROR_DEVICE_ALREADY_IN_USE,
                             cat("device ", printable(names.front()),
                                 " is already in use by an exclusive session"));
        }
    } else {
        // The whole list is tested before any device is claimed, so a conflict on the last one
        // leaves the earlier ones free.
        for (const Device* device : devices) {
            if (device->session) {
                return call.fail(ZAD_ERROR_DEVICE_ALREADY_IN_USE,
                                 cat("device ", printable(device->name), " is already in use"));
            }
        }
        auto created = std::make_unique<Session>();
        created->devices = devices;
        created->exclusive = openExclusively != 0;
        // The raw pointer is taken before the move; lib.sessions owns the object from then on, and
        // devices and connections merely refer to it.
        session = created.get();
        call.lib.sessions.push_back(std::move(created));
        for (Device* device : devices) {
            device->session = session;
        }
        creating = true;
    }
    const ZAD_HANDLE handle = issue_handle(call.lib);
    // Joining leaves the creator alone, even when it is 0 because the former creator stepped down.
    // A joiner has to call ZAD_BecomeCreator to take the role.
    if (creating) {
        session->creator = handle;
    }
    Connection& connection = call.lib.connections[handle];
    connection.handle = handle;
    connection.session = session;
    *connectionHandle = handle;
    *isCreator = creating ? 1 : 0;
    return call.ok();
}

ZADCLIENTAPI_API ZAD_RESULT ZAD_Disconnect(ZAD_HANDLE* connectionHandle) {
    Call call(Fn::ZAD_Disconnect, {on_entry(connectionHandle)});
    // With no handle to look up, enter() is called directly; otherwise call.connection() runs it.
    if (!connectionHandle) {
        if (!call.enter()) {
            return call.result();
        }
        return call.fail(ZAD_ERROR_INVALID_PARAMETER, "connectionHandle must not be null");
    }
    Connection* connection = call.connection(*connectionHandle);
    if (!connection) {
        return call.result();
    }
    Session* session = connection->session;
    // Copied because the Connection does not survive the steps below.
    const ZAD_HANDLE handle = connection->handle;
    // When the creator leaves, the session ends for its participants too.
    if (session->creator == handle) {
        end_whole_session(call, session, handle);
        return call.ok();
    }
    // Erased before the search, or the leaving connection would count as a remaining one.
    call.lib.connections.erase(handle);
    const bool last = std::none_of(call.lib.connections.begin(), call.lib.connections.end(),
                                   [&](const auto& c) { return c.second.session == session; });
    // A connected creator keeps this false, so it becomes true once the creator has stepped down
    // and the last participant leaves.
    if (last) {
        end_session(call.lib, session);
    }
    return call.ok();
}

ZADCLIENTAPI_API ZAD_RESULT ZAD_BecomeCreator(ZAD_HANDLE participantConnectionHandle) {
    return connection_call(Fn::ZAD_BecomeCreator, {participantConnectionHandle},
                           participantConnectionHandle, [](Call& call, Connection& connection) {
                               Session* session = connection.session;
                               // Tested before the general case so that the creator itself gets
                               // the more precise message; both give the same error code.
                               if (session->creator == connection.handle) {
                                   return call.fail(
                                       ZAD_ERROR_ACCESS_DENIED,
                                       "this connection is the session's creator already");
                               }
                               // Zero marks a vacant role, which ZAD_BecomeParticipant leaves
                               // behind.
                               if (session->creator != 0) {
                                   return call.fail(ZAD_ERROR_ACCESS_DENIED,
                                                    "the session's creator is still connected");
                               }
                               session->creator = connection.handle;
                               notify(call, session, Event::NewCreator, connection.handle);
                               return call.ok();
                           });
}

ZADCLIENTAPI_API ZAD_RESULT ZAD_BecomeParticipant(ZAD_HANDLE creatorConnectionHandle) {
    return creator_call(Fn::ZAD_BecomeParticipant, {creatorConnectionHandle},
                        creatorConnectionHandle,
                        "only the session's creator can become a participant",
                        [](Call& call, Connection& connection, Session& session) {
                            // The connection and the session both stay open without a creator,
                            // until a participant takes the role or the last connection closes.
                            session.creator = 0;
                            notify(call, &session, Event::CreatorDied, connection.handle);
                            return call.ok();
                        });
}

} // extern "C"
