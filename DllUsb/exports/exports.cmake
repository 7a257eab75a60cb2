# The export set of each driver library: the common set, the families a
# profile adds, and the six pipe-maintenance calls kept under C++ linkage.
# One list serves the version scripts and the export check.

set(VANTREL_EXPORTS_COMMON
  Ain Ainf Ainfscan Ainfscan_buff Ainfv Ainscan Ainscan_buff Ainv Aout Aoutf Aoutfscan
  Aoutscan BIn BOut Cinit Cread Cread32 Cstart Cstop Vtltool_rev Din Dinit Dinscan Dout
  Doutscan EventCallBack__Get EventCallBack__Set GetInfo_Reseau GetPleineEchelleAD
  GetPleineEchelleDA GetTriggerAD Get_Conf Get_Nb_Cartes Get_devices Get_id Get_last_error
  Gstart Gstop Init_Capt Reset_carte SetPleineEchelleAD SetPleineEchelleDA SetTriggerAD
  Set_Verrouillage_Type Set_id StopScan Stop_wdg Target_rev Test_buff Tst_trigger
  User_ReadEep User_WriteEep)
set(VANTREL_EXPORTS_MULTISCAN Multiscan Multiscan_buff)
set(VANTREL_EXPORTS_MULTIFSCAN Multifscan Multifscan_buff)
set(VANTREL_EXPORTS_GENERATORS Ginit Gs_init Gs_stop)
set(VANTREL_EXPORTS_CALIBRATION Calibrage_An Read_Pot Write_Pot)
set(VANTREL_EXPORTS_CAPT_EEP Capt_ReadEep Capt_WriteEep)

# Signature (as the demangler writes it) and decorated name of each C++ export.
set(VANTREL_EXPORTS_CXX_SIGNATURES
  "USB_ResetPort(unsigned short, unsigned short)"
  "USB_ResetPipe(unsigned short, unsigned short, unsigned short)"
  "USB_AbortPipe(unsigned short, unsigned short, unsigned short)"
  "USB_GetUsbLastError(unsigned short, unsigned int*, char*, unsigned short, unsigned short)"
  "USB_ResetIo(unsigned short, unsigned short, unsigned short)"
  "Read_eeprom(unsigned short*, unsigned char, unsigned short, unsigned short)")
set(VANTREL_EXPORTS_CXX_MANGLED
  _Z13USB_ResetPorttt _Z13USB_ResetPipettt _Z13USB_AbortPipettt
  _Z19USB_GetUsbLastErrortPjPctt _Z11USB_ResetIottt _Z11Read_eepromPthtt)

# Exports of this layer's own calls (call frame, discovery, transport
# maintenance, revisions): always required by the export check.
set(VANTREL_EXPORTS_CORE
  Get_Conf Get_Nb_Cartes Init_Capt Set_Verrouillage_Type Get_last_error Reset_carte
  Get_devices GetInfo_Reseau Stop_wdg Target_rev Vtltool_rev ${VANTREL_EXPORTS_CXX_MANGLED})

# Families per profile, as the profile headers' kHas* flags give them.
set(VANTREL_FAMILIES_tavix MULTISCAN MULTIFSCAN GENERATORS CALIBRATION CAPT_EEP)
set(VANTREL_FAMILIES_korvel MULTISCAN MULTIFSCAN GENERATORS CALIBRATION)
set(VANTREL_FAMILIES_lundra MULTISCAN)
set(VANTREL_FAMILIES_pimsa)

# Plain (C) export names of profile `p` into `out`.
function(vantrel_c_exports p out)
  set(names ${VANTREL_EXPORTS_COMMON})
  foreach(f ${VANTREL_FAMILIES_${p}})
    list(APPEND names ${VANTREL_EXPORTS_${f}})
  endforeach()
  set(${out} ${names} PARENT_SCOPE)
endfunction()

# Every dynamic symbol name profile `p` must show (decorated names as nm shows them).
function(vantrel_all_exports p out)
  vantrel_c_exports(${p} names)
  list(APPEND names ${VANTREL_EXPORTS_CXX_MANGLED})
  set(${out} ${names} PARENT_SCOPE)
endfunction()

function(vantrel_write_version_script p file)
  vantrel_c_exports(${p} names)
  set(text "{\n  global:\n")
  foreach(n ${names})
    string(APPEND text "    ${n};\n")
  endforeach()
  string(APPEND text "    extern \"C++\" {\n")
  foreach(sig IN LISTS VANTREL_EXPORTS_CXX_SIGNATURES)
    string(APPEND text "      \"${sig}\";\n")
  endforeach()
  string(APPEND text "    };\n  local: *;\n};\n")
  file(CONFIGURE OUTPUT ${file} CONTENT "${text}" @ONLY)
endfunction()
