// Key decoding: plain bytes, Alt as an Esc prefix, and the escape sequences
// of xterm and the Linux console.
#include "line_internal.h"

namespace line
{

namespace
{

int tilde_key(int digit)
{
    switch (digit) {
    case '1':
        return KEY_HOME;
    case '2':
        return KEY_INSERT;
    case '3':
        return KEY_DELETE;
    case '4':
        return KEY_END;
    case '5':
        return KEY_PGUP;
    case '6':
        return KEY_PGDN;
    default:
        return KEY_NONE;
    }
}

int letter_key(int c)
{
    switch (c) {
    case 'A':
        return KEY_UP;
    case 'B':
        return KEY_DOWN;
    case 'C':
        return KEY_RIGHT;
    case 'D':
        return KEY_LEFT;
    case 'H':
        return KEY_HOME;
    case 'F':
        return KEY_END;
    default:
        return KEY_NONE;
    }
}

// After Esc '[': the rest of a CSI sequence.
keypress_t decode_csi(byte_source &src)
{
    int y = src.next();
    if (y < 0)
        return {-1, true};
    if (y >= '0' && y <= '9') {
        int z = src.next();
        if (z < 0)
            return {-1, true};
        if (z == '~')
            return {tilde_key(y), true};
        if (z == ';') {
            int m = src.next();
            int k = src.next();
            if (m < 0 || k < 0)
                return {-1, true};
            int base = k == '~' ? tilde_key(y) : letter_key(k);
            if (base == KEY_NONE)
                return {KEY_NONE, true};
            if (m == '3')
                return {base | KEY_ALT, true};
            if (m == '5')
                return {base | KEY_CTRL, true};
            return {KEY_NONE, true};
        }
        return {y, true};
    }
    if (y == '[') {
        int z = src.next();
        if (z < 0)
            return {-1, true};
        if (z >= 'A' && z <= 'D')
            return {KEY_F1 + (z - 'A'), true};
        return {KEY_NONE, true};
    }
    return {letter_key(y), true};
}

keypress_t decode_ss3(byte_source &src)
{
    int z = src.next();
    if (z < 0)
        return {-1, true};
    if (z >= 'P' && z <= 'S')
        return {KEY_F1 + (z - 'P'), true};
    if (z >= 'A' && z <= 'D')
        return {letter_key(z) | KEY_CTRL, true};
    return {KEY_NONE, true};
}

keypress_t decode_esc(byte_source &src)
{
    int x = src.next();
    if (x < 0)
        return {-1, true};
    if (x == '[')
        return decode_csi(src);
    if (x == 'O')
        return decode_ss3(src);
    if (x == KEY_ESC) {
        // The second Esc starts the sequence of the key taken with Alt.
        keypress_t k = decode_esc(src);
        switch (k.code) {
        case KEY_UP:
        case KEY_DOWN:
        case KEY_RIGHT:
        case KEY_LEFT:
        case KEY_HOME:
        case KEY_END:
        case KEY_DELETE:
        case KEY_BACKSPACE:
            k.code |= KEY_ALT;
            break;
        default:
            break;
        }
        return k;
    }
    if (x == 127)
        x = KEY_BACKSPACE;
    return {x | KEY_ALT, true};
}

keypress_t decode_from(byte_source &src, int c)
{
    if (c == KEY_ESC)
        return decode_esc(src);
    if (c == 127)
        return {KEY_BACKSPACE, false};
    return {c, false};
}

} // namespace

keypress_t key_decode(byte_source &src)
{
    int c = src.next();
    if (c < 0)
        return {-1, false};
    return decode_from(src, c);
}

} // namespace line
