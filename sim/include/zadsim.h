/*
 * zadsim.h
 *
 * Control API of the simulated ZAD client library (libZADServer.so and
 * libZADClientAPI.so, built from the same sources). Tests load the same
 * library file a second time through cffi and steer the simulated devices
 * through these functions. None of them is logged, and none needs
 * ZAD_Initialize. Every function takes the library lock, so they may be
 * called from any thread.
 *
 * Declaring this file to cffi: drop the lines that start with '#', drop the
 * lines 'extern "C" {' and '}' of the C++ guard, and remove the token
 * ZADSIM_API.
 */

#ifndef ZADSIM_H
#define ZADSIM_H

#include <stddef.h>
#include <stdint.h>

#if defined(ZADSIM_BUILDING_LIBRARY) && defined(__GNUC__)
#define ZADSIM_API __attribute__((visibility("default")))
#else
#define ZADSIM_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * One logged call of the client API, in the order the calls took the
 * library lock.
 *
 * function  the API function's name, NUL-terminated.
 * device    the device the call names, up to 32 bytes and a NUL: the
 *           per-model functions' deviceName, the first name given to
 *           ZAD_Connect, the first device of the handle's session for the
 *           other handle functions; empty when there is none.
 * threadId  the calling thread's Linux thread id (gettid), as
 *           threading.get_native_id() reports it.
 * result    the ErrorCode returned (0 for ZAD_Initialize/ZAD_Uninitialize).
 * args      the scalar arguments in prototype order: handles, integer, BOOL
 *           and enum values as given; for a pointer to a count (or to
 *           another in/out scalar) the value it held on entry, 0 when null;
 *           for any other pointer 0 when null and 1 otherwise; for an
 *           endpoint record its Port.
 *
 * args per function ("h" handle, "p" pointer flag, "*x" value on entry):
 *   ZAD_Initialize, ZAD_Uninitialize         (none)
 *   ZAD_GetConnectedDevices                  dest.Port, local.Port, p list, *count
 *   ZAD_FreeConnectedDevicesList             p list, count
 *   ZAD_Connect                              dest.Port, local.Port, p names, count,
 *                                            openExclusively, p handle, p isCreator
 *   ZAD_Disconnect                           *handle
 *   ZAD_BecomeCreator, ZAD_BecomeParticipant h
 *   ZAD_SetConfiguration                     h, p configurations, count
 *   ZAD_GetConfiguration                     h, p list, *count
 *   ZAD_FreeConfigurationList                p list, count
 *   ZAD_Start/StopAcquisition, ZAD_Start/StopStreaming   h
 *   ZAD_GetDataInfo                          h, *scanCount, p channelsPerDevice,
 *                                            *channelsPerDeviceCount, *bufferSizeInSamples
 *   ZAD_GetData                              h, *scanCount, p buffer, bufferSizeInSamples
 *   ZAD_Set...Callback                       h, p callback, p userData
 *   ZAD_SetDataReadyCallback                 h, p callback, numberOfScans, p userData
 *   per-model functions                      h, p deviceName, then:
 *     fixed arrays and records               p array
 *     two-call lists                         p array, *count
 *     ZAD_CASSEL_GetChannelNames             *mountedModulesCount, p names, *count
 *     ZAD_TORVA_GetImpedance(Ex)             channelNumber, p impedance
 *     ZAD_TORVA_SetAsyncDigitalOutputs       p records, count
 *     ZAD_MERIX_GetImpedance                 p isActiveElectrode, p impedances
 *     ZAD_MERIX_GetImpedanceEx               electrodeType, zadBoxCorrection,
 *                                            firstMeasurementOfSession, p impedances
 *     ZAD_CASSEL_SetNetworkChannel           networkChannel
 *     ZAD_CASSEL_GetNetworkChannel           p networkChannel
 *     ZAD_CASSEL_ResetScaling                (nothing more)
 *     ZAD_CASSEL_StartImpedanceMeasurement(Ex)  p callback, p userData
 *     ZAD_CASSEL_StopImpedanceMeasurement    waitUntilCompleted
 */
