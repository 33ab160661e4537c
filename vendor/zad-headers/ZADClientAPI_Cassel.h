/*
 * ZADClientAPI_Cassel.h
 *
 * Records and functions of the Cassel amplifier model (device type 3), a
 * wireless headset paired with a base station. The first two parameters
 * of every function name the connection and the device: a connection
 * whose session contains the device, and a pointer to the device's name
 * as it was given to ZAD_Connect. Channel numbers are zero-based; element
 * i of a per-channel array belongs to channel i.
 */

#ifndef ZADCLIENTAPI_CASSEL_H
#define ZADCLIENTAPI_CASSEL_H

#include "ZADClientAPI.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Device limits. */
#define ZAD_CASSEL_CHANNELS_MAX 64
#define ZAD_CASSEL_ADDITIONAL_CHANNELS_MAX 8
#define ZAD_CASSEL_MODULES_MAX 8
#define ZAD_CASSEL_CHANNELS_PER_MODULE_MAX 8
#define ZAD_CASSEL_DIGITAL_IO_CHANNELS_MAX 8

/* Text lengths, in bytes. */
#define ZAD_CASSEL_DEVICE_INFORMATION_LENGTH_MAX 1024
#define ZAD_CASSEL_ELECTRODE_NAME_LENGTH_MAX 4

/* Input source of the device's channels. */
typedef enum
{
    ZAD_CASSEL_INPUT_SIGNAL_ELECTRODE = 0,
    ZAD_CASSEL_INPUT_SIGNAL_SHORTED = 1,
    ZAD_CASSEL_INPUT_SIGNAL_MVDD = 2,
    ZAD_CASEL_INPUT_SIGNAL_DRL = 3,
    ZAD_CASSEL_INPUT_TEMPERATURE = 4,
    ZAD_CASSEL_INPUT_SIGNAL_TEST_SIGNAL = 5,
    ZAD_CASEL_INPUT_SIGNAL_SHORTCUT_CHIP = 6,
    ZAD_CASEL_INPUT_SIGNAL_DRL_CHIP = 7,
    ZAD_CASEL_INPUT_SIGNAL_TEST_SIGNAL_CHIP = 8
} ZAD_CASSEL_INPUT_SIGNAL;

/* One digital I/O line: its number and direction. */
typedef struct _ZAD_CASSEL_DIGITAL_IO_CHANNEL
{
    unsigned int ChannelNumber;
    ZAD_CHANNEL_DIRECTION Direction;
} ZAD_CASSEL_DIGITAL_IO_CHANNEL, *PZAD_CASSEL_DIGITAL_IO_CHANNEL;

/* Offset and factor of every analog channel; neutral is offset 0, factor 1. */
typedef struct _ZAD_CASSEL_SCALING
{
    float Offset[ZAD_CASSEL_CHANNELS_MAX];
    float Factor[ZAD_CASSEL_CHANNELS_MAX];
} ZAD_CASSEL_SCALING, *PZAD_CASSEL_SCALING;

/*
 * Settings of one channel. The filter indices are positions in the lists
 * of ZAD_CASSEL_GetBandpassFilters and ZAD_CASSEL_GetNotchFilters, -1 for
 * no filter. BipolarChannel is -1 for a unipolar derivation, otherwise
 * the channel whose signal is subtracted from this one.
 */
typedef struct _ZAD_CASSEL_CHANNEL_CONFIGURATION
{
    BOOL Enabled;
    double Sensitivity;
    BOOL UsedForNoiseReduction;
    BOOL UsedForCar;
    int32_t BandpassFilterIndex;
    int32_t NotchFilterIndex;
    int32_t BipolarChannel;
} ZAD_CASSEL_CHANNEL_CONFIGURATION, *PZAD_CASSEL_CHANNEL_CONFIGURATION;

/*
 * Configuration of a Cassel device. Each enabled extra adds values to
 * every scan after the analog channels, in the order acceleration (three
 * values), counter, link quality, battery level, digital inputs and
 * validation indicator.
 */
