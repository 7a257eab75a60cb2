// The board profile of this build. Each driver library is compiled with
// -DVANTREL_PROFILE_HEADER="profiles/<name>.h"; a build without one would
// silently serve the wrong model, so it is refused.
#pragma once

#ifndef VANTREL_PROFILE_HEADER
#error "VANTREL_PROFILE_HEADER is not set (e.g. -DVANTREL_PROFILE_HEADER=\"profiles/tavix.h\")"
#endif

#include VANTREL_PROFILE_HEADER