typedef struct ZADSIM_CALL {
    char function[64];
    char device[33];
    uint64_t threadId;
    uint32_t result;
    uint32_t nargs;
    uint64_t args[8];
} ZADSIM_CALL;

/*
 * initializeCalls, uninitializeCalls: calls of ZAD_Initialize and
 * ZAD_Uninitialize. callsOutsideInitialized: calls made while the library
 * was not initialised (they fail with ZAD_ERROR_INVALID_REQUEST_STATUS; a
 * ZAD_Uninitialize then counts too). liveAllocations: lists handed out and
 * not yet freed. refusedFrees: free calls refused (unknown pointer, freed
 * already, other kind of list, wrong count). openSessions, openConnections:
 * as now.
 */
typedef struct ZADSIM_COUNTERS {
    uint64_t initializeCalls;
    uint64_t uninitializeCalls;
    uint64_t callsOutsideInitialized;
    uint64_t liveAllocations;
    uint64_t refusedFrees;
    uint64_t openSessions;
    uint64_t openConnections;
} ZADSIM_COUNTERS;

/*
 * Back to the state of a fresh process: no sessions or connections, the
 * default service and devices (with their models' sampling rates), no
 * failures, script or blocks, an empty log, zero counters, real-time
 * pacing, the default buffer capacity, and the library not initialised.
 * Lists handed out before stay readable and may still be freed once; they
 * no longer count as live allocations. Handles are never reused within a
 * process, so old ones stay invalid. Devices keep their configuration,
 * scaling and outputs between sessions until a reset.
 * Default devices, all on 127.0.0.1:50223, listed in this order:
 *   "TV-0001" Torva, 16 channels; "MX-0001" Merix, 64 channels;
 *   "CS-0001" Cassel, 32 channels (4 modules).
 */
ZADSIM_API void ZADSIM_Reset(void);

/* 1 between ZAD_Initialize and ZAD_Uninitialize, else 0. */
ZADSIM_API int ZADSIM_IsInitialized(void);

/* Removes every device of every service; -1 while a session is open, else 0. */
ZADSIM_API int ZADSIM_ClearDevices(void);

/*
 * Adds a device service at ip:port (ip up to 16 bytes). Returns 0, also
 * when it exists already, or -1 for a bad argument. Endpoints name a
 * service by address and port; "localhost" stands for 127.0.0.1. An
 * unknown destination fails with ZAD_ERROR_INVALID_ENDPOINT.
 */
ZADSIM_API int ZADSIM_AddService(const char* ip, uint16_t port);

/*
 * Adds a device at the end of the device list. name: 1 to 32 bytes,
 * unique. deviceType: 1 Torva, 2 Merix, 3 Cassel. channels: analog
 * channels present, 0 for the model's default: Torva 8 or 16 (default 16),
 * Merix 1 to 256 (default 64), Cassel 8 to 64 in steps of 8, one module per
 * 8 (default 32). serviceIp NULL means the local service 127.0.0.1:50223
 * (servicePort is then ignored). Returns 0, -1 for a bad argument, -2 for
 * an unknown service, -3 for a name in use.
 */
ZADSIM_API int ZADSIM_AddDevice(const char* name, uint32_t deviceType, uint32_t channels,
                                const char* serviceIp, uint16_t servicePort);

/*
 * Replaces the list that the device's model function
 * ZAD_<MODEL>_GetSupportedSamplingRates reports: count entries of rates
 * (Hz) and, for Torva and Merix, of recommendedScans, in the given order,
 * duplicates kept; count 0 gives an empty list. For Cassel only rates is
 * used and recommendedScans may be NULL. ZAD_SetConfiguration then accepts
 * exactly these rates; the filter lists and the default block sizes stay
 * the model's. ZADSIM_Reset restores the model's list. Returns 0, or -1 for
 * an unknown device or a NULL array with a non-zero count.
 */
ZADSIM_API int ZADSIM_SetSupportedSamplingRates(const char* device, const uint32_t* rates,
                                               const uint16_t* recommendedScans, size_t count);

