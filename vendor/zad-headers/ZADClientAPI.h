/*
 * ZADClientAPI.h
 *
 * Client API of the ZAD biosignal amplifier service: library set-up,
 * device listing and connection, configuration, acquisition, data
 * transfer and event callbacks. The model headers ZADClientAPI_Merix.h,
 * ZADClientAPI_Cassel.h and ZADClientAPI_Torva.h add the functions of
 * the individual amplifier models.
 *
 * Every function except ZAD_Initialize and ZAD_Uninitialize returns a
 * ZAD_RESULT by value; an ErrorCode of zero means success.
 */

#ifndef ZADCLIENTAPI_H
#define ZADCLIENTAPI_H

#include <stdint.h>
#include <stddef.h>

#if defined(ZADSIM_BUILDING_LIBRARY) && defined(__GNUC__)
#define ZADCLIENTAPI_API __attribute__((visibility("default")))
#else
#define ZADCLIENTAPI_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Buffer lengths, in bytes. */
#define DEVICE_NAME_LENGTH_MAX 32
#define ERROR_MESSAGE_LENGTH_MAX 1024
#define IP_ADDRESS_LENGTH_MAX 16

/* Boolean false and the null pointer value. */
#ifndef FALSE
#define FALSE 0
#endif

#ifndef NULL
#define NULL 0
#endif

/* Status codes returned in ZAD_RESULT.ErrorCode. */
#define ZAD_ERROR_SUCCESS 0
#define ZAD_ERROR_INVALID_PARAMETER 1
#define ZAD_ERROR_INVALID_HANDLE 2
#define ZAD_ERROR_HANDLE_NOT_ASSOCIATED 3
#define ZAD_ERROR_HANDLE_ALREADY_ASSOCIATED 4
#define ZAD_ERROR_ACCESS_DENIED 5
#define ZAD_ERROR_INVALID_DEVICE_LIST 6
#define ZAD_ERROR_INVALID_DEVICE 7
#define ZAD_ERROR_OPEN_DEVICE 8
#define ZAD_ERROR_DEVICE_ALREADY_IN_USE 9
#define ZAD_ERROR_INVALID_CONFIGURATION 10
#define ZAD_ERROR_INCOMPATIBLE_CONFIGURATIONS 11
#define ZAD_ERROR_READ_CONFIGURATION 12
#define ZAD_ERROR_INVALID_ACQUISITION_STATE 13
#define ZAD_ERROR_INVALID_STREAMING_STATE 14
#define ZAD_ERROR_BUFFER_TOO_SMALL 15
#define ZAD_ERROR_ACQUISITION_BUFFER_OVERFLOW 16
#define ZAD_ERROR_TRANSMISSION_BUFFER_OVERFLOW 17
#define ZAD_ERROR_ACQUISITION_DIED 18
#define ZAD_ERROR_SERIALIZATION 19
#define ZAD_ERROR_INVALID_ENDPOINT 20
#define ZAD_ERROR_INVALID_REQUEST_STATUS 21
#define ZAD_ERROR_REQUEST_TIMED_OUT 22
#define ZAD_ERROR_UNKNOWN 0xFFFFFFFF

/* 32-bit flag: zero is false, any other value is true. */
#ifdef _WIN32
typedef int32_t BOOL;
#else
typedef unsigned int BOOL;
#endif

/* Handle of one connection to one data acquisition session. */
typedef uint64_t ZAD_HANDLE;

/* Amplifier model of a device. */
typedef enum
{
    ZAD_DEVICE_TYPE_NOT_SUPPORTED = 0,
    ZAD_DEVICE_TYPE_TORVA = 1,
    ZAD_DEVICE_TYPE_MERIX = 2,
    ZAD_DEVICE_TYPE_CASSEL = 3
} ZAD_DEVICE_TYPE;

/* Filter family. */
typedef enum
{
    ZAD_FILTER_TYPE_CHEBYSHEV = 0,
    ZAD_FILTER_TYPE_BUTTERWORTH = 1,
    ZAD_FILTER_TYPE_BESSEL = 2
} ZAD_FILTER_TYPE;

/* Direction of a digital line. */
typedef enum
{
    ZAD_CHANNEL_DIRECTION_IN,
    ZAD_CHANNEL_DIRECTION_OUT
} ZAD_CHANNEL_DIRECTION;

/* Kind of the electrodes attached to a device. */
typedef enum
{
    ZAD_ELECTRODE_TYPE_PASSIVE = 0,
    ZAD_ELECTRODE_TYPE_ACTIVE = 1,
} ZAD_ELECTRODE_TYPE;

/* Status of a call: error code and a NUL-terminated description. */
typedef struct _ZAD_RESULT
{
    uint32_t ErrorCode;
    char ErrorMessage[ERROR_MESSAGE_LENGTH_MAX];
} ZAD_RESULT, *PZAD_RESULT;

