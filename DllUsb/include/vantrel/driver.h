/* The C interface of the Vantrel board driver libraries: tavix (board type
 * 300), korvel (513), lundra (512) and pimsa (91), one library per board
 * model, all built from one source.
 *
 * Every export returns a 16-bit status (0 success, positive error, negative
 * warning; see vantrel/status.h) and reports results through the caller's
 * pointers. Integer parameters are 16-bit unsigned unless written otherwise;
 * `boardType` and `boardNumber` come last (the event callbacks put them
 * first); `reserved` arguments are not read. Caller buffers are used only
 * during the call, except the sensor table of Init_Capt and the callbacks
 * of EventCallBack__Set, which the caller keeps alive.
 *
 * Get_Conf's record is laid out below (VTL_CONF_FIELDS), and the bits of the
 * mode word that the libraries read are named (VTL_MODE_BITS).
 *
 * The table below is the one list of the exports: the drivers' definitions
 * are checked against it, the export lists and version scripts of each
 * library are read from it (DllUsb/exports/exports.cmake), and the loader,
 * the tool, the tests and the benchmarks call through its types.
 *
 * For a program that loads a library at run time:
 *
 *   static vtl_driver_proc resolve(void* lib, const char* symbol) {
 *     return (vtl_driver_proc)dlsym(lib, symbol);
 *   }
 *   vtl_driver_exports x;
 *   vtl_driver_bind(&x, resolve, dlopen("libtavix.so", RTLD_NOW));
 *   if (x.Multiscan != NULL) ...  (null: not in this library)
 */
#ifndef VANTREL_DRIVER_H
#define VANTREL_DRIVER_H

#include <stdint.h>
#include <string.h>

/* ------------------------------------------------------------ families */
/* Each export belongs to one family; a family is exported by the libraries
 * named beside it, and by no other. */
// The tables are read by the build (DllUsb/exports/exports.cmake) one row per
// line: the formatter must not rejoin them.
// clang-format off
#define VTL_DRIVER_FAMILIES(VTL_FAMILY)                                                        \
  VTL_FAMILY(COMMON, tavix korvel lundra pimsa)                                                \
  VTL_FAMILY(MULTISCAN, tavix korvel lundra)                                                   \
  VTL_FAMILY(MULTIFSCAN, tavix korvel)                                                         \
  VTL_FAMILY(GENERATORS, tavix korvel)                                                         \
  VTL_FAMILY(CALIBRATION, tavix korvel)                                                        \
  VTL_FAMILY(CAPT_EEP, tavix)

/* Application callback of EventCallBack__Set; `args` points to the event's
 * arguments, one 64-bit slot each. */
typedef void (*vtl_event_callback)(int32_t eventType, int32_t boardType, int32_t boardNumber,
                                   uint64_t userValue, void* args);

/* ------------------------------------------------------------ exports */
/* VTL_C(name, family, result, parameters): C linkage, exported as `name`.
 * VTL_CXX(name, symbol, family, result, parameters): C++ linkage, exported
 * under its decorated name `symbol`; callable from C through its pointer
 * type. Exports declared (void) take no arguments: call them with none. */
