/*
 * Holds docstring fragments as string-literal macros, which a container class joins with its own
 * text by literal concatenation. The CRS text comes in two halves, because each user puts its own
 * Returns section between them, as the mesh's `to_crs` entry does.
 */
#pragma once

// Docstring parts shared by the container classes.

#define ORVANTA_TO_CRS_DOC                                                                 \
    "A copy in the CRS `target`, an EPSG code such as ``EPSG:4326``.\n\n"                   \
    "Geographic and UTM CRSs on WGS 84, SIRGAS 2000, SAD69, NAD83, ETRS89 and\n"           \
    "GDA2020 are supported, with datum changes by the published EPSG\n"                    \
    "7-parameter Helmert transformations. Geographic coordinates are\n"                    \
    "longitude and latitude in degrees, projected ones are in metres; heights\n"           \
    "are kept.\n\n"                                                                        \
    "Parameters\n----------\ntarget : str\n    The CRS to convert to, ``EPSG:n``.\n\n"

// Ends without a newline, so it goes last in a docstring.
#define ORVANTA_TO_CRS_RAISES \
    "Raises\n------\nInvalidInput\n    Without a CRS, or with a CRS outside the supported set."

// Complete from summary to Raises: an entry adds only its signature in front.
#define ORVANTA_TO_LENGTH_UNIT_DOC                                                    \
    "A copy with the coordinates converted to `unit`, the new length unit.\n\n"        \
    "Parameters\n----------\nunit : str\n    A length unit, such as ``m`` or ``ft``.\n" \
    "crs : str, optional\n    The CRS of the converted coordinates; required when the\n" \
    "    coordinates have a CRS, which a change of unit changes.\n\n"                  \
    "Raises\n------\nInvalidInput\n    Without a length unit to convert from, or with a CRS and no `crs`."
