/*
 * Filters a null-terminated UTF-16 name in one pass: surrogate pairs are joined into code points,
 * each is tested against the control ranges and the table, and the units kept slide down over
 * those removed.
 */
#include "recovery/display_name.h"

namespace {

// Both ends are inclusive, and hold whole code points, not UTF-16 units.
struct Range {
    DWORD first;
    DWORD last;
};

// Unicode's format characters (general category Cf), as the Unicode Character Database lists them.
const Range kFormatCharacters[] = {
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
    {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},
    {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
};

bool Removed(DWORD codePoint) {
    if (codePoint < 0x20 || (codePoint >= 0x7F && codePoint <= 0x9F)) return true;
    for (const Range& range : kFormatCharacters)
        if (codePoint >= range.first && codePoint <= range.last) return true;
    return false;
}

}  // namespace

int CleanDisplayName(wchar_t* name) {
    if (!name) return 0;
    int kept = 0;
    for (int at = 0; name[at];) {
        wchar_t unit = name[at];
        DWORD codePoint = unit;
        int units = 1;
        // Reading one unit ahead stays inside the string: at worst it is the terminator, which is
        // no low surrogate.
        if (IS_HIGH_SURROGATE(unit) && IS_LOW_SURROGATE(name[at + 1])) {
            // DB40 DC01 gives 0x10000 + 0xD0000 + 1 = U+E0001, which the table lists, so both
            // units go.
            codePoint = 0x10000 + ((unit - 0xD800) << 10) + (name[at + 1] - 0xDC00);
            units = 2;
        } else if (IS_HIGH_SURROGATE(unit) || IS_LOW_SURROGATE(unit)) {
            ++at;   // half a pair shows as a box, or joins with what follows
            continue;
        }
        if (!Removed(codePoint))
            for (int i = 0; i < units; ++i) name[kept++] = name[at + i];
        at += units;
    }
    name[kept] = 0;
    return kept;
}