/*
 * One digital line as a device reports it: a Torva's asynchronous input or
 * output (value: its state) or a Cassel's digital channel (value unused).
 * direction: 0 input, 1 output.
 */
typedef struct ZADSIM_DIGITAL_IO {
    uint32_t channelNumber;
    uint32_t direction;
    uint32_t value;
} ZADSIM_DIGITAL_IO;

/*
 * Replaces the digital lines of a Torva (up to 4, reported by
 * ZAD_TORVA_GetAsyncDigitalIOs) or a Cassel (up to 8, reported by
 * ZAD_CASSEL_GetAvailableDigitalIOs), in the given order. A device with
 * fewer lines writes only that many records and leaves the rest of the
 * caller's array as it was. ZAD_TORVA_SetAsyncDigitalOutputs sets the
 * lines of direction 1 whose channel number a record names. ZADSIM_Reset
 * restores the model's lines: Torva outputs 1-4 (8-channel devices: inputs
 * 1 and 2 with states 0 and 1, outputs 1 and 2), all 0; Cassel channels 0-3
 * inputs, 4-7 outputs. Returns 0, or -1 for an unknown device, a Merix, too
 * many lines or a NULL array with a non-zero count.
 */
ZADSIM_API int ZADSIM_SetDigitalIOs(const char* device, const ZADSIM_DIGITAL_IO* lines,
                                    size_t count);

/*
 * Copies up to `capacity` of the device's digital lines (as above) into
 * out, which may be NULL when capacity is 0. Returns the number of lines,
 * or -1 for an unknown device or a Merix.
 */
ZADSIM_API int ZADSIM_GetDigitalIOs(const char* device, ZADSIM_DIGITAL_IO* out, size_t capacity);

/*
 * Replaces the list of network channels that a Cassel reports through
 * ZAD_CASSEL_GetSupportedNetworkChannels: count entries in the given
 * order, duplicates kept; count 0 gives an empty list.
 * ZAD_CASSEL_SetNetworkChannel and ZAD_SetConfiguration then accept
 * exactly these. ZADSIM_Reset restores the model's list, 11 to 26.
 * Returns 0, or -1 for an unknown device, a device of another model or a
 * NULL array with a non-zero count.
 */
ZADSIM_API int ZADSIM_SetSupportedNetworkChannels(const char* device, const uint32_t* channels,
                                                  size_t count);

/*
 * Sets the network channel a Cassel uses now, whether it supports it or
 * not, as ZAD_CASSEL_GetNetworkChannel and the device's configuration then
 * report it. Returns 0, or -1 for an unknown device or a device of another
 * model.
 */
ZADSIM_API int ZADSIM_SetNetworkChannel(const char* device, uint32_t channel);

/*
 * Replaces one scaling record of a device: which 0 the scaling in force (as
 * ZAD_<MODEL>_SetScaling would), 1 the factory scaling (what
 * ZAD_MERIX_GetFactoryScaling reports), 2 what every later
 * ZAD_<MODEL>_Calibrate computes (NaN marks a channel that failed). count
 * must be the model's number of channel slots (Torva 16, Merix 256, Cassel
 * 64). ZADSIM_Reset restores the model's values. Returns 0, or -1 for an
 * unknown device, another `which`, NULL arrays or another count.
 */
ZADSIM_API int ZADSIM_SetScaling(const char* device, int which, const float* offset,
                                 const float* factor, size_t count);

/*
 * Copies up to `capacity` elements of the device's scaling in force into
 * offset and factor (either may be NULL) and returns the model's number of
 * channel slots, or -1 for an unknown device.
 */
ZADSIM_API int ZADSIM_GetScaling(const char* device, float* offset, float* factor, size_t capacity);

/* One filter as ZAD_FILTER_INFO holds it, for ZADSIM_SetFilters. */
typedef struct ZADSIM_FILTER {
    uint32_t typeId;
    uint32_t order;
    double samplingRate;
    double lowerCutoffFrequency;
    double upperCutoffFrequency;
} ZADSIM_FILTER;

