#pragma once

// SOCI's headers, included only through here. Debian builds SOCI with its
// Boost type conversions switched on in soci-config.h; they are header-only
// templates that we never use, so they are switched off rather than pulling
// in Boost.
#include <soci/soci-config.h>
#undef SOCI_HAVE_BOOST
#undef SOCI_HAVE_BOOST_DATE_TIME

#include <soci/into.h>
#include <soci/logger.h>
#include <soci/once-temp-type.h>
#include <soci/session.h>
#include <soci/soci-backend.h>