typedef struct _ZAD_CASSEL_CONFIGURATION
{
    BOOL Slave;
    ZAD_CASSEL_INPUT_SIGNAL InputSignal;
    uint32_t SamplingRate;
    uint32_t NumberOfScans;
    BOOL NoiseReduction;
    BOOL CAR;
    BOOL AccelerationData;
    BOOL Counter;
    BOOL LinkQualityInformation;
    BOOL BatteryLevel;
    BOOL DigitalIOs;
    BOOL ValidationIndicator;
    uint32_t NetworkChannel;
    ZAD_CASSEL_CHANNEL_CONFIGURATION Channels[ZAD_CASSEL_CHANNELS_MAX];
} ZAD_CASSEL_CONFIGURATION, *PZAD_CASSEL_CONFIGURATION;

/*
 * Called after every completed cycle of a continuous impedance
 * measurement with the impedances in ohm; aborted is set when an error
 * stopped the measurement.
 */
typedef void (*ZAD_CASSEL_ImpedanceMeasurementCallback)(ZAD_HANDLE connectionHandle,
                                                        char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
                                                        double (*impedances)[ZAD_CASSEL_CHANNELS_MAX], BOOL aborted,
                                                        ZAD_RESULT result, void* userData);

/* Fills the caller's buffer with the extended device information text. */
ZADCLIENTAPI_API ZAD_RESULT ZAD_CASSEL_GetDeviceInformation(
    ZAD_HANDLE connectionHandle, char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
    char (*deviceInformation)[ZAD_CASSEL_DEVICE_INFORMATION_LENGTH_MAX]);

/*
 * Lists the electrode names, element i naming channel i, and stores the
 * number of mounted modules. Called with a null array, it only stores the
 * number of elements in *electrodeNamesCount.
 */
ZADCLIENTAPI_API ZAD_RESULT ZAD_CASSEL_GetChannelNames(ZAD_HANDLE connectionHandle,
                                                       char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
                                                       uint32_t* mountedModulesCount,
                                                       char (*electrodeNames)[ZAD_CASSEL_ELECTRODE_NAME_LENGTH_MAX],
                                                       size_t* electrodeNamesCount);

/* Element i receives whether the channel with one-based number i + 1 exists. */
ZADCLIENTAPI_API ZAD_RESULT ZAD_CASSEL_GetAvailableChannels(ZAD_HANDLE connectionHandle,
                                                            char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
                                                            BOOL (*availableChannels)[ZAD_CASSEL_CHANNELS_MAX]);

/* Fills the caller's records with the digital I/O channels. */
ZADCLIENTAPI_API ZAD_RESULT ZAD_CASSEL_GetAvailableDigitalIOs(
    ZAD_HANDLE connectionHandle, char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
    ZAD_CASSEL_DIGITAL_IO_CHANNEL (*availableDigitalIOChannels)[ZAD_CASSEL_DIGITAL_IO_CHANNELS_MAX]);

/* Lists the supported sampling rates in Hz (a null array only reports the count). */
ZADCLIENTAPI_API ZAD_RESULT ZAD_CASSEL_GetSupportedSamplingRates(ZAD_HANDLE connectionHandle,
                                                                 char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
                                                                 uint32_t* supportedSamplingRates,
                                                                 size_t* supportedSamplingRatesCount);

/* Lists the supported input sensitivities (a null array only reports the count). */
ZADCLIENTAPI_API ZAD_RESULT ZAD_CASSEL_GetSupportedSensitivities(ZAD_HANDLE connectionHandle,
                                                                 char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
                                                                 double* supportedSensitivities,
                                                                 size_t* supportedSensitivitiesCount);

/* Lists the supported radio channels (a null array only reports the count). */
ZADCLIENTAPI_API ZAD_RESULT ZAD_CASSEL_GetSupportedNetworkChannels(ZAD_HANDLE connectionHandle,
                                                                   char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
                                                                   uint32_t* supportedNetworkChannels,
                                                                   size_t* supportedNetworkChannelsCount);

/* Lists the supported input sources (a null array only reports the count). */
ZADCLIENTAPI_API ZAD_RESULT ZAD_CASSEL_GetSupportedInputSources(ZAD_HANDLE connectionHandle,
                                                                char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
                                                                ZAD_CASSEL_INPUT_SIGNAL* supportedInputSources,
                                                                size_t* supportedInputSourcesCount);

/* Sets the radio channel of the headset and the base station. */
ZADCLIENTAPI_API ZAD_RESULT ZAD_CASSEL_SetNetworkChannel(ZAD_HANDLE connectionHandle,
                                                         char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
                                                         uint32_t networkChannel);

