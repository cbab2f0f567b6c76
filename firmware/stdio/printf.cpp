// The compact formatter. Numbers are rendered by three small recursive routines that store the leading
// fill and digit at the deepest level and the remaining digits on the way back; vsnprintf walks the format
// and hands each conversion to one of them.
//
// vsnprintf never stores at or past pStr + length: a conversion whose own characters (digits, sign, the
// text of %s) would run past the limit is cut there like its fill, and the text stays terminated.
#include "printf.h"

namespace {

// The longest number a conversion renders beyond its fill: "-2147483648".
constexpr size_t kLongestNumber = 11;
// The limit of the entry points that are not given one.
constexpr size_t kFixedLimit = 100;

// Copies at most `room` characters of `pSource`, without its NUL.
int CopyText(char *pStr, const char *pSource, size_t room) {
    int num = 0;
    while (*pSource != 0 && static_cast<size_t>(num) < room) {
        *pStr++ = *pSource++;
        num++;
    }
    return num;
}

} // namespace

extern "C" {

int PutChar(char *pStr, char c) {
    *pStr = c;
    return 1;
}

int PutString(char *pStr, const char *pSource) {
    return CopyText(pStr, pSource, static_cast<size_t>(-1));
}

int PutUnsignedInt(char *pStr, char fill, int width, unsigned int value) {
    int num = 0;
    width--;
    if (value / 10 > 0) {
        num = PutUnsignedInt(pStr, fill, width, value / 10);
        pStr += num;
    } else {
        // Leading digit: the fill goes in front of it.
        for (; width > 0; width--) {
            num += PutChar(pStr++, fill);
        }
    }
    num += PutChar(pStr, static_cast<char>('0' + value % 10));
    return num;
}

int PutSignedInt(char *pStr, char fill, int width, int value) {
    const bool negative = value < 0;
    // 0u - x is the magnitude for every int, the most negative one included.
    const unsigned int absolute =
        negative ? 0u - static_cast<unsigned int>(value) : static_cast<unsigned int>(value);
    int num = 0;
    width--;
    if (absolute / 10 > 0) {
        const int rest = static_cast<int>(absolute / 10);
        num = PutSignedInt(pStr, fill, width, negative ? -rest : rest);
        pStr += num;
    } else {
        // Leading digit: room for the sign, the fill, then the sign right before the digit.
        if (negative) {
            width--;
        }
        for (; width > 0; width--) {
            num += PutChar(pStr++, fill);
        }
        if (negative) {
            num += PutChar(pStr++, '-');
        }
    }
    num += PutChar(pStr, static_cast<char>('0' + absolute % 10));
    return num;
}

int PutHexa(char *pStr, char fill, int width, unsigned char maj, unsigned int value) {
    int num = 0;
    width--;
    if ((value >> 4) > 0) {
        num = PutHexa(pStr, fill, width, maj, value >> 4);
        pStr += num;
    } else {
        for (; width > 0; width--) {
            num += PutChar(pStr++, fill);
        }
    }
    const unsigned int digit = value & 0xF;
    const char letters = maj ? 'A' : 'a';
    num += PutChar(pStr, static_cast<char>(digit < 10 ? '0' + digit : letters + (digit - 10)));
    return num;
}

int vsnprintf(char *pStr, size_t length, const char *pFormat, va_list ap) {
    // Not even the terminator fits: store nothing.
    if (length == 0) {
        return 0;
    }
    *pStr = 0;
    int size = 0;
    while (*pFormat != 0 && static_cast<size_t>(size) < length) {
        if (*pFormat != '%') {
            *pStr++ = *pFormat++;
            size++;
            continue;
        }
        if (pFormat[1] == '%') {
            *pStr++ = '%';
            pFormat += 2;
            size++;
            continue;
        }

        char fill = ' ';
        unsigned char width = 0; // wraps modulo 256, as the field is one byte wide
        pFormat++;
        if (*pFormat == '0') {
            fill = '0';
            pFormat++;
        }
        while (*pFormat >= '0' && *pFormat <= '9') {
            width = static_cast<unsigned char>(width * 10 + (*pFormat - '0'));
            pFormat++;
        }
        // The field ends at the limit at the latest: its fill is cut to what is left.
        const size_t room = length - static_cast<size_t>(size);
        if (static_cast<size_t>(size) + width > length) {
            width = static_cast<unsigned char>(room);
        }

        int num;
        const char conversion = *pFormat;
        if (conversion == 's') {
            num = CopyText(pStr, va_arg(ap, const char *), room);
        } else if (conversion == 'c') {
            num = PutChar(pStr, static_cast<char>(va_arg(ap, int)));
        } else {
            // With the width cut, a number needs more than `room` only for its digits and sign; when
            // that can happen it is rendered aside and cut to the room.
            char scratch[kLongestNumber];
            char *const out = room >= kLongestNumber ? pStr : scratch;
            switch (conversion) {
            case 'd':
            case 'i':
                num = PutSignedInt(out, fill, width, va_arg(ap, int));
                break;
            case 'u':
                num = PutUnsignedInt(out, fill, width, va_arg(ap, unsigned int));
                break;
            case 'x':
                num = PutHexa(out, fill, width, 0, va_arg(ap, unsigned int));
                break;
            case 'X':
                num = PutHexa(out, fill, width, 1, va_arg(ap, unsigned int));
                break;
            default:
                return -1; // unknown, or the format ended inside the conversion
            }
            if (out == scratch) {
                if (static_cast<size_t>(num) > room) {
                    num = static_cast<int>(room);
                }
                for (int i = 0; i < num; i++) {
                    pStr[i] = scratch[i];
                }
            }
        }
        pFormat++;
        pStr += num;
        size += num;
    }

    if (static_cast<size_t>(size) < length) {
        *pStr = 0;
    } else {
        // The limit is reached: the last character stored gives way to the terminator.
        pStr[-1] = 0;
        size--;
    }
    return size;
}

int vsprintf(char *pString, const char *pFormat, va_list ap) {
    return vsnprintf(pString, kFixedLimit, pFormat, ap);
}

int sprintf(char *pStr, const char *pFormat, ...) {
    va_list ap;
    va_start(ap, pFormat);
    const int result = vsprintf(pStr, pFormat, ap);
    va_end(ap);
    return result;
}

} // extern "C"