#define VTL_DRIVER_EXPORTS(VTL_C, VTL_CXX)                                                     \
  /* call frame and configuration */                                                           \
  VTL_C(Get_Conf, COMMON, int16_t, (uint8_t* out))                                             \
  VTL_C(Get_Nb_Cartes, COMMON, int16_t, (void))                                                \
  VTL_C(Init_Capt, COMMON, void, (const void* table, uint16_t flag))                           \
  VTL_C(Set_Verrouillage_Type, COMMON, int16_t, (uint8_t type))                                \
  VTL_C(Get_last_error, COMMON, int16_t,                                                       \
        (uint16_t* value, uint16_t selector, uint16_t reserved, uint16_t boardType,            \
         uint16_t boardNumber))                                                                \
  /* devices, reset, link */                                                                   \
  VTL_C(Reset_carte, COMMON, int16_t,                                                          \
        (int16_t flags, uint16_t reserved, uint16_t boardType, uint16_t boardNumber))          \
  VTL_C(Get_devices, COMMON, int16_t,                                                          \
        (int16_t* count, char* path, int16_t* id, uint16_t boardType, uint16_t boardNumber))   \
  VTL_C(GetInfo_Reseau, COMMON, int16_t,                                                       \
        (int16_t* links, int16_t* speed, float* rate, uint16_t reserved, uint16_t boardType,   \
         uint16_t boardNumber))                                                                \
  /* pipe maintenance */                                                                       \
  VTL_CXX(USB_ResetPort, _Z13USB_ResetPorttt, COMMON, int16_t,                                 \
          (uint16_t boardType, uint16_t boardNumber))                                          \
  VTL_CXX(USB_ResetPipe, _Z13USB_ResetPipettt, COMMON, int16_t,                                \
          (uint16_t pipe, uint16_t boardType, uint16_t boardNumber))                           \
  VTL_CXX(USB_AbortPipe, _Z13USB_AbortPipettt, COMMON, int16_t,                                \
          (uint16_t pipe, uint16_t boardType, uint16_t boardNumber))                           \
  VTL_CXX(USB_GetUsbLastError, _Z19USB_GetUsbLastErrortPjPctt, COMMON, int16_t,                \
          (uint16_t pipe, uint32_t* usbStatus, char* text, uint16_t boardType,                 \
           uint16_t boardNumber))                                                              \
  VTL_CXX(USB_ResetIo, _Z11USB_ResetIottt, COMMON, int16_t,                                    \
          (uint16_t param, uint16_t boardType, uint16_t boardNumber))                          \
  VTL_CXX(Read_eeprom, _Z11Read_eepromPthtt, COMMON, int16_t,                                  \
          (uint16_t* value, uint8_t a, uint16_t b, uint16_t c))                                \
  /* single analog input */                                                                    \
  VTL_C(Ain, COMMON, int16_t,                                                                  \
        (uint16_t* value, uint16_t channel, uint16_t gain, uint16_t mode, uint16_t reserved,   \
         uint16_t boardType, uint16_t boardNumber))                                            \
  VTL_C(Ainf, COMMON, int16_t,                                                                 \
        (float* value, uint16_t channel, uint16_t gain, uint16_t mode, uint16_t reserved,      \
         uint16_t boardType, uint16_t boardNumber))                                            \
  VTL_C(Ainv, COMMON, int16_t,                                                                 \
        (uint16_t* values, uint16_t firstChannel, uint16_t channelCount, uint16_t* gains,      \
         uint16_t mode, uint16_t reserved, uint16_t boardType, uint16_t boardNumber))          \
  VTL_C(Ainfv, COMMON, int16_t,                                                                \
        (float* values, uint16_t firstChannel, uint16_t channelCount, uint16_t* gains,         \
         uint16_t mode, uint16_t reserved, uint16_t boardType, uint16_t boardNumber))          \
  /* scans: gains holds 16 codes indexed by channel number */                                  \
  VTL_C(Ainscan, COMMON, int16_t,                                                              \
        (uint16_t columnOffset, uint16_t firstChannel, uint16_t rowLength,                     \
         uint16_t channelCount, const uint16_t* gains, uint32_t scanCount,                     \
         const uint32_t* frequency, uint16_t mode, uint16_t* buffer, uint16_t priority,        \
         uint16_t boardType, uint16_t boardNumber))                                            \
  VTL_C(Ainfscan, COMMON, int16_t,                                                             \
        (uint16_t columnOffset, uint16_t firstChannel, uint16_t rowLength,                     \
         uint16_t channelCount, const uint16_t* gains, uint32_t scanCount,                     \
         const uint32_t* frequency, uint16_t mode, float* buffer, uint16_t priority,           \
         uint16_t boardType, uint16_t boardNumber))                                            \
  VTL_C(Multiscan, MULTISCAN, int16_t,                                                         \
        (uint16_t columnOffset, uint16_t firstChannel, uint16_t rowLength,                     \
         uint16_t channelCount, const uint16_t* gains, uint32_t scanCount,                     \
         const uint32_t* frequency, uint16_t mode, uint16_t* buffer, uint16_t priority,        \
         uint16_t boardType, uint16_t boardNumber))                                            \
  VTL_C(Multifscan, MULTIFSCAN, int16_t,                                                       \
        (uint16_t columnOffset, uint16_t firstChannel, uint16_t rowLength,                     \
         uint16_t channelCount, const uint16_t* gains, uint32_t scanCount,                     \
         const uint32_t* frequency, uint16_t mode, float* buffer, uint16_t priority,           \
         uint16_t boardType, uint16_t boardNumber))                                            \
  VTL_C(StopScan, COMMON, int16_t,                                                             \
        (uint16_t reserved, uint16_t boardType, uint16_t boardNumber))                         \
  /* buffered retrieval of a background scan */                                                \
  VTL_C(Ainscan_buff, COMMON, int16_t,                                                         \
        (uint16_t* buffer, uint32_t* count, uint16_t* ended, int32_t timeout,                  \
         uint16_t boardType, uint16_t boardNumber))                                            \
  VTL_C(Multiscan_buff, MULTISCAN, int16_t,                                                    \
        (uint16_t* buffer, uint32_t* count, uint16_t* ended, int32_t timeout,                  \
         uint16_t boardType, uint16_t boardNumber))                                            \
  VTL_C(Ainfscan_buff, COMMON, int16_t,                                                        \
        (uint16_t firstChannel, uint16_t channelCount, const uint16_t* gains, float* buffer,   \
         uint32_t* count, const uint32_t* frequency, uint16_t* ended, int32_t timeout,         \
         uint16_t boardType, uint16_t boardNumber))                                            \
  VTL_C(Multifscan_buff, MULTIFSCAN, int16_t,                                                  \
        (uint16_t firstChannel, uint16_t channelCount, const uint16_t* gains, float* buffer,   \
         uint32_t* count, const uint32_t* frequency, uint16_t* ended, int32_t timeout,         \
         uint16_t boardType, uint16_t boardNumber))                                            \
  VTL_C(Test_buff, COMMON, int16_t,                                                            \
        (uint32_t* available, uint16_t* ended, uint16_t reserved, uint16_t boardType,          \
         uint16_t boardNumber))                                                                \
  /* triggers and full scales */                                                               \
  VTL_C(SetTriggerAD, COMMON, int16_t,                                                         \
        (uint16_t channel, float level, uint16_t reserved, uint16_t boardType,                 \
         uint16_t boardNumber))                                                                \
  VTL_C(GetTriggerAD, COMMON, int16_t,                                                         \
        (uint16_t* channel, float* level, uint16_t reserved, uint16_t boardType,               \
         uint16_t boardNumber))                                                                \
  VTL_C(Tst_trigger, COMMON, int16_t, (uint16_t mode, uint16_t boardType, uint16_t boardNumber)) \
  VTL_C(GetPleineEchelleAD, COMMON, int16_t,                                                   \
        (float* fullScale, int16_t* rangeCode, uint16_t index, uint16_t reserved,              \
         uint16_t boardType, uint16_t boardNumber))                                            \
  VTL_C(SetPleineEchelleAD, COMMON, int16_t,                                                   \
        (float fullScale, int16_t rangeCode, uint16_t index, uint16_t reserved,                \
         uint16_t boardType, uint16_t boardNumber))                                            \
  VTL_C(GetPleineEchelleDA, COMMON, int16_t,                                                   \
        (float* fullScale, int16_t* rangeCode, uint16_t index, uint16_t reserved,              \
         uint16_t boardType, uint16_t boardNumber))                                            \
  VTL_C(SetPleineEchelleDA, COMMON, int16_t,                                                   \
        (float fullScale, int16_t rangeCode, uint16_t index, uint16_t reserved,                \
         uint16_t boardType, uint16_t boardNumber))                                            \
  /* analog output and output scans */                                                         \
  VTL_C(Aout, COMMON, int16_t,                                                                 \
        (uint16_t code, uint16_t channel, uint16_t mode, uint16_t reserved,                    \
         uint16_t boardType, uint16_t boardNumber))                                            \
  VTL_C(Aoutf, COMMON, int16_t,                                                                \
        (float volts, uint16_t channel, uint16_t mode, uint16_t reserved, uint16_t boardType,  \
         uint16_t boardNumber))                                                                \
  VTL_C(Aoutscan, COMMON, int16_t,                                                             \
        (uint16_t firstColumn, uint16_t firstChannel, uint16_t rowLength,                      \
         uint16_t channelCount, uint32_t pointCount, const uint32_t* frequency,                \
         uint16_t reserved7, uint16_t mode, uint16_t reserved9, const uint16_t* codes,         \
         uint16_t reserved11, uint16_t boardType, uint16_t boardNumber))                       \
  VTL_C(Aoutfscan, COMMON, int16_t,                                                            \
        (uint16_t firstColumn, uint16_t firstChannel, uint16_t rowLength,                      \
         uint16_t channelCount, uint32_t pointCount, const uint32_t* frequency,                \
         uint16_t reserved7, uint16_t mode, uint16_t reserved9, const float* volts,            \
         uint16_t reserved11, uint16_t boardType, uint16_t boardNumber))                       \
  /* digital I/O */                                                                            \
  VTL_C(Din, COMMON, int16_t,                                                                  \
        (uint16_t* value, uint16_t port, uint16_t component, uint16_t boardType,               \
         uint16_t boardNumber))                                                                \
  VTL_C(Dout, COMMON, int16_t,                                                                 \
        (uint16_t value, uint16_t port, uint16_t component, uint16_t boardType,                \
         uint16_t boardNumber))                                                                \
  VTL_C(BIn, COMMON, int16_t,                                                                  \
        (uint16_t* value, uint16_t bit, uint16_t port, uint16_t component,                     \
         uint16_t boardType, uint16_t boardNumber))                                            \
  VTL_C(BOut, COMMON, int16_t,                                                                 \
        (uint16_t level, uint16_t bit, uint16_t port, uint16_t component,                      \
         uint16_t boardType, uint16_t boardNumber))                                            \
  VTL_C(Dinit, COMMON, int16_t,                                                                \
        (uint16_t port, uint16_t direction, uint16_t reserved, uint16_t boardType,             \
         uint16_t boardNumber))                                                                \
  VTL_C(Dinscan, COMMON, int16_t, (void))                                                      \
  VTL_C(Doutscan, COMMON, int16_t, (void))                                                     \
  /* counter */                                                                                \
  VTL_C(Cinit, COMMON, int16_t,                                                                \
        (uint16_t config, uint16_t counter, uint16_t reserved, uint16_t boardType,             \
         uint16_t boardNumber))                                                                \
  VTL_C(Cstop, COMMON, int16_t, (uint16_t counter, uint16_t boardType, uint16_t boardNumber))  \
  VTL_C(Cread32, COMMON, int16_t,                                                              \
        (uint32_t* count, uint16_t counter, uint16_t boardType, uint16_t boardNumber))         \
  VTL_C(Cstart, COMMON, int16_t, (void))                                                       \
  VTL_C(Cread, COMMON, int16_t, (void))                                                        \
  /* generators */                                                                             \
  VTL_C(Ginit, GENERATORS, int16_t,                                                            \
        (const uint32_t* frequency, uint16_t generator, uint16_t mode, uint16_t boardType,     \
         uint16_t boardNumber))                                                                \
  VTL_C(Gs_init, GENERATORS, int16_t,                                                          \
        (uint16_t channel, uint16_t mode, uint16_t clockSelect, uint16_t aux,                  \
         const uint32_t* frequency, uint16_t reserved, uint16_t boardType,                     \
         uint16_t boardNumber))                                                                \
  VTL_C(Gs_stop, GENERATORS, int16_t,                                                          \
        (uint16_t channel, uint16_t reserved, uint16_t boardType, uint16_t boardNumber))       \
  VTL_C(Gstart, COMMON, int16_t, (void))                                                       \
  VTL_C(Gstop, COMMON, int16_t, (void))                                                        \
  /* identifier and non-volatile memory */                                                     \
  VTL_C(Get_id, COMMON, int16_t,                                                               \
        (uint16_t* id, uint16_t reserved, uint16_t boardType, uint16_t boardNumber))           \
  VTL_C(Set_id, COMMON, int16_t,                                                               \
        (uint16_t id, uint16_t reserved, uint16_t boardType, uint16_t boardNumber))            \
  VTL_C(User_ReadEep, COMMON, int16_t,                                                         \
        (uint16_t* value, uint16_t address, uint16_t reserved, uint16_t boardType,             \
         uint16_t boardNumber))                                                                \
  VTL_C(User_WriteEep, COMMON, int16_t,                                                        \
        (uint16_t value, uint16_t address, uint16_t reserved, uint16_t boardType,              \
         uint16_t boardNumber))                                                                \
  VTL_C(Capt_ReadEep, CAPT_EEP, int16_t,                                                       \
        (uint16_t* value, uint16_t sensor, uint16_t index, uint16_t reserved,                  \
         uint16_t boardType, uint16_t boardNumber))                                            \
  VTL_C(Capt_WriteEep, CAPT_EEP, int16_t,                                                      \
        (uint16_t value, uint16_t sensor, uint16_t index, uint16_t reserved,                   \
         uint16_t boardType, uint16_t boardNumber))                                            \
  /* calibration and trimming potentiometers */                                                \
  VTL_C(Read_Pot, CALIBRATION, int16_t,                                                        \
        (uint16_t* value, uint16_t instruction, uint16_t reserved, uint16_t boardType,         \
         uint16_t boardNumber))                                                                \
  VTL_C(Write_Pot, CALIBRATION, int16_t,                                                       \
        (uint16_t data, uint16_t instruction, uint16_t reserved, uint16_t boardType,           \
         uint16_t boardNumber))                                                                \
  VTL_C(Calibrage_An, CALIBRATION, int16_t,                                                    \
        (uint16_t mode, uint16_t option, uint16_t reserved, uint16_t reserved2, float target,  \
         uint16_t boardType, uint16_t boardNumber))                                            \
  /* watchdog and revisions */                                                                 \
  VTL_C(Stop_wdg, COMMON, int16_t, (uint16_t reserved, uint16_t boardType, uint16_t boardNumber)) \
  VTL_C(Target_rev, COMMON, int16_t,                                                           \
        (uint8_t* revision, uint16_t boardType, uint16_t boardNumber))                         \
  VTL_C(Vtltool_rev, COMMON, int16_t, (uint8_t* revision))                                     \
  /* event callbacks: board type and number first */                                           \
  VTL_C(EventCallBack__Set, COMMON, int16_t,                                                   \
        (uint16_t boardType, uint16_t boardNumber, uint16_t eventType,                         \
         vtl_event_callback callback, uint64_t userValue))                                     \
  VTL_C(EventCallBack__Get, COMMON, int16_t,                                                   \
        (uint16_t boardType, uint16_t boardNumber, uint16_t eventType,                         \
         vtl_event_callback* callback, uint64_t* userValue))

