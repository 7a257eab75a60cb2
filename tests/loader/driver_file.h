// The file name under which the loader opens a driver library in its
// thirdParty folder: VTL_DRIVER_FILE(tavix). A literal, so that it joins
// other literals.
#pragma once

#ifdef _WIN32
#define VTL_DRIVER_FILE(name) #name ".dll"
#else
#define VTL_DRIVER_FILE(name) "lib" #name ".so." VANTREL_SOVERSION
#endif