/*
 * Replaces the list that ZAD_<MODEL>_GetBandpassFilters (notch 0) or
 * ZAD_<MODEL>_GetNotchFilters (notch 1) reports for the device: count
 * filters in the given order; count 0 gives an empty list.
 * ZAD_SetConfiguration then checks filter indexes against this list.
 * Returns 0, or -1 for an unknown device or a NULL array with a non-zero
 * count.
 */
ZADSIM_API int ZADSIM_SetFilters(const char* device, int notch, const ZADSIM_FILTER* filters,
                                 size_t count);

/*
 * Replace the lists that a Cassel device reports through
 * ZAD_CASSEL_GetSupportedSensitivities and
 * ZAD_CASSEL_GetSupportedInputSources (values of ZAD_CASSEL_INPUT_SIGNAL,
 * taken as given); ZAD_SetConfiguration then accepts exactly these. Return
 * 0, or -1 for an unknown device, another model or a NULL array with a
 * non-zero count.
 */
ZADSIM_API int ZADSIM_SetSupportedSensitivities(const char* device, const double* values,
                                                size_t count);
ZADSIM_API int ZADSIM_SetSupportedInputSources(const char* device, const uint32_t* values,
                                               size_t count);

/*
 * Replaces the electrode names of a Cassel device: `names` holds count
 * fields of 4 raw bytes each (a name needs no NUL and may be any bytes).
 * ZAD_CASSEL_GetChannelNames then reports count names, and a filling call
 * writes only the first `filled` fields and reports `filled` back.
 * Returns 0, or -1 for an unknown device, another model, NULL names with a
 * non-zero count or `filled` over count.
 */
ZADSIM_API int ZADSIM_SetChannelNames(const char* device, const char* names, size_t count,
                                      size_t filled);

/*
 * Makes the device's ZAD_<MODEL>_GetDeviceInformation write these `length`
 * raw bytes (up to 131072, any content) in place of the model's text, cut to
 * the caller's array, whose rest is zero-filled: as many bytes as the array
 * holds, or more, leave it without a NUL. length 0 gives an empty text.
 * ZADSIM_Reset restores the model's text. Returns 0, or -1 for an unknown
 * device, a length over 131072 or a NULL text with a non-zero length.
 */
ZADSIM_API int ZADSIM_SetDeviceInformation(const char* device, const char* text, size_t length);

/*
 * Makes the device's impedance functions (ZAD_<MODEL>_GetImpedance and
 * ZAD_<MODEL>_GetImpedanceEx) report ohms[i] at position i, exactly as
 * given (negative error codes and NaN included), whatever the options or
 * flags of the call, in place of a measurement: Torva channel number i + 1
 * (1-16 the inputs, 17-20 the references of groups A-D), Merix channel
 * i + 1, Cassel channel i. Positions from `count` on are measured as
 * before; count 0 restores the measurement everywhere, as ZADSIM_Reset
 * does. The calls' other checks and failures are unchanged. Returns 0, or
 * -1 for an unknown device, a count over the model's positions (Torva 20,
 * Merix 256, Cassel 64) or a NULL array with a non-zero count.
 */
ZADSIM_API int ZADSIM_SetImpedances(const char* device, const double* ohms, size_t count);

/*
 * Copies into flags[0..255] the isActiveElectrode flags that the last
 * ZAD_MERIX_GetImpedance call naming the Merix `device` handed over (a call
 * that reached the device with both arrays given, whatever its outcome).
 * Returns 0, or -1 for an unknown device, a NULL argument or no such call
 * since the device was added or the last ZADSIM_Reset.
 */
ZADSIM_API int ZADSIM_GetActiveElectrodeFlags(const char* device, uint32_t* flags);