/* ------------------------------------------------------------ configuration record */
/* Get_Conf copies out the library's record of VTL_CONF_SIZE bytes: little
 * endian, without padding (its floats are not aligned), every byte not
 * listed zero. VTL_CONF(C name, C++ name, offset, type, count): `count`
 * entries of `type`; for a text, its bytes with the terminating NUL. */
#define VTL_CONF_FIELDS(VTL_CONF)                                                              \
  VTL_CONF(BOARD_TYPE, kBoardType, 2, int16_t, 1)                                              \
  VTL_CONF(CLEARED_4, kCleared4, 4, int16_t, 1)              /* 0, set at load */              \
  VTL_CONF(AD_RESOLUTION, kAdResolution, 26, int16_t, 1)     /* bits */                        \
  VTL_CONF(AD_CHANNELS, kAdChannels, 28, int16_t, 1)                                           \
  VTL_CONF(AD_FULL_SCALE, kAdFullScale, 30, float, 1)        /* volts */                       \
  VTL_CONF(AD_RANGE, kAdRange, 34, int16_t, 64)              /* range code per input */        \
  VTL_CONF(DA_CHANNELS, kDaChannels, 162, int16_t, 1)                                          \
  VTL_CONF(DA_FULL_SCALE, kDaFullScale, 164, float, 1)       /* volts */                       \
  VTL_CONF(DA_RESOLUTION, kDaResolution, 168, int16_t, 1)    /* bits */                        \
  VTL_CONF(DA_RANGE, kDaRange, 170, int16_t, 64)             /* range code per output */       \
  VTL_CONF(PORT_COUNT, kPortCount, 298, int16_t, 1)                                            \
  VTL_CONF(COMPONENT_COUNT, kComponentCount, 300, int16_t, 1)                                  \
  VTL_CONF(PORT_DIRECTIONS, kPortDirections, 304, int16_t, 12) /* 0 in, 1 out, 3 both */       \
  VTL_CONF(LOADED, kLoaded, 328, int16_t, 1)                 /* 1, set at load */              \
  VTL_CONF(DISPLAY_NAME, kDisplayName, 330, char, 30)                                          \
  VTL_CONF(LIBRARY_NAME, kLibraryName, 360, char, 80)                                          \
  VTL_CONF(EXTENSION_TYPE, kExtensionType, 440, int16_t, 1)                                    \
  VTL_CONF(EXTENSION_NAME, kExtensionName, 442, char, 30)                                      \
  VTL_CONF(CLEARED_472, kCleared472, 472, int16_t, 1)        /* 0, set at load */              \
  VTL_CONF(TRIGGER_CHANNEL, kTriggerChannel, 476, int16_t, 1)                                  \
  VTL_CONF(TRIGGER_LEVEL, kTriggerLevel, 482, float, 1)      /* volts */                       \
  VTL_CONF(GAIN_CODE_COUNT, kGainCodeCount, 506, int16_t, 1)

