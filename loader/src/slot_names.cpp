// The slot name lists, each closed by "_END_", which never matches.
#include "binding.h"

namespace vtl::loader {

const char* const kSlotNames[kSlotCount + 1] = {
    "Get_Conf", "Init_Capt", "Reset_carte", "Dinit", "Din", "Dout", "Dinscan", "Doutscan", "BOut",
    "BIn", "Ain", "Ainv", "Ainf", "Ainfv", "Ainscan", "Ainscan_buff", "Ainfscan", "Ainfscan_buff",
    "Aout", "Aoutf", "Aoutscan", "Aoutfscan", "Ginit", "Gstart", "Gstop", "Cinit", "Cstart",
    "Cstop", "Cread", "Cread32", "Gs_init", "Gs_stop", "Multiscan", "Multiscan_buff", "Test_buff",
    "Write_Pot", "Read_Pot", "Calibrage_An", "Tst_trigger", "Get_id", "Set_id", "User_WriteEep",
    "User_ReadEep", "Capt_WriteEep", "Capt_ReadEep", "Get_devices", "GetInfo_Reseau",
    "Init_Reseau", "Stop_wdg", "Target_rev", "Vtltool_rev", "GetDeviceNumber",
    "GetPleineEchelleAD", "SetPleineEchelleAD", "GetPleineEchelleDA", "SetPleineEchelleDA",
    "SetTriggerAD", "GetTriggerAD", "StopScan", "EventCallBack__Set", "EventCallBack__Get",
    "Set_Verrouillage_Type", "Get_last_error", "Get_Nb_Cartes", "Multifscan_buff", "Multifscan",
    "_END_"};

const char* const kUsbSlotNames[kUsbSlotCount + 1] = {
    "USB_ResetPort", "USB_ResetPipe",  "USB_AbortPipe", "USB_GetUsbLastError",
    "USB_GetPipeInfo", "USB_RenumPort", "USB_ResetIo",  "_END_"};

}  // namespace vtl::loader