/*
 * Makes calls of the API function `function` fail with `code` and the
 * message's raw bytes (up to 1024; exactly 1024 leave no NUL). The nth
 * matching call from now on (1-based) fails, and so do the times-1
 * matching calls after it; times 0 fails every matching call from the nth
 * on. device NULL or "" matches any call, otherwise only calls naming that
 * device (the per-model functions' device, any name given to ZAD_Connect,
 * any device of the handle's session). The failure is checked after the
 * initialised state and before every other check. Returns 0, or -1 for an
 * unknown or void function, nth 0, a message over 1024 bytes or a NULL
 * message with a non-zero length.
 */
ZADSIM_API int ZADSIM_FailCall(const char* function, const char* device, uint64_t nth,
                               uint64_t times, uint32_t code, const char* message,
                               size_t messageLength);
ZADSIM_API void ZADSIM_ClearFailures(void);

/*
 * Scan counts that the next successful ZAD_GetData calls, of any
 * connection, deliver one after the other, each capped by the scans asked
 * for and by the caller's buffer; afterwards the pacing rules apply again.
 * Replaces an earlier script; count 0 clears it.
 */
ZADSIM_API void ZADSIM_ScriptGetData(const size_t* counts, size_t count);

/*
 * 1 (default): scans accrue in real time at the configured rate from
 * ZAD_StartAcquisition, and a poll that finds nothing waits up to 2 ms for
 * the next scan (outside the lock). 3: as 1, but a poll that finds nothing
 * answers at once, so a caller that polls without a pause polls flat out.
 * 0: ZAD_GetData always finds as many scans as asked for, or as fit when
 * asked for 0. 2: a device that delivers nothing; every poll finds no scan
 * after a 1 ms wait, and a connection that starts streaming in this mode
 * streams from scan 0, so that scripted scans have the same content in
 * every run. A script (ZADSIM_ScriptGetData) goes before any of them.
 * Any other mode is taken as 1.
 */
ZADSIM_API void ZADSIM_SetPacing(int mode);

/*
 * Capacity in scans of each streaming connection's buffer; 0 restores the
 * default of 10 seconds at the configured rate. A connection whose unread
 * scans exceed it gets ZAD_ERROR_ACQUISITION_BUFFER_OVERFLOW from its next
 * ZAD_GetData, which drops the unread scans.
 */
ZADSIM_API void ZADSIM_SetBufferCapacity(size_t scans);

/*
 * 1: lists handed out from now on (configuration and connected-device lists)
 * lie on pages of their own; freeing one makes its pages inaccessible for
 * the rest of the process, so any later read or write of it faults at once
 * (SIGSEGV), also from code that no sanitizer instruments. 0 (default,
 * restored by ZADSIM_Reset): ordinary heap memory.
 */
ZADSIM_API void ZADSIM_GuardFreedLists(int guarded);

/*
 * Later calls of `function` wait, without holding the library lock, until
 * ZADSIM_ReleaseCall of the same name (or ZADSIM_Reset). ZADSIM_BlockedCount
 * tells how many calls wait now.
 */
ZADSIM_API void ZADSIM_BlockCall(const char* function);
ZADSIM_API void ZADSIM_ReleaseCall(const char* function);
/*
 * As ZADSIM_BlockCall from the nth call of `function` from now (1-based) on:
 * the calls before it run, the nth and later ones wait until
 * ZADSIM_ReleaseCall, which leaves a block still to come in place. A later
 * ZADSIM_BlockCallAt of the same function replaces one still to come;
 * ZADSIM_Reset drops it. Returns 0, or -1 for a NULL function or nth 0.
 */
ZADSIM_API int ZADSIM_BlockCallAt(const char* function, uint64_t nth);
ZADSIM_API int ZADSIM_BlockedCount(const char* function);

/*
 * Copies the first min(capacity, kept) log entries and returns the total
 * number of calls logged. The first 131072 entries are kept; later calls
 * are only counted.
 */
ZADSIM_API size_t ZADSIM_GetLog(ZADSIM_CALL* out, size_t capacity);
ZADSIM_API void ZADSIM_ClearLog(void);

ZADSIM_API void ZADSIM_GetCounters(ZADSIM_COUNTERS* out);

#ifdef __cplusplus
}
#endif

#endif /* ZADSIM_H */