/* VTL_CONF_AD_CHANNELS (its offset), VTL_CONF_AD_CHANNELS_COUNT, ... */
#define VTL_CONF_X_ENUM_(name, cxx_name, offset, type, count) \
  VTL_CONF_##name = offset, VTL_CONF_##name##_COUNT = count,
enum vtl_conf_field { VTL_CONF_SIZE = 514, VTL_CONF_FIELDS(VTL_CONF_X_ENUM_) };
#undef VTL_CONF_X_ENUM_

/* Readers of a record's little-endian fields. */
static inline int16_t vtl_conf_i16(const uint8_t* record, int offset) {
  return (int16_t)(record[offset] | record[offset + 1] << 8);
}
static inline float vtl_conf_f32(const uint8_t* record, int offset) {
  const uint32_t u = (uint32_t)record[offset] | (uint32_t)record[offset + 1] << 8 |
                     (uint32_t)record[offset + 2] << 16 | (uint32_t)record[offset + 3] << 24;
  float f;
  memcpy(&f, &u, sizeof f);
  return f;
}

/* ------------------------------------------------------------ mode word */
/* The bits of a call's `mode` word that the libraries read or set
 * themselves; the board gets the word as it came and reads the rest.
 * VTL_MODE(C name, C++ name, bits) */
