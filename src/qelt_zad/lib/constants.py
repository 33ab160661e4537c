"""Quantities of the client API that the native modules read by name.

Each value equals the client API's macro or enumerator of the same name with
the "ZAD_" prefix removed.
"""


class Constants:
    ERROR_SUCCESS = 0

    DEVICE_TYPE_NOT_SUPPORTED = 0
    DEVICE_TYPE_TORVA = 1
    DEVICE_TYPE_MERIX = 2
    DEVICE_TYPE_CASSEL = 3

    DEVICE_NAME_LENGTH_MAX = 32

    TORVA_CHANNELS_MAX = 16
    MERIX_CHANNELS_MAX = 256
    CASSEL_CHANNELS_MAX = 64
    TORVA_GROUPS_MAX = 4

    TORVA_DEVICE_INFORMATION_LENGTH_MAX = 256
    MERIX_DEVICE_INFORMATION_LENGTH_MAX = 65536
    CASSEL_DEVICE_INFORMATION_LENGTH_MAX = 1024
