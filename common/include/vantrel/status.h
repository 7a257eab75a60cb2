/* Status codes of the Vantrel libraries, for C and C++: every call returns
 * 0 on success, a positive code on error, a negative code as a warning (the
 * call still ended). The driver libraries return them as int16_t; libvantrel
 * widens them to int by sign extension and Vtl_GetErrorString gives the
 * French message of any code. These are the codes the libraries raise
 * themselves, and the words a board reports that callers act on; any other
 * status word of a board is passed on as it came. */
#ifndef VANTREL_STATUS_H
#define VANTREL_STATUS_H

/* VTL_STATUS(C name, C++ name, code) */
#define VTL_STATUS_CODES(VTL_STATUS)                                                        \
  VTL_STATUS(OK, kOk, 0)                                                                    \
  VTL_STATUS(TIMEOUT, kTimeout, -35)                /* transfer did not complete in time */ \
  VTL_STATUS(NOT_IMPLEMENTED, kNotImplemented, -31) /* kept for the common interface */     \
  VTL_STATUS(F10_BREAK, kF10Break, -3)                                                      \
  VTL_STATUS(ESCAPE, kEscape, -1)                                                           \
  VTL_STATUS(NOT_INITIALISED, kNotInitialised, 1)                                           \
  VTL_STATUS(WRONG_BOARD_TYPE, kWrongBoardType, 2)                                          \
  VTL_STATUS(IO_PROBLEM, kIoProblem, 4)                                                     \
  VTL_STATUS(BAD_CHANNEL, kBadChannel, 5)                                                   \
  VTL_STATUS(BAD_CHANNEL_COUNT, kBadChannelCount, 6)                                        \
  VTL_STATUS(BAD_GAIN, kBadGain, 9)                                                         \
  VTL_STATUS(BAD_FREQUENCY, kBadFrequency, 12)                                              \
  VTL_STATUS(UNKNOWN_MODE, kUnknownMode, 15)                                                \
  VTL_STATUS(MEMORY_RANGE, kMemoryRange, 19)                                                \
  VTL_STATUS(DATA_LOST, kDataLost, 24)                                                      \
  VTL_STATUS(ALLOC_FAILED, kAllocFailed, 27)                                                \
  VTL_STATUS(TIMER_UNAVAILABLE, kTimerUnavailable, 29)                                      \
  VTL_STATUS(NO_DEVICE, kNoDevice, 30)                                                      \
  VTL_STATUS(INVALID_COMMAND, kInvalidCommand, 31) /* board's word: command refused */      \
  VTL_STATUS(IOCTL_FAILED, kIoctlFailed, 43)                                                \
  VTL_STATUS(VENDOR_REQUEST_IO, kVendorRequestIo, 45)                                       \
  VTL_STATUS(BULK_READ_IO, kBulkReadIo, 46)                                                 \
  VTL_STATUS(BULK_WRITE_IO, kBulkWriteIo, 47)                                               \
  VTL_STATUS(BAD_BOARD_NUMBER, kBadBoardNumber, 50)                                         \
  VTL_STATUS(BAD_PARAMETER, kBadParameter, 51)                                              \
  VTL_STATUS(BAD_ADDRESS, kBadAddress, 52)   /* device not open */                          \
  VTL_STATUS(SCAN_STOPPED, kScanStopped, 54) /* board's word: host left the scan */         \
  VTL_STATUS(BAD_LINE, kBadLine, 55)                                                        \
  VTL_STATUS(BAD_PORT, kBadPort, 60)                                                        \
  VTL_STATUS(BAD_COMPONENT, kBadComponent, 62)                                              \
  VTL_STATUS(THREAD_CREATE_FAILED, kThreadCreateFailed, 81)                                 \
  VTL_STATUS(BAD_BUFFER_SIZE, kBadBufferSize, 90)                                           \
  VTL_STATUS(CALIBRATION_FAILED, kCalibrationFailed, 95)                                    \
  VTL_STATUS(DLL_INIT_FAILED, kDllInitFailed, 101)                                          \
  VTL_STATUS(INTERNAL_BUG, kInternalBug, 200)                                               \
  VTL_STATUS(HANDLE_PROBLEM, kHandleProblem, 201)                                           \
  VTL_STATUS(STATION_LOCKED, kStationLocked, 202)                                           \
  VTL_STATUS(SEMAPHORE_CREATE_FAILED, kSemaphoreCreateFailed, 204)                          \
  VTL_STATUS(SEMAPHORE_WAIT_FAILED, kSemaphoreWaitFailed, 206)                              \
  VTL_STATUS(INVALID_SEMAPHORE, kInvalidSemaphore, 208)                                     \
  VTL_STATUS(THREAD_DIED, kThreadDied, 210)                                                 \
  VTL_STATUS(WRONG_CALL_ORDER, kWrongCallOrder, 212)                                        \
  VTL_STATUS(FUNCTION_MISSING, kFunctionMissing, 213) /* bound library lacks the export */

/* VTL_STATUS_OK, VTL_STATUS_TIMEOUT, ... */
#define VTL_STATUS_X_ENUM_(name, cxx_name, code) VTL_STATUS_##name = code,
enum vtl_status { VTL_STATUS_CODES(VTL_STATUS_X_ENUM_) };
#undef VTL_STATUS_X_ENUM_

#endif /* VANTREL_STATUS_H */