#define VTL_MODE_BITS(VTL_MODE)                                                                \
  VTL_MODE(FALLING_EDGE, kFallingEdge, 0x0004)      /* trigger wait: digital line falls */     \
  VTL_MODE(RISING_EDGE, kRisingEdge, 0x0008)        /* trigger wait: digital line rises */     \
  VTL_MODE(DIGITAL_TRIGGER, kDigitalTriggerBits, 0x000F) /* any digital trigger */             \
  VTL_MODE(SCAN, kModeScan, 0x0010)                 /* clocked scan; scans refuse 0 (15) */    \
  VTL_MODE(FALLING_LEVEL, kFallingLevel, 0x0100)    /* trigger wait: analog level, down */     \
  VTL_MODE(RISING_LEVEL, kRisingLevel, 0x0200)      /* trigger wait: analog level, up */       \
  VTL_MODE(ANALOG_TRIGGER, kAnalogTriggerBits, 0x0300) /* any analog trigger */                \
  VTL_MODE(PERIOD, kModePeriod, 0x1000)             /* pimsa float scans: period input */      \
  VTL_MODE(BACKGROUND, kModeBackground, 0x2000)     /* scan into the ring (the _buff calls) */ \
  VTL_MODE(DIFFERENTIAL, kModeDifferential, 0x4000) /* differential inputs */                  \
  VTL_MODE(MEASURE, kModeMeasure, 0x8000)           /* conversions of calibration and rate */

