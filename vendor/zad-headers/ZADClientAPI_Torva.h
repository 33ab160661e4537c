/*
 * ZADClientAPI_Torva.h
 *
 * Records and functions of the Torva amplifier model (device type 1). The
 * first two parameters of every function name the connection and the
 * device: a connection whose session contains the device, and a pointer
 * to the device's name as it was given to ZAD_Connect. Channel numbers are
 * one-based; element i of a per-channel array belongs to channel i + 1.
 * The channels form the electrode groups A to D (channels 1-4, 5-8, 9-12
 * and 13-16).
 */

#ifndef ZADCLIENTAPI_TORVA_H
#define ZADCLIENTAPI_TORVA_H

#include "ZADClientAPI.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Device limits. */
#define ZAD_TORVA_CHANNELS_MAX 16
#define ZAD_TORVA_GROUPS_MAX 4
#define ZAD_TORVA_ASYNC_DIGITAL_IO_CHANNELS_MAX 4

/* Length of the device information text, in bytes. */
#define ZAD_TORVA_DEVICE_INFORMATION_LENGTH_MAX 256

/* Waveform of the internal signal generator. */
typedef enum
{
    ZAD_TORVA_WAVESHAPE_SQUARE,
    ZAD_TORVA_WAVESHAPE_SAWTOOTH,
    ZAD_TORVA_WAVESHAPE_SINE,
    ZAD_TORVA_WAVESHAPE_DRL,
    ZAD_TORVA_WAVESHAPE_NOISE
} ZAD_TORVA_WAVESHAPE;

/* A supported sampling rate in Hz with its recommended scans per block. */
typedef struct _ZAD_TORVA_SAMPLING_RATE_FEATURES
{
    uint32_t SamplingRate;
    uint16_t RecommendedNumberOfScans;
} ZAD_TORVA_SAMPLING_RATE_FEATURES, *PZAD_TORVA_SAMPLING_RATE_FEATURES;

/* One asynchronous digital line: one-based number, direction and state. */
typedef struct _ZAD_TORVA_ASYNC_DIGITAL_IO_CHANNEL
{
    unsigned int ChannelNumber;
    ZAD_CHANNEL_DIRECTION Direction;
    BOOL Value;
} ZAD_TORVA_ASYNC_DIGITAL_IO_CHANNEL, *PZAD_TORVA_ASYNC_DIGITAL_IO_CHANNEL;

/* Offset and scaling factor of every analog channel, in channel order. */
typedef struct _ZAD_TORVA_SCALING
{
    float Offset[ZAD_TORVA_CHANNELS_MAX];
    float ScalingFactor[ZAD_TORVA_CHANNELS_MAX];
} ZAD_TORVA_SCALING, *PZAD_TORVA_SCALING;

/*
 * Internal test-signal generator: Frequency 1 to 100 Hz, Amplitude -250
 * to +250 mV, Offset -200 to +200 mV.
 */
typedef struct _ZAD_TORVA_SIGNAL_GENERATOR_CONFIGURATION
{
    BOOL Enabled;
    ZAD_TORVA_WAVESHAPE WaveShape;
    uint32_t Frequency;
    int32_t Amplitude;
    int32_t Offset;
} ZAD_TORVA_SIGNAL_GENERATOR_CONFIGURATION, *PZAD_TORVA_SIGNAL_GENERATOR_CONFIGURATION;

/*
 * Settings of one channel. BipolarChannel is 0 for a unipolar derivation,
 * otherwise the one-based number of the channel whose signal is
 * subtracted from this one. The filter indices are positions in the lists
 * of ZAD_TORVA_GetBandpassFilters and ZAD_TORVA_GetNotchFilters; -1 means
 * no filter.
 */
typedef struct _ZAD_TORVA_CHANNEL_CONFIGURATION
{
    BOOL Acquire;
    uint32_t BipolarChannel;
    int32_t BandpassFilterIndex;
    int32_t NotchFilterIndex;
} ZAD_TORVA_CHANNEL_CONFIGURATION, *PZAD_TORVA_CHANNEL_CONFIGURATION;

/*
 * Configuration of a Torva device. CommonGround and CommonReference hold
 * one element per electrode group; element i of Channels is channel i + 1.
 */
