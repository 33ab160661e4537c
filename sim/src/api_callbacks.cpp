// Registering the event callbacks of a connection.
#include "call.hpp"

using namespace zadsim;

namespace {

// Shared body of the setters below, which differ in the Fn, the Event and the type of the
// callback. The slot is picked by connection and event, so a second registration for the same
// event replaces the first instead of adding to it. Nothing is invoked here.
ZAD_RESULT register_callback(Fn function, ZAD_HANDLE handle, Event event, void* callback,
                             void* user_data, std::size_t scans = 0, bool with_scans = false) {
    // The data-ready setter has a scan count between callback and user data, so its argument list
    // has four entries instead of three. The choice hangs on with_scans and not on scans != 0, so
    // that a caller's count of 0 still shows up in the list.
    Call call = with_scans ? Call(function, {handle, present(callback), scans, present(user_data)})
                           : Call(function, {handle, present(callback), present(user_data)});
    // When the handle yields no connection, the result comes from the call itself and no
    // registration changes.
    Connection* connection = call.connection(handle);
    if (!connection) {
        return call.result();
    }
    // A null callback clears the registration.
    Callback& slot = connection->callbacks[static_cast<std::size_t>(event)];
    // Function, user data and scan count are replaced together, so a slot never pairs a new
    // function with old user data. With a null callback, the user data and count passed along are
    // dropped as well.
    slot = callback ? Callback{callback, user_data, scans} : Callback{};
    return call.ok();
}

// A slot holds one untyped pointer, so the function's type is lost here. Whoever invokes it must
// cast back to the type that belongs to the event: ZAD_ResultCallback for AcquisitionError,
// ZAD_Callback for the other events registered below.
template <class F> void* erased(F function) {
    // A null function converts to a null pointer, which register_callback relies on to tell
    // clearing from registering.
    return reinterpret_cast<void*>(function);
}

} // namespace

extern "C" {

ZADCLIENTAPI_API ZAD_RESULT ZAD_SetConfigurationChangedCallback(
    ZAD_HANDLE connectionHandle, ZAD_Callback configurationChangedCallback, void* userData) {
    return register_callback(Fn::ZAD_SetConfigurationChangedCallback, connectionHandle,
                             Event::ConfigurationChanged, erased(configurationChangedCallback),
                             userData);
}

ZADCLIENTAPI_API ZAD_RESULT ZAD_SetDataAcquisitionStartedCallback(
    ZAD_HANDLE connectionHandle, ZAD_Callback dataAcquisitionStartedCallback, void* userData) {
    return register_callback(Fn::ZAD_SetDataAcquisitionStartedCallback, connectionHandle,
                             Event::AcquisitionStarted, erased(dataAcquisitionStartedCallback),
                             userData);
}

ZADCLIENTAPI_API ZAD_RESULT ZAD_SetDataAcquisitionStoppedCallback(
    ZAD_HANDLE connectionHandle, ZAD_Callback dataAcquisitionStoppedCallback, void* userData) {
    return register_callback(Fn::ZAD_SetDataAcquisitionStoppedCallback, connectionHandle,
                             Event::AcquisitionStopped, erased(dataAcquisitionStoppedCallback),
                             userData);
}

ZADCLIENTAPI_API ZAD_RESULT ZAD_SetDataAcquisitionErrorCallback(
    ZAD_HANDLE connectionHandle, ZAD_ResultCallback dataAcquisitionErrorCallback, void* userData) {
    return register_callback(Fn::ZAD_SetDataAcquisitionErrorCallback, connectionHandle,
                             Event::AcquisitionError, erased(dataAcquisitionErrorCallback),
                             userData);
}

ZADCLIENTAPI_API ZAD_RESULT ZAD_SetDataReadyCallback(ZAD_HANDLE connectionHandle,
                                                     ZAD_Callback dataReadyCallback,
                                                     size_t numberOfScans, void* userData) {
    // The final true selects the four-argument form. numberOfScans is stored with the callback as
    // given, zero included.
    return register_callback(Fn::ZAD_SetDataReadyCallback, connectionHandle, Event::DataReady,
                             erased(dataReadyCallback), userData, numberOfScans, true);
}

ZADCLIENTAPI_API ZAD_RESULT ZAD_SetSessionCreatorDiedCallback(
    ZAD_HANDLE connectionHandle, ZAD_Callback sessionCreatorDiedCallback, void* userData) {
    return register_callback(Fn::ZAD_SetSessionCreatorDiedCallback, connectionHandle,
                             Event::CreatorDied, erased(sessionCreatorDiedCallback), userData);
}

ZADCLIENTAPI_API ZAD_RESULT ZAD_SetNewSessionCreatorCallback(ZAD_HANDLE connectionHandle,
                                                             ZAD_Callback newSessionCreatorCallback,
                                                             void* userData) {
    return register_callback(Fn::ZAD_SetNewSessionCreatorCallback, connectionHandle,
                             Event::NewCreator, erased(newSessionCreatorCallback), userData);
}

ZADCLIENTAPI_API ZAD_RESULT ZAD_SetServerDiedCallback(ZAD_HANDLE connectionHandle,
                                                      ZAD_Callback serverDiedCallback,
                                                      void* userData) {
    return register_callback(Fn::ZAD_SetServerDiedCallback, connectionHandle, Event::ServerDied,
                             erased(serverDiedCallback), userData);
}

ZADCLIENTAPI_API ZAD_RESULT ZAD_SetForcedClientShutdownCallback(
    ZAD_HANDLE connectionHandle, ZAD_Callback forcedClientShutdownCallback, void* userData) {
    return register_callback(Fn::ZAD_SetForcedClientShutdownCallback, connectionHandle,
                             Event::ForcedShutdown, erased(forcedClientShutdownCallback), userData);
}

} // extern "C"