/* Network endpoint: IP address as text and port number. */
typedef struct _ZAD_ENDPOINT
{
    char IpAddress[IP_ADDRESS_LENGTH_MAX];
    uint16_t Port;
} ZAD_ENDPOINT, *PZAD_ENDPOINT;

/* Name (serial number) and model of a device. */
typedef struct _ZAD_DEVICE_INFO
{
    char Name[DEVICE_NAME_LENGTH_MAX];
    ZAD_DEVICE_TYPE DeviceType;
} ZAD_DEVICE_INFO, *PZAD_DEVICE_INFO;

/* One entry of the connected-devices list allocated by the library. */
typedef struct _ZAD_DEVICE_CONNECTION_INFO
{
    BOOL InUse;
    size_t ConnectedDevicesLength;
    ZAD_DEVICE_INFO* ConnectedDevices;
} ZAD_DEVICE_CONNECTION_INFO, *PZAD_DEVICE_CONNECTION_INFO;

/*
 * Configuration of one device. Configuration points to the model's
 * configuration record, chosen by DeviceInfo.DeviceType.
 */
typedef struct _ZAD_CONFIGURATION_BASE
{
    ZAD_DEVICE_INFO DeviceInfo;
    void* Configuration;
} ZAD_CONFIGURATION_BASE, *PZAD_CONFIGURATION_BASE;

/* One band-pass or notch filter offered by a device. */
typedef struct _ZAD_FILTER_INFO
{
    ZAD_FILTER_TYPE TypeId;
    uint32_t Order;
    double SamplingRate;
    double LowerCutoffFrequency;
    double UpperCutoffFrequency;
} ZAD_FILTER_INFO, *PZAD_FILTER_INFO;

/* Event callback: connection handle and the registered user data. */
typedef void (*ZAD_Callback)(ZAD_HANDLE, void*);

/* Event callback that also receives the result of the failed operation. */
typedef void (*ZAD_ResultCallback)(ZAD_HANDLE, ZAD_RESULT, void*);

/* Library set-up: call once per process before any other function. */
ZADCLIENTAPI_API void ZAD_Initialize();

/* Library tear-down: call last, before the library is unloaded. */
ZADCLIENTAPI_API void ZAD_Uninitialize();

/*
 * Lists the devices connected to the service at destinationEndpoint.
 * The library allocates the list; free it with ZAD_FreeConnectedDevicesList.
 */
ZADCLIENTAPI_API ZAD_RESULT ZAD_GetConnectedDevices(ZAD_ENDPOINT destinationEndpoint, ZAD_ENDPOINT localEndpoint,
                                                    ZAD_DEVICE_CONNECTION_INFO** connectedDevices,
                                                    size_t* connectedDevicesCount);

/* Frees a list returned by ZAD_GetConnectedDevices. */
ZADCLIENTAPI_API ZAD_RESULT ZAD_FreeConnectedDevicesList(ZAD_DEVICE_CONNECTION_INFO** connectedDevices,
                                                         size_t connectedDevicesCount);

/*
 * Opens a connection to the session of exactly the listed devices,
 * creating the session or joining an existing one.
 */
ZADCLIENTAPI_API ZAD_RESULT ZAD_Connect(ZAD_ENDPOINT destinationEndpoint, ZAD_ENDPOINT localEndpoint,
                                        char (*deviceNames)[DEVICE_NAME_LENGTH_MAX], size_t deviceNamesCount,
                                        BOOL openExclusively, ZAD_HANDLE* connectionHandle, BOOL* isCreator);

/* Releases a connection; for the creator the whole session ends. */
ZADCLIENTAPI_API ZAD_RESULT ZAD_Disconnect(ZAD_HANDLE* connectionHandle);

/* Makes a participant the creator after the creator died unexpectedly. */
ZADCLIENTAPI_API ZAD_RESULT ZAD_BecomeCreator(ZAD_HANDLE participantConnectionHandle);

/* Makes the creator a participant of its session. */
ZADCLIENTAPI_API ZAD_RESULT ZAD_BecomeParticipant(ZAD_HANDLE creatorConnectionHandle);

/* Configures every device of the session, in device order (creator only). */
ZADCLIENTAPI_API ZAD_RESULT ZAD_SetConfiguration(ZAD_HANDLE connectionHandle,
                                                 ZAD_CONFIGURATION_BASE* deviceConfigurations,
                                                 size_t deviceConfigurationsCount);

/*
 * Returns the configuration of every device of the session in a list
 * allocated by the library; free it with ZAD_FreeConfigurationList.
 */
ZADCLIENTAPI_API ZAD_RESULT ZAD_GetConfiguration(ZAD_HANDLE connectionHandle,
                                                 ZAD_CONFIGURATION_BASE** deviceConfigurations,
                                                 size_t* deviceConfigurationsCount);

