// The compact formatter. Numbers are rendered by small recursive routines, one level per digit: the
// deepest level stores the fill and the leading digit, the others store their digits on the way back
// (a negative number recurses in PutNegative, which puts the sign behind the fill). vsnprintf walks the
// format and hands each conversion to one of them.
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

// The fill in front of a number's leading digit: `count` characters, none when it is 0 or less. Apart
// from the digit routines, so that their recursion carries nothing but the buffer and the digit.
__attribute__((noinline)) int PutFill(char *pStr, char fill, int count) {
    int num = 0;
    while (num < count) {
        num += PutChar(pStr + num, fill);
    }
    return num;
}

int PutNegative(char *pStr, char fill, int width, int value) {
    // 0u - x is the magnitude for every negative int, the most negative one included.
    const unsigned int absolute = 0u - static_cast<unsigned int>(value);
    const unsigned int higher = absolute / 10;
    const unsigned int digit = absolute - higher * 10;
    width--;
    int num;
    if (higher > 0) {
        num = PutNegative(pStr, fill, width, -static_cast<int>(higher));
    } else {
        // Leading digit: room for the sign, the fill, then the sign right before the digit.
        num = PutFill(pStr, fill, width - 1);
        num += PutChar(pStr + num, '-');
    }
    return num + PutChar(pStr + num, static_cast<char>('0' + digit));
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
    // One division per digit: the quotient is what the higher digits render, the rest is this digit.
    const unsigned int higher = value / 10;
    const unsigned int digit = value - higher * 10;
    width--;
    // The leading digit has the fill in front of it.
    int num = higher > 0  ? PutUnsignedInt(pStr, fill, width, higher)
              : width > 0 ? PutFill(pStr, fill, width)
                          : 0;
    return num + PutChar(pStr + num, static_cast<char>('0' + digit));
}

int PutSignedInt(char *pStr, char fill, int width, int value) {
    // Without a sign the scheme is exactly that of PutUnsignedInt.
    if (value >= 0) {
        return PutUnsignedInt(pStr, fill, width, static_cast<unsigned int>(value));
    }
    return PutNegative(pStr, fill, width, value);
}

int PutHexa(char *pStr, char fill, int width, unsigned char maj, unsigned int value) {
    const unsigned int higher = value >> 4;
    const unsigned int digit = value & 0xF;
    width--;
    int num = higher > 0  ? PutHexa(pStr, fill, width, maj, higher)
              : width > 0 ? PutFill(pStr, fill, width)
                          : 0;
    const char letters = maj ? 'A' : 'a';
    return num + PutChar(pStr + num, static_cast<char>(digit < 10 ? '0' + digit : letters + (digit - 10)));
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
        // The field ends at the limit at the latest (size + width > length): its fill is cut to what
        // is left.
        const size_t room = length - static_cast<size_t>(size);
        if (width > room) {
            width = static_cast<unsigned char>(room);
        }

        // With the width cut, a field needs more than `room` only for a number's digits and sign or the
        // text of %s; when that can happen the field is rendered aside and cut to the room.
        char scratch[kLongestNumber];
        char *const out = room >= kLongestNumber ? pStr : scratch;
        int num;
        switch (*pFormat) {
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
        case 's':
            num = CopyText(out, va_arg(ap, const char *), room);
            break;
        case 'c':
            num = PutChar(out, static_cast<char>(va_arg(ap, int)));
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
    const int result = vsnprintf(pStr, kFixedLimit, pFormat, ap); // what vsprintf does, one call less
    va_end(ap);
    return result;
}

} // extern "C"