typedef struct _ZAD_TORVA_CONFIGURATION
{
    uint32_t SampleRate;
    size_t NumberOfScans;
    BOOL ShortCutEnabled;
    BOOL CounterEnabled;
    BOOL TriggerEnabled;
    ZAD_TORVA_SIGNAL_GENERATOR_CONFIGURATION InternalSignalGenerator;
    BOOL CommonGround[ZAD_TORVA_GROUPS_MAX];
    BOOL CommonReference[ZAD_TORVA_GROUPS_MAX];
    ZAD_TORVA_CHANNEL_CONFIGURATION Channels[ZAD_TORVA_CHANNELS_MAX];
} ZAD_TORVA_CONFIGURATION, *PZAD_TORVA_CONFIGURATION;

/* Fills the caller's buffer with the device information text. */
ZADCLIENTAPI_API ZAD_RESULT ZAD_TORVA_GetDeviceInformation(
    ZAD_HANDLE connectionHandle, char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
    char (*deviceInformation)[ZAD_TORVA_DEVICE_INFORMATION_LENGTH_MAX]);

/*
 * Lists the supported sampling rates. Called with a null array, it only
 * stores the number of elements in *supportedSamplingRatesCount.
 */
ZADCLIENTAPI_API ZAD_RESULT ZAD_TORVA_GetSupportedSamplingRates(
    ZAD_HANDLE connectionHandle, char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
    ZAD_TORVA_SAMPLING_RATE_FEATURES* supportedSamplingRates, size_t* supportedSamplingRatesCount);

/* Lists the band-pass filters (a null array only reports the count). */
ZADCLIENTAPI_API ZAD_RESULT ZAD_TORVA_GetBandpassFilters(ZAD_HANDLE connectionHandle,
                                                         char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
                                                         ZAD_FILTER_INFO* bandpassFilters,
                                                         size_t* bandpassFiltersCount);

/* Lists the notch filters (a null array only reports the count). */
ZADCLIENTAPI_API ZAD_RESULT ZAD_TORVA_GetNotchFilters(ZAD_HANDLE connectionHandle,
                                                      char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
                                                      ZAD_FILTER_INFO* notchFilters, size_t* notchFiltersCount);

/* Fills the caller's records with the state of all asynchronous digital lines. */
ZADCLIENTAPI_API ZAD_RESULT ZAD_TORVA_GetAsyncDigitalIOs(
    ZAD_HANDLE connectionHandle, char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
    ZAD_TORVA_ASYNC_DIGITAL_IO_CHANNEL (*asyncDigitalIOs)[ZAD_TORVA_ASYNC_DIGITAL_IO_CHANNELS_MAX]);

/* Sets the outputs named by the records to their Value; other outputs keep their state. */
ZADCLIENTAPI_API ZAD_RESULT ZAD_TORVA_SetAsyncDigitalOutputs(ZAD_HANDLE connectionHandle,
                                                             char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
                                                             ZAD_TORVA_ASYNC_DIGITAL_IO_CHANNEL* asyncDigitalOutputs,
                                                             size_t asyncDigitalOutputsCount);

/* Fills the caller's record with the present scaling. */
ZADCLIENTAPI_API ZAD_RESULT ZAD_TORVA_GetScaling(ZAD_HANDLE connectionHandle,
                                                 char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
                                                 ZAD_TORVA_SCALING* scaling);

/* Writes the scaling in the caller's record to the device. */
ZADCLIENTAPI_API ZAD_RESULT ZAD_TORVA_SetScaling(ZAD_HANDLE connectionHandle,
                                                 char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
                                                 ZAD_TORVA_SCALING* scaling);

/*
 * Computes new scaling values into the caller's record; they take effect
 * through ZAD_TORVA_SetScaling.
 */
ZADCLIENTAPI_API ZAD_RESULT ZAD_TORVA_Calibrate(ZAD_HANDLE connectionHandle,
                                                char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
                                                ZAD_TORVA_SCALING* scaling);

/*
 * Superseded by ZAD_TORVA_GetImpedanceEx. Measures the impedance of one
 * channel in ohm: 1 to 16 the analog inputs, 17 to 20 the reference
 * channels of groups A to D.
 */
ZADCLIENTAPI_API ZAD_RESULT ZAD_TORVA_GetImpedance(ZAD_HANDLE connectionHandle,
                                                   char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
                                                   unsigned char channelNumber, double* impedance);

/*
 * Measures the impedance of one channel, rounded to whole ohm; negative
 * values are error codes.
 */
ZADCLIENTAPI_API ZAD_RESULT ZAD_TORVA_GetImpedanceEx(ZAD_HANDLE connectionHandle,
                                                     char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
                                                     unsigned char channelNumber, double* impedance);

#ifdef __cplusplus
}
#endif

#endif /* ZADCLIENTAPI_TORVA_H */