// clang-format on
/* VTL_MODE_SCAN, VTL_MODE_BACKGROUND, ... */
#define VTL_MODE_X_ENUM_(name, cxx_name, bits) VTL_MODE_##name = bits,
enum vtl_mode_bit { VTL_MODE_BITS(VTL_MODE_X_ENUM_) };
#undef VTL_MODE_X_ENUM_

/* ------------------------------------------------------------ expansions */
#if defined(__GNUC__)
#define VTL_DRIVER_API __attribute__((visibility("default")))
#else
#define VTL_DRIVER_API
#endif

/* Pointer type of an export: VTL_DRIVER_FN(Ainf) is vtl_driver_Ainf_fn. */
#define VTL_DRIVER_FN(name) vtl_driver_##name##_fn

#define VTL_DRIVER_X_NONE_(...)
#define VTL_DRIVER_X_TYPE_(name, family, result, params) \
  typedef result(*VTL_DRIVER_FN(name)) params;
#define VTL_DRIVER_X_TYPE_CXX_(name, symbol, family, result, params) \
  VTL_DRIVER_X_TYPE_(name, family, result, params)
VTL_DRIVER_EXPORTS(VTL_DRIVER_X_TYPE_, VTL_DRIVER_X_TYPE_CXX_)

#define VTL_DRIVER_X_PROTO_(name, family, result, params) VTL_DRIVER_API result name params;
#define VTL_DRIVER_X_PROTO_CXX_(name, symbol, family, result, params) \
  VTL_DRIVER_X_PROTO_(name, family, result, params)