/* Frees a list returned by ZAD_GetConfiguration. */
ZADCLIENTAPI_API ZAD_RESULT ZAD_FreeConfigurationList(ZAD_CONFIGURATION_BASE** deviceConfigurations,
                                                      size_t deviceConfigurationsCount);

/* Starts acquisition on the session's devices (creator only). */
ZADCLIENTAPI_API ZAD_RESULT ZAD_StartAcquisition(ZAD_HANDLE connectionHandle);

/* Stops acquisition and streaming to every connection (creator only). */
ZADCLIENTAPI_API ZAD_RESULT ZAD_StopAcquisition(ZAD_HANDLE connectionHandle);

/* Enables streaming of acquired data to this connection. */
ZADCLIENTAPI_API ZAD_RESULT ZAD_StartStreaming(ZAD_HANDLE connectionHandle);

/* Disables streaming to this connection only. */
ZADCLIENTAPI_API ZAD_RESULT ZAD_StopStreaming(ZAD_HANDLE connectionHandle);

/*
 * Describes the data layout for *scanCount scans (0: the scans available
 * now). Called with a null channelsPerDevice, it only reports the number
 * of elements that array needs in *channelsPerDeviceCount.
 */
ZADCLIENTAPI_API ZAD_RESULT ZAD_GetDataInfo(ZAD_HANDLE connectionHandle, size_t* scanCount, size_t* channelsPerDevice,
                                            size_t* channelsPerDeviceCount, size_t* bufferSizeInSamples);

/*
 * Reads acquired scans into the caller's buffer of 32-bit samples in
 * microvolts; *scanCount receives the number of scans read.
 */
ZADCLIENTAPI_API ZAD_RESULT ZAD_GetData(ZAD_HANDLE connectionHandle, size_t* scanCount, float* destinationBuffer,
                                        size_t destinationBufferSizeInSamples);

/*
 * Event callbacks. Registering replaces the callback of the same kind
 * for the handle; a null callback clears it; userData is handed back to
 * the callback unchanged.
 */

/* The creator changed the configuration of the session's devices. */
ZADCLIENTAPI_API ZAD_RESULT ZAD_SetConfigurationChangedCallback(ZAD_HANDLE connectionHandle,
                                                                ZAD_Callback configurationChangedCallback,
                                                                void* userData);

/* The creator started acquisition. */
ZADCLIENTAPI_API ZAD_RESULT ZAD_SetDataAcquisitionStartedCallback(ZAD_HANDLE connectionHandle,
                                                                  ZAD_Callback dataAcquisitionStartedCallback,
                                                                  void* userData);

/* The creator stopped acquisition. */
ZADCLIENTAPI_API ZAD_RESULT ZAD_SetDataAcquisitionStoppedCallback(ZAD_HANDLE connectionHandle,
                                                                  ZAD_Callback dataAcquisitionStoppedCallback,
                                                                  void* userData);

/* An error occurred during acquisition. */
ZADCLIENTAPI_API ZAD_RESULT ZAD_SetDataAcquisitionErrorCallback(ZAD_HANDLE connectionHandle,
                                                                ZAD_ResultCallback dataAcquisitionErrorCallback,
                                                                void* userData);

/* At least numberOfScans scans are available to read. */
ZADCLIENTAPI_API ZAD_RESULT ZAD_SetDataReadyCallback(ZAD_HANDLE connectionHandle, ZAD_Callback dataReadyCallback,
                                                     size_t numberOfScans, void* userData);

/* The session's creator died unexpectedly or became a participant. */
ZADCLIENTAPI_API ZAD_RESULT ZAD_SetSessionCreatorDiedCallback(ZAD_HANDLE connectionHandle,
                                                              ZAD_Callback sessionCreatorDiedCallback,
                                                              void* userData);

/* The session has a new creator. */
ZADCLIENTAPI_API ZAD_RESULT ZAD_SetNewSessionCreatorCallback(ZAD_HANDLE connectionHandle,
                                                             ZAD_Callback newSessionCreatorCallback, void* userData);

/* The service was forced to shut down while connections were open. */
ZADCLIENTAPI_API ZAD_RESULT ZAD_SetServerDiedCallback(ZAD_HANDLE connectionHandle, ZAD_Callback serverDiedCallback,
                                                      void* userData);

/* The service ended this connection; the handle is no longer valid. */
ZADCLIENTAPI_API ZAD_RESULT ZAD_SetForcedClientShutdownCallback(ZAD_HANDLE connectionHandle,
                                                                ZAD_Callback forcedClientShutdownCallback,
                                                                void* userData);

#ifdef __cplusplus
}
#endif

#endif /* ZADCLIENTAPI_H */
