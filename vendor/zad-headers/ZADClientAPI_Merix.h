/*
 * ZADClientAPI_Merix.h
 *
 * Records and functions of the Merix amplifier model (device type 2).
 * The first two parameters of every function name the connection and
 * the device: a connection whose session contains the device, and a
 * pointer to the device's name as it was given to ZAD_Connect.
 * Channel numbers are one-based; element i of a per-channel array
 * belongs to channel i + 1.
 */

#ifndef ZADCLIENTAPI_MERIX_H
#define ZADCLIENTAPI_MERIX_H

#include "ZADClientAPI.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Number of channels, the length of the per-channel arrays. */
#define ZAD_MERIX_CHANNELS_MAX 256

/* Length of the device information text, in bytes. */
#define ZAD_MERIX_DEVICE_INFORMATION_LENGTH_MAX 65536

/* A supported sampling rate in Hz with its recommended scans per block. */
typedef struct _ZAD_MERIX_SAMPLING_RATE_FEATURES
{
    uint32_t SamplingRate;
    uint16_t RecommendedNumberOfScans;
} ZAD_MERIX_SAMPLING_RATE_FEATURES, *PZAD_MERIX_SAMPLING_RATE_FEATURES;

/* Offset and factor of every analog channel, in channel order. */
typedef struct _ZAD_MERIX_SCALING
{
    float Offset[ZAD_MERIX_CHANNELS_MAX];
    float Factor[ZAD_MERIX_CHANNELS_MAX];
} ZAD_MERIX_SCALING, *PZAD_MERIX_SCALING;

/* Internal test-signal generator; Frequency from 1 to 700 Hz. */
typedef struct _ZAD_MERIX_SIGNAL_GENERATOR_CONFIGURATION
{
    BOOL Enabled;
    uint16_t Frequency;
} ZAD_MERIX_SIGNAL_GENERATOR_CONFIGURATION, *PZAD_MERIX_SIGNAL_GENERATOR_CONFIGURATION;

/*
 * Settings of one channel. The filter indices are positions in the lists
 * of ZAD_MERIX_GetBandpassFilters and ZAD_MERIX_GetNotchFilters; -1 means
 * no filter.
 */
typedef struct _ZAD_MERIX_CHANNEL_CONFIGURATION
{
    BOOL Acquire;
    int32_t BandpassFilterIndex;
    int32_t NotchFilterIndex;
    uint16_t ReferenceChannel;
} ZAD_MERIX_CHANNEL_CONFIGURATION, *PZAD_MERIX_CHANNEL_CONFIGURATION;

/* Configuration of a Merix device; element i of Channels is channel i + 1. */
typedef struct _ZAD_MERIX_CONFIGURATION
{
    uint32_t SamplingRate;
    uint16_t NumberOfScans;
    BOOL TriggerLinesEnabled;
    BOOL HoldEnabled;
    BOOL CounterEnabled;
    ZAD_MERIX_SIGNAL_GENERATOR_CONFIGURATION InternalSignalGenerator;
    ZAD_MERIX_CHANNEL_CONFIGURATION Channels[ZAD_MERIX_CHANNELS_MAX];
} ZAD_MERIX_CONFIGURATION, *PZAD_MERIX_CONFIGURATION;

/* Fills the caller's buffer with the device information text. */
ZADCLIENTAPI_API ZAD_RESULT ZAD_MERIX_GetDeviceInformation(
    ZAD_HANDLE connectionHandle, char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
    char (*deviceInformation)[ZAD_MERIX_DEVICE_INFORMATION_LENGTH_MAX]);

/* Element i receives whether channel i + 1 exists on the device. */
ZADCLIENTAPI_API ZAD_RESULT ZAD_MERIX_GetAvailableChannels(ZAD_HANDLE connectionHandle,
                                                           char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
                                                           BOOL (*availableChannels)[ZAD_MERIX_CHANNELS_MAX]);

/*
 * Lists the supported sampling rates. Called with a null array, it only
 * stores the number of elements in *supportedSamplingRatesCount.
 */
ZADCLIENTAPI_API ZAD_RESULT ZAD_MERIX_GetSupportedSamplingRates(
    ZAD_HANDLE connectionHandle, char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
    ZAD_MERIX_SAMPLING_RATE_FEATURES* supportedSamplingRates, size_t* supportedSamplingRatesCount);

/* Lists the band-pass filters (a null array only reports the count). */
ZADCLIENTAPI_API ZAD_RESULT ZAD_MERIX_GetBandpassFilters(ZAD_HANDLE connectionHandle,
                                                         char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
                                                         ZAD_FILTER_INFO* bandpassFilters,
                                                         size_t* bandpassFiltersCount);

/* Lists the notch filters (a null array only reports the count). */
ZADCLIENTAPI_API ZAD_RESULT ZAD_MERIX_GetNotchFilters(ZAD_HANDLE connectionHandle,
                                                      char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
                                                      ZAD_FILTER_INFO* notchFilters, size_t* notchFiltersCount);

/* Fills the caller's record with the factory scaling. */
ZADCLIENTAPI_API ZAD_RESULT ZAD_MERIX_GetFactoryScaling(ZAD_HANDLE connectionHandle,
                                                        char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
                                                        ZAD_MERIX_SCALING* factoryScaling);

/* Fills the caller's record with the present scaling. */
ZADCLIENTAPI_API ZAD_RESULT ZAD_MERIX_GetScaling(ZAD_HANDLE connectionHandle,
                                                 char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
                                                 ZAD_MERIX_SCALING* scaling);

/* Writes the scaling to the device; a NaN factor is sent as 1, a NaN offset as 0. */
ZADCLIENTAPI_API ZAD_RESULT ZAD_MERIX_SetScaling(ZAD_HANDLE connectionHandle,
                                                 char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
                                                 ZAD_MERIX_SCALING* scaling);

/*
 * Calibrates with all inputs shorted to ground and fills the caller's
 * record with the new values; they take effect through ZAD_MERIX_SetScaling.
 */
ZADCLIENTAPI_API ZAD_RESULT ZAD_MERIX_Calibrate(ZAD_HANDLE connectionHandle,
                                                char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
                                                ZAD_MERIX_SCALING* scaling);

/*
 * Superseded by ZAD_MERIX_GetImpedanceEx. Measures the impedance of all
 * channels in ohm; isActiveElectrode states which channels carry active
 * electrodes.
 */
ZADCLIENTAPI_API ZAD_RESULT ZAD_MERIX_GetImpedance(ZAD_HANDLE connectionHandle,
                                                   char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
                                                   BOOL (*isActiveElectrode)[ZAD_MERIX_CHANNELS_MAX],
                                                   double (*impedances)[ZAD_MERIX_CHANNELS_MAX]);

/*
 * Measures the impedance of all channels in ohm. electrodeType is the type
 * of all connected electrodes; zadBoxCorrection subtracts the dropping
 * resistors of a ZAD electrode connector box; firstMeasurementOfSession
 * clears the interim values of earlier measurements.
 */
ZADCLIENTAPI_API ZAD_RESULT ZAD_MERIX_GetImpedanceEx(ZAD_HANDLE connectionHandle,
                                                     char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
                                                     ZAD_ELECTRODE_TYPE electrodeType, BOOL zadBoxCorrection,
                                                     BOOL firstMeasurementOfSession,
                                                     double (*impedances)[ZAD_MERIX_CHANNELS_MAX]);

#ifdef __cplusplus
}
#endif

#endif /* ZADCLIENTAPI_MERIX_H */