#ifdef __cplusplus
extern "C" {
#endif
VTL_DRIVER_EXPORTS(VTL_DRIVER_X_PROTO_, VTL_DRIVER_X_NONE_)
#ifdef __cplusplus
}
VTL_DRIVER_EXPORTS(VTL_DRIVER_X_NONE_, VTL_DRIVER_X_PROTO_CXX_)
#endif

/* Every export of the table, as a pointer; null where a library lacks it. */
#define VTL_DRIVER_X_MEMBER_(name, family, result, params) VTL_DRIVER_FN(name) name;
#define VTL_DRIVER_X_MEMBER_CXX_(name, symbol, family, result, params) VTL_DRIVER_FN(name) name;
typedef struct vtl_driver_exports {
  VTL_DRIVER_EXPORTS(VTL_DRIVER_X_MEMBER_, VTL_DRIVER_X_MEMBER_CXX_)
} vtl_driver_exports;

/* Any function pointer; a resolver returns the address of `symbol` (plain
 * or decorated name) in the library `context` stands for, or null. */
typedef void (*vtl_driver_proc)(void);
typedef vtl_driver_proc (*vtl_driver_resolver)(void* context, const char* symbol);

/* Fills every member of `x` through `resolve`; returns how many it found. */
#define VTL_DRIVER_X_BIND_AS_(name, text)                \
  x->name = (VTL_DRIVER_FN(name))resolve(context, text); \
  if (x->name) ++bound;
