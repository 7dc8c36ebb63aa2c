// Names that come from outside (a device's name as the dongle reports it, a name from the registry) made
// fit to be shown and traced: no control character and no invisible formatting character, which could make
// one name look like another (a right-to-left override turns "Mouse" text around, a zero-width joiner hides
// between letters).
#pragma once
#include <windows.h>

// Removes, in place, the C0 and C1 controls (U+0000-U+001F, U+007F-U+009F) and the Unicode format characters
// (general category Cf: bidirectional embeddings, overrides, isolates and marks, zero-width joiners and
// spaces, the byte order mark, tags and the like), and any half of a surrogate pair that has lost its other
// half. Returns the length left; an empty name means the caller shows its default.
int CleanDisplayName(wchar_t* name);