/* Stores the present radio channel in *networkChannel. */
ZADCLIENTAPI_API ZAD_RESULT ZAD_CASSEL_GetNetworkChannel(ZAD_HANDLE connectionHandle,
                                                         char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
                                                         uint32_t* networkChannel);

/* Fills the caller's record with the present scaling. */
ZADCLIENTAPI_API ZAD_RESULT ZAD_CASSEL_GetScaling(ZAD_HANDLE connectionHandle,
                                                  char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
                                                  ZAD_CASSEL_SCALING* scaling);

/* Writes the scaling to the device; a NaN factor is sent as 1, a NaN offset as 0. */
ZADCLIENTAPI_API ZAD_RESULT ZAD_CASSEL_SetScaling(ZAD_HANDLE connectionHandle,
                                                  char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
                                                  ZAD_CASSEL_SCALING* scaling);

/* Sets neutral scaling: every offset 0, every factor 1. */
ZADCLIENTAPI_API ZAD_RESULT ZAD_CASSEL_ResetScaling(ZAD_HANDLE connectionHandle,
                                                    char (*deviceName)[DEVICE_NAME_LENGTH_MAX]);

/*
 * Calibrates the device and fills the caller's record with the new
 * values; they take effect through ZAD_CASSEL_SetScaling.
 */
ZADCLIENTAPI_API ZAD_RESULT ZAD_CASSEL_Calibrate(ZAD_HANDLE connectionHandle,
                                                 char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
                                                 ZAD_CASSEL_SCALING* scaling);

/* Lists the band-pass filters (a null array only reports the count). */
ZADCLIENTAPI_API ZAD_RESULT ZAD_CASSEL_GetBandpassFilters(ZAD_HANDLE connectionHandle,
                                                          char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
                                                          ZAD_FILTER_INFO* bandpassFilters,
                                                          size_t* bandpassFiltersCount);

/* Lists the notch filters (a null array only reports the count). */
ZADCLIENTAPI_API ZAD_RESULT ZAD_CASSEL_GetNotchFilters(ZAD_HANDLE connectionHandle,
                                                       char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
                                                       ZAD_FILTER_INFO* notchFilters, size_t* notchFiltersCount);

/* Superseded by ZAD_CASSEL_GetImpedanceEx. Measures all channels in ohm. */
ZADCLIENTAPI_API ZAD_RESULT ZAD_CASSEL_GetImpedance(ZAD_HANDLE connectionHandle,
                                                    char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
                                                    double (*impedances)[ZAD_CASSEL_CHANNELS_MAX]);

/* Measures the impedance of all channels in ohm. */
ZADCLIENTAPI_API ZAD_RESULT ZAD_CASSEL_GetImpedanceEx(ZAD_HANDLE connectionHandle,
                                                      char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
                                                      double (*impedances)[ZAD_CASSEL_CHANNELS_MAX]);

/*
 * Superseded by ZAD_CASSEL_StartImpedanceMeasurementEx. Starts continuous
 * impedance measurement; the callback runs after every cycle.
 */
ZADCLIENTAPI_API ZAD_RESULT ZAD_CASSEL_StartImpedanceMeasurement(
    ZAD_HANDLE connectionHandle, char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
    ZAD_CASSEL_ImpedanceMeasurementCallback impedanceMeasurementCallback, void* userData);

/* Starts continuous impedance measurement; the callback runs after every cycle. */
ZADCLIENTAPI_API ZAD_RESULT ZAD_CASSEL_StartImpedanceMeasurementEx(
    ZAD_HANDLE connectionHandle, char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
    ZAD_CASSEL_ImpedanceMeasurementCallback impedanceMeasurementCallback, void* userData);

/*
 * Stops continuous impedance measurement; waitUntilCompleted waits for
 * the running cycle to complete.
 */
ZADCLIENTAPI_API ZAD_RESULT ZAD_CASSEL_StopImpedanceMeasurement(ZAD_HANDLE connectionHandle,
                                                                char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
                                                                BOOL waitUntilCompleted);

#ifdef __cplusplus
}
#endif

#endif /* ZADCLIENTAPI_CASSEL_H */