#define VTL_DRIVER_X_BIND_(name, family, result, params) VTL_DRIVER_X_BIND_AS_(name, #name)
#define VTL_DRIVER_X_BIND_CXX_(name, symbol, family, result, params) \
  VTL_DRIVER_X_BIND_AS_(name, #symbol)
static inline int vtl_driver_bind(vtl_driver_exports* x, vtl_driver_resolver resolve,
                                  void* context) {
  int bound = 0;
  VTL_DRIVER_EXPORTS(VTL_DRIVER_X_BIND_, VTL_DRIVER_X_BIND_CXX_)
  return bound;
}

#undef VTL_DRIVER_X_NONE_
#undef VTL_DRIVER_X_TYPE_
#undef VTL_DRIVER_X_TYPE_CXX_
#undef VTL_DRIVER_X_PROTO_
#undef VTL_DRIVER_X_PROTO_CXX_
#undef VTL_DRIVER_X_MEMBER_
#undef VTL_DRIVER_X_MEMBER_CXX_
#undef VTL_DRIVER_X_BIND_AS_
#undef VTL_DRIVER_X_BIND_
#undef VTL_DRIVER_X_BIND_CXX_

/* ------------------------------------------------------------ C++ view */
#ifdef __cplusplus
#include <cstddef>
#include <string_view>

namespace vtl::driver {

struct ExportInfo {
  std::string_view name;
  std::string_view symbol;  // as the dynamic symbol table shows it
  std::string_view family;
  std::string_view profiles;  // "tavix korvel": the libraries that export it
  bool decorated;
};

struct FamilyInfo {
  std::string_view name;
  std::string_view profiles;
};
inline constexpr FamilyInfo kFamilies[] = {
#define VTL_DRIVER_X_FAMILY_(family, profiles) {#family, #profiles},
    VTL_DRIVER_FAMILIES(VTL_DRIVER_X_FAMILY_)
#undef VTL_DRIVER_X_FAMILY_
};

constexpr std::string_view family_profiles(std::string_view family) {
  for (const FamilyInfo& f : kFamilies)
    if (f.name == family) return f.profiles;
  return {};
}

inline constexpr ExportInfo kExports[] = {
#define VTL_DRIVER_X_INFO_(name, family, result, params) \
  {#name, #name, #family, family_profiles(#family), false},
#define VTL_DRIVER_X_INFO_CXX_(name, symbol, family, result, params) \
  {#name, #symbol, #family, family_profiles(#family), true},
    VTL_DRIVER_EXPORTS(VTL_DRIVER_X_INFO_, VTL_DRIVER_X_INFO_CXX_)
#undef VTL_DRIVER_X_INFO_
#undef VTL_DRIVER_X_INFO_CXX_
};

// Whether `profiles` (space-separated names) holds `profile`.
constexpr bool names_profile(std::string_view profiles, std::string_view profile) {
  while (!profiles.empty()) {
    const size_t end = profiles.find(' ');
    if (profiles.substr(0, end) == profile) return true;
    if (end == std::string_view::npos) break;
    profiles.remove_prefix(end + 1);
  }
  return false;
}

constexpr bool exports(std::string_view profile, std::string_view name) {
  for (const ExportInfo& e : kExports)
    if (e.name == name) return names_profile(e.profiles, profile);
  return false;
}

constexpr int export_count(std::string_view profile) {
  int n = 0;
  for (const ExportInfo& e : kExports) n += names_profile(e.profiles, profile) ? 1 : 0;
  return n;
}

}  // namespace vtl::driver

// The configuration record's layout: kAdChannels is the offset of that
// field, kAdChannelsCount its entries.
namespace vtl::conf {
inline constexpr size_t kSize = VTL_CONF_SIZE;
#define VTL_CONF_X_CONSTANT_(name, cxx_name, offset, type, count) \
  inline constexpr size_t cxx_name = offset;                      \
  inline constexpr size_t cxx_name##Count = count;
VTL_CONF_FIELDS(VTL_CONF_X_CONSTANT_)
#undef VTL_CONF_X_CONSTANT_

// The fields are listed in order, apart and inside the record.
constexpr bool fields_in_order() {
  size_t end = 0;
#define VTL_CONF_X_CHECK_(name, cxx_name, offset, type, count) \
  if ((offset) < end) return false;                            \
  end = (offset) + sizeof(type) * (count);
  VTL_CONF_FIELDS(VTL_CONF_X_CHECK_)
#undef VTL_CONF_X_CHECK_
  return end <= kSize;
}
static_assert(fields_in_order(), "configuration fields overlap or pass the record's end");
}  // namespace vtl::conf

// The mode word's bits: vtl::mode::kModeScan, ...
namespace vtl::mode {
#define VTL_MODE_X_CONSTANT_(name, cxx_name, bits) inline constexpr uint16_t cxx_name = bits;
VTL_MODE_BITS(VTL_MODE_X_CONSTANT_)
#undef VTL_MODE_X_CONSTANT_
}  // namespace vtl::mode
#endif

#endif /* VANTREL_DRIVER_H */
